#pragma once
// The transport-agnostic command router: named commands with JSON arguments, each checked before it
// runs, answered with a JSON result or one error text.
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/json.hpp"
#include "core/runtime/awaitable.hpp"

namespace zbc {

enum class ArgType { Text, Port, Flag };  // Port: an integer 0–65535; Flag: true or false

struct ArgSpec {
    std::string name;
    ArgType type;
    bool optional = false;  // may be left out or null
};

// Checked arguments of one call.
class Args {
public:
    explicit Args(const JsonNode& object) : object_(object) {}
    [[nodiscard]] std::string text(std::string_view name) const;
    [[nodiscard]] std::uint16_t port(std::string_view name) const;
    [[nodiscard]] bool flag(std::string_view name) const;
    // An optional text argument: none when left out or null.
    [[nodiscard]] std::optional<std::string> optional_text(std::string_view name) const;

private:
    JsonNode object_;
};

// A result already written as compact JSON text (a long list, not built as a value first).
struct JsonText {
    std::string text;
};

// What a command answers with: a JSON value, or the same value as compact text.
class Answered {
public:
    Answered() = default;  // null
    // Implicit: every command returns a Json value as it is.
    Answered(Json value) : value_(std::move(value)) {}
    Answered(JsonText text) : value_(std::move(text)) {}
    // Appends the compact text of the value.
    void append_to(std::string& out) const;

private:
    std::variant<Json, JsonText> value_;
};

// A rejection is the display message only.
using Answer = std::expected<Answered, std::string>;
using Reply = std::function<void(Answer)>;

class Router {
public:
    using SyncFn = std::function<Answer(const Args&)>;
    using TaskFn = std::function<Awaitable<Answer>(Args)>;

    void add_sync(std::string name, std::vector<ArgSpec> args, SyncFn fn);
    void add_task(std::string name, std::vector<ArgSpec> args, TaskFn fn);

    [[nodiscard]] bool has(std::string_view name) const;
    [[nodiscard]] bool is_sync(std::string_view name) const;

    // Checks the arguments, then runs the command: a synchronous one on the calling thread before
    // returning, a task one on `runtime` (the reply comes from a task thread). `reply` is called once.
    void invoke(std::string_view name, const JsonNode& args, Runtime& runtime, Reply reply) const;

    // The check alone: the error text for arguments that do not fit, or none.
    [[nodiscard]] std::optional<std::string> check(std::string_view name, const JsonNode& args) const;

private:
    struct Entry {
        std::vector<ArgSpec> args;
        SyncFn sync;
        TaskFn task;
    };
    std::map<std::string, Entry, std::less<>> entries_;
};

// A failure as a command rejects with it: the outermost message only.
inline std::unexpected<std::string> reject(const Error& e) { return std::unexpected<std::string>(e.message); }

class Core;
// The core's commands: list_connections, remove_connection, reconnect, add_share, add_database,
// check_database, fix_sql, test_api, default_port, connection_history, get_settings, set_notifications.
void register_core_commands(Router& router, const Core& core);

// The first free port of 14333–14432 on 127.0.0.1 that no stored connection uses, else 14333.
std::uint16_t default_port(const std::vector<std::uint16_t>& stored);

}  // namespace zbc
