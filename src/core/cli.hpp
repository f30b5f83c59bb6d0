#pragma once
// The command line for a running instance: `zelk-bridge-connect list`, `add-share CODE`, ... Each
// sends one request over the instance socket and prints its answer; it never starts an instance.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "json.hpp"

namespace zbc {

// Exit codes of the command line.
enum CliExit : int { cli_ok = 0, cli_rejected = 1, cli_usage = 2, cli_not_running = 3, cli_no_bundle = 4 };

// One answer of the running instance over its socket.
struct InstanceReply {
    bool ok = false;
    Json result;
    std::string error;  // when !ok
};
// Why no answer came: no instance runs, or the exchange failed.
struct InstanceTrouble {
    bool not_running = false;
    std::string text;
};
// Sends one command to the running instance and waits for its answer; never starts an instance.
std::expected<InstanceReply, InstanceTrouble> ask_instance(const std::string& command, const Json& args);

// True when `word` (the first argument) names a command-line command.
bool is_cli_command(std::string_view word);

// Runs one command line (args without the program name, the command first) and gives its exit code.
int run_cli(const std::vector<std::string>& args);

}  // namespace zbc
