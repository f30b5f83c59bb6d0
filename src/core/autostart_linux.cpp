// Start at login on Linux: an XDG autostart entry; off means no file.
#include <cerrno>
#include <cstdlib>
#include <fmt/format.h>
#include <system_error>

#include "autostart.hpp"
#include "identity.hpp"
#include "store.hpp"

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

Result<bool> autostart_is_enabled() {
    auto file = autostart_file();
    if (!file) return fail(file.error());
    std::error_code ec;
    bool there = fs::is_regular_file(*file, ec);
    if (ec && ec != std::errc::no_such_file_or_directory)
        return fail(fmt::format("read {}", file->string()), ec.message());
    return there;
}

Result<void> autostart_enable() {
    auto file = autostart_file();
    if (!file) return fail(file.error());
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return fail("Start at login cannot be switched on: the program's own path is unknown.", ec.message());
    auto text = desktop_entry_text(exe);
    if (!text) return fail(text.error());
    fs::create_directories(file->parent_path(), ec);
    if (ec) return fail(fmt::format("create {}", file->parent_path().string()), ec.message());
    return Store::write_private(*file, *text);
}

Result<void> autostart_disable() {
    auto file = autostart_file();
    if (!file) return fail(file.error());
    std::error_code ec;
    fs::remove(*file, ec);
    if (ec) return fail(fmt::format("remove {}", file->string()), ec.message());
    return {};
}

}  // namespace zbc
