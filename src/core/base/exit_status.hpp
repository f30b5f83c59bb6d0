#pragma once
// The exit statuses of the command line: the commands for a running instance and the doctor.

namespace zbc {

enum CliExit : int { cli_ok = 0, cli_rejected = 1, cli_usage = 2, cli_not_running = 3, cli_no_bundle = 4 };

}  // namespace zbc
