#pragma once
// A connection of its own to a test display, for what the xdotool helpers are too slow or too coarse
// for: seeing a window become viewable within a few milliseconds, and reading what the screen shows.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

struct xcb_connection_t;

namespace zbc::test {

struct Rect {
    int x = 0, y = 0, width = 0, height = 0;
};

// Pixels as 0xRRGGBB, rows top to bottom.
struct Image {
    int width = 0, height = 0;
    std::vector<std::uint32_t> pixels;
    [[nodiscard]] std::uint32_t at(int x, int y) const { return pixels[std::size_t(y) * std::size_t(width) + std::size_t(x)]; }
    // The share of the pixels in `r` (clipped to the image) that are `rgb`.
    [[nodiscard]] double share(std::uint32_t rgb, Rect r) const;
    // How many pixels in `r` are none of `rgbs` (text, a drawing).
    [[nodiscard]] int others(const std::vector<std::uint32_t>& rgbs, Rect r) const;
};

class XScreen {
public:
    explicit XScreen(const std::string& display);
    ~XScreen();
    XScreen(const XScreen&) = delete;
    XScreen& operator=(const XScreen&) = delete;

    // A viewable window of the window manager's clients (_NET_CLIENT_LIST) whose WM_CLASS instance is
    // `instance`, if there is one now.
    std::optional<std::uint32_t> viewable(const std::string& instance);
    // The inside of `window` on the screen.
    std::optional<Rect> area(std::uint32_t window);
    // What the screen shows in `r`.
    Image grab(Rect r);

private:
    xcb_connection_t* c_ = nullptr;
    std::uint32_t root_ = 0;
    std::uint32_t client_list_ = 0;
    std::map<std::uint32_t, std::string> classes_;
};

}  // namespace zbc::test
