#pragma once
// The user's settings that the program itself acts on, in settings.json in the data folder (the page's
// own look, the theme, stays in its storage). A missing file is the defaults.
#include <filesystem>

#include "core/base/error.hpp"
#include "core/base/json.hpp"

namespace zbc {

struct Settings {
    // Desktop notifications when a connection is cut off, keeps failing or comes back.
    bool notifications = true;
    bool operator==(const Settings&) const = default;
};

Json settings_to_json(const Settings& s);
// Fails with "read settings.json" for a file this program did not write.
Result<Settings> read_settings(const std::filesystem::path& folder);
Result<void> save_settings(const std::filesystem::path& folder, const Settings& s);

}  // namespace zbc
