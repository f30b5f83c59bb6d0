#pragma once
// The exit statuses of the command line (the commands for a running instance and the doctor) and of a
// headless start.

namespace zbc {

enum CliExit : int { cli_ok = 0, cli_rejected = 1, cli_usage = 2, cli_not_running = 3, cli_no_bundle = 4 };

// A headless start that finds its data folder held by a running instance (a desktop, mostly). The user
// unit names it in RestartPreventExitStatus=, so it does not restart again and again while that runs.
inline constexpr int start_folder_in_use = 5;

}  // namespace zbc
