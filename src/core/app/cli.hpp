#pragma once
// The command line: the words of a launch, `help`, and the commands for a running instance
// (`zelk-bridge-connect list`, `add-share CODE`, ...). Each command sends one request over the instance
// socket and prints its answer; it never starts an instance.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/exit_status.hpp"

namespace zbc {

// True when `word` (the first argument) names a command-line command.
bool is_cli_command(std::string_view word);

// Runs one command line (args without the program name, the command first) and gives its exit code.
int run_cli(const std::vector<std::string>& args);

// True for `help`, `-h` and `--help` as the first argument.
bool is_help(std::string_view word);
// Prints the help, or with a command after it that command's usage; gives the exit code.
int run_help(const std::vector<std::string>& args);

// What a launch without a command starts.
enum class Launch { Desktop, Headless, Serve };

// Reads the arguments of a launch (no command first). A first word that is no command, or one of this
// program's own flags out of its place, is a usage error: printed here, and cli_usage as the error.
// Every other argument is left to the desktop, as before.
std::expected<Launch, int> read_launch(const std::vector<std::string>& args);

}  // namespace zbc
