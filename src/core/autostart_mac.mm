// Start at login on macOS: a LaunchAgent in ~/Library/LaunchAgents; off means no file.
#include <cstdlib>
#include <fmt/format.h>
#include <mach-o/dyld.h>
#include <system_error>
#include <vector>

#include "autostart.hpp"
#include "identity.hpp"
#include "store.hpp"

namespace zbc {

namespace fs = std::filesystem;

Result<fs::path> autostart_file() {
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home != '/') return fail("No folder for login items: HOME is not set.");
    return fs::path(home) / "Library" / "LaunchAgents" / (std::string(identity::app_id) + ".plist");
}

Result<bool> autostart_is_enabled() {
    auto file = autostart_file();
    if (!file) return fail(file.error());
    std::error_code ec;
    return fs::is_regular_file(*file, ec);
}

Result<void> autostart_enable() {
    auto file = autostart_file();
    if (!file) return fail(file.error());
    uint32_t size = 0;
    _NSGetExecutablePath(nullptr, &size);
    std::vector<char> buf(size + 1, '\0');
    if (_NSGetExecutablePath(buf.data(), &size) != 0)
        return fail("Start at login cannot be switched on: the program's own path is unknown.");
    std::error_code ec;
    fs::path exe = fs::weakly_canonical(fs::path(buf.data()), ec);
    if (ec) exe = buf.data();
    fs::create_directories(file->parent_path(), ec);
    if (ec) return fail(fmt::format("create {}", file->parent_path().string()), ec.message());
    return Store::write_private(*file, launch_agent_text(exe));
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
