// Start at login on Linux: an XDG autostart entry. Switching it is in autostart_posix.cpp.
#include <cstdlib>
#include <fmt/format.h>
#include <system_error>

#include "core/login/autostart.hpp"
#include "core/base/identity.hpp"

namespace zbc {

namespace fs = std::filesystem;

Result<fs::path> autostart_file() {
    fs::path config;
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg != nullptr && *xdg == '/') {
        config = xdg;
    } else {
        const char* home = std::getenv("HOME");
        if (home == nullptr || *home != '/') return fail("No folder for start-up entries: HOME is not set.");
        config = fs::path(home) / ".config";
    }
    return config / "autostart" / (std::string(identity::app_id) + ".desktop");
}

Result<std::string> autostart_entry_text() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return fail("Start at login cannot be switched on: the program's own path is unknown.", ec.message());
    return desktop_entry_text(exe);
}

Result<bool> autostart_is_enabled() {
    auto file = autostart_file();
    if (!file) return fail(file.error());
    std::error_code ec;
    bool there = fs::is_regular_file(*file, ec);
    if (ec && ec != std::errc::no_such_file_or_directory)
        return fail(fmt::format("read {}", file->string()), ec.message());
    return there;
}

}  // namespace zbc
