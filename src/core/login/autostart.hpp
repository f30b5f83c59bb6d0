#pragma once
// Start at login with "--hidden": one interface; where the file goes and what it says per platform
// (autostart_linux.cpp, autostart_mac.mm), writing and removing it shared (autostart_posix.cpp). The
// texts written are pure functions, tested on every platform.
#include <filesystem>
#include <string>

#include "core/base/error.hpp"

namespace zbc {

class Router;

// One argument quoted by the Desktop Entry rules for Exec, then escaped as a string value, so that a
// launcher reading the file gets `arg` back unchanged. Control characters cannot be carried and fail.
Result<std::string> desktop_exec_argument(const std::string& arg);

// $XDG_CONFIG_HOME/autostart/<application id>.desktop starting `executable` with "--hidden".
Result<std::string> desktop_entry_text(const std::filesystem::path& executable);

// ~/Library/LaunchAgents/<application id>.plist: `executable` and "--hidden", RunAtLoad.
std::string launch_agent_text(const std::filesystem::path& executable);

// Where this platform records the login item.
Result<std::filesystem::path> autostart_file();

// That file's text for the running executable.
Result<std::string> autostart_entry_text();

// The platform's operations for the running executable.
Result<bool> autostart_is_enabled();
Result<void> autostart_enable();
Result<void> autostart_disable();

// autostart_is_enabled (boolean), autostart_enable and autostart_disable (null), run on the runtime.
void register_autostart_commands(Router& router);

}  // namespace zbc
