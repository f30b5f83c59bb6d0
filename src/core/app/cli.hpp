#pragma once
// The command line for a running instance: `zelk-bridge-connect list`, `add-share CODE`, ... Each
// sends one request over the instance socket and prints its answer; it never starts an instance.
#include <string>
#include <string_view>
#include <vector>

#include "core/base/exit_status.hpp"

namespace zbc {

// True when `word` (the first argument) names a command-line command.
bool is_cli_command(std::string_view word);

// Runs one command line (args without the program name, the command first) and gives its exit code.
int run_cli(const std::vector<std::string>& args);

}  // namespace zbc
