#pragma once
// The page's colours for the window's first frame: the light theme's at first, then those the page
// last showed, kept in a small file beside the web engine's storage so a dark page never opens on a
// light frame.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.hpp"

namespace zbc::window {

// Each as 0xRRGGBB; `header` as the page shows its translucent header over the surface.
struct PagePalette {
    unsigned surface, header, line, ink, muted, accent;
    bool operator==(const PagePalette&) const = default;
};
// ui/src/styles.css, the light and the dark theme.
inline constexpr PagePalette light_palette{0xf6f8fb, 0xfefefe, 0xe5e9f0, 0x0f172a, 0x64748b, 0x2563eb};
inline constexpr PagePalette dark_palette{0x0b0f17, 0x111724, 0x1f2836, 0xe6e9ef, 0x8d97a7, 0x3b82f6};

// {"surface": "#0b0f17", "header": ..., "line", "ink", "muted", "accent"}: an object with every one of
// them as "#rrggbb" (other members are passed over). Anything else is none, and `problem` says why.
std::optional<PagePalette> parse_palette(std::string_view text, std::string& problem);
std::string palette_text(const PagePalette& p);

// The palette stored in `file`: none when there is no file, or (with `problem` saying why) when it
// cannot be read or is not one.
std::optional<PagePalette> read_palette(const std::filesystem::path& file, std::string& problem);
// Replaces `file` (created 0600, through a temporary file; a link there is replaced, never followed).
Result<void> write_palette(const std::filesystem::path& file, const PagePalette& p);

}  // namespace zbc::window
