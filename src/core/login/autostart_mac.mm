// Start at login on macOS: a LaunchAgent in ~/Library/LaunchAgents. Switching it is in
// autostart_posix.cpp.
#include <cstdint>
#include <cstdlib>
#include <mach-o/dyld.h>
#include <system_error>
#include <vector>

#include "core/login/autostart.hpp"
#include "core/base/identity.hpp"

namespace zbc {

namespace fs = std::filesystem;

Result<fs::path> autostart_file() {
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home != '/') return fail("No folder for login items: HOME is not set.");
    return fs::path(home) / "Library" / "LaunchAgents" / (std::string(identity::app_id) + ".plist");
}

Result<std::string> autostart_entry_text() {
    uint32_t size = 0;
    _NSGetExecutablePath(nullptr, &size);
    std::vector<char> buf(size + 1, '\0');
    if (_NSGetExecutablePath(buf.data(), &size) != 0)
        return fail("Start at login cannot be switched on: the program's own path is unknown.");
    std::error_code ec;
    fs::path exe = fs::weakly_canonical(fs::path(buf.data()), ec);
    if (ec) exe = buf.data();
    return launch_agent_text(exe);
}

Result<bool> autostart_is_enabled() {
    auto file = autostart_file();
    if (!file) return fail(file.error());
    std::error_code ec;
    return fs::is_regular_file(*file, ec);
}

}  // namespace zbc
