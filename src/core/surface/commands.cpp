#include "core/surface/commands.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <mutex>

#include "core/connections/core.hpp"
#include "core/store/settings.hpp"
#include "core/tunnels/ports.hpp"
#include "core/runtime/runtime.hpp"

namespace zbc {

namespace {
constexpr std::uint16_t first_default_port = 14333;
constexpr std::uint16_t default_port_count = 100;
}  // namespace

void Answered::append_to(std::string& out) const {
    if (const auto* text = std::get_if<JsonText>(&value_)) out += text->text;
    else out += compact(std::get<Json>(value_));
}

std::string Args::text(std::string_view name) const { return object_.find(name)->text; }

std::optional<std::string> Args::optional_text(std::string_view name) const {
    const JsonNode* n = object_.find(name);
    if (n == nullptr || n->type == JsonNode::Type::Null) return std::nullopt;
    return n->text;
}

std::uint16_t Args::port(std::string_view name) const {
    return static_cast<std::uint16_t>(std::stoul(object_.find(name)->text));
}

bool Args::flag(std::string_view name) const { return object_.find(name)->boolean; }

void Router::add_sync(std::string name, std::vector<ArgSpec> args, SyncFn fn) {
    entries_[std::move(name)] = Entry{std::move(args), std::move(fn), {}};
}

void Router::add_task(std::string name, std::vector<ArgSpec> args, TaskFn fn) {
    entries_[std::move(name)] = Entry{std::move(args), {}, std::move(fn)};
}

bool Router::has(std::string_view name) const { return entries_.find(name) != entries_.end(); }

bool Router::is_sync(std::string_view name) const {
    auto it = entries_.find(name);
    return it != entries_.end() && it->second.sync;
}

std::optional<std::string> Router::check(std::string_view name, const JsonNode& args) const {
    auto it = entries_.find(name);
    if (it == entries_.end()) return fmt::format("Unknown command `{}`.", name);
    if (args.type != JsonNode::Type::Object)
        return fmt::format("invalid args for command `{}`: {}", name, wrong_type(args, "a map").what);
    for (const auto& arg : it->second.args) {
        const JsonNode* v = args.find(arg.name);
        auto bad = [&](std::string why) {
            return fmt::format("invalid args `{}` for command `{}`: {}", arg.name, name, why);
        };
        if (arg.optional && (v == nullptr || v->type == JsonNode::Type::Null)) continue;
        if (v == nullptr) return bad(fmt::format("missing required key `{}`", arg.name));
        switch (arg.type) {
            case ArgType::Text:
                if (v->type != JsonNode::Type::String) return bad(wrong_type(*v, "a string").what);
                break;
            case ArgType::Port:
                if (auto p = Fields::read_integer<std::uint16_t>(*v); !p) return bad(p.error().what);
                break;
            case ArgType::Flag:
                if (v->type != JsonNode::Type::Bool) return bad(wrong_type(*v, "a boolean").what);
                break;
        }
    }
    return std::nullopt;
}

void Router::invoke(std::string_view name, const JsonNode& args, Runtime& runtime, Reply reply) const {
    if (auto why = check(name, args)) {
        reply(std::unexpected(*why));
        return;
    }
    const Entry& e = entries_.find(name)->second;
    if (e.sync) {
        Answer a;
        try {
            a = e.sync(Args(args));
        } catch (const std::exception& ex) {
            a = std::unexpected(std::string(ex.what()));
        }
        reply(std::move(a));
        return;
    }
    runtime.spawn([fn = e.task, args = Args(args), reply = std::move(reply)]() -> Awaitable<void> {
        Answer a;
        try {
            a = co_await fn(args);
        } catch (const std::exception& ex) {
            a = std::unexpected(std::string(ex.what()));
        }
        reply(std::move(a));
    });
}

std::uint16_t default_port(const std::vector<std::uint16_t>& stored) {
    for (std::uint16_t p = first_default_port; p < first_default_port + default_port_count; ++p) {
        if (std::find(stored.begin(), stored.end(), p) != stored.end()) continue;
        if (port_free(p)) return p;
    }
    return first_default_port;
}

void register_core_commands(Router& router, const Core& core) {
    router.add_sync("list_connections", {}, [core](const Args&) -> Answer {
        auto text = core.list_text();
        if (!text) return reject(text.error());
        return JsonText{std::move(*text)};
    });
    router.add_sync("default_port", {}, [core](const Args&) -> Answer {
        auto ports = core.store().ports();
        return Json(default_port(ports ? *ports : std::vector<std::uint16_t>{}));
    });
    router.add_task("remove_connection", {{"id", ArgType::Text}}, [core](Args a) -> Awaitable<Answer> {
        auto r = co_await core.remove(a.text("id"));
        if (!r) co_return reject(r.error());
        co_return Json(nullptr);
    });
    router.add_task("reconnect", {{"id", ArgType::Text}}, [core](Args a) -> Awaitable<Answer> {
        auto r = core.reconnect(a.text("id"));
        if (!r) co_return reject(r.error());
        co_return Json(nullptr);
    });
    router.add_task("add_share", {{"code", ArgType::Text}}, [core](Args a) -> Awaitable<Answer> {
        auto r = co_await core.add_share(a.text("code"));
        if (!r) co_return reject(r.error());
        co_return connection_to_json(*r);
    });
    router.add_task("add_database", {{"code", ArgType::Text}, {"port", ArgType::Port}},
                    [core](Args a) -> Awaitable<Answer> {
                        auto r = co_await core.add_database(a.text("code"), a.port("port"));
                        if (!r) co_return reject(r.error());
                        co_return connection_to_json(*r);
                    });
    router.add_task("check_database", {{"id", ArgType::Text}}, [core](Args a) -> Awaitable<Answer> {
        auto r = co_await core.check_database(a.text("id"));
        if (!r) co_return reject(r.error());
        co_return dbcheck_to_json(*r);
    });
    router.add_task("connection_history", {{"id", ArgType::Text}, {"since", ArgType::Text, true}},
                    [core](Args a) -> Awaitable<Answer> {
                        std::optional<TimePoint> since;
                        if (auto text = a.optional_text("since")) {
                            since = parse_time(*text);
                            if (!since)
                                co_return std::unexpected(std::string(
                                    "invalid args `since` for command `connection_history`: not an RFC 3339 date and "
                                    "time (such as 2026-12-31T10:00:00Z)"));
                        }
                        auto r = co_await core.connection_history(a.text("id"), since);
                        if (!r) co_return reject(r.error());
                        Json list = Json::array();
                        for (const auto& e : *r) list.push_back(history_entry_to_json(e));
                        co_return list;
                    });
    router.add_task("fix_sql", {{"id", ArgType::Text}, {"instance", ArgType::Text}},
                    [core](Args a) -> Awaitable<Answer> {
                        auto r = co_await core.fix_sql(a.text("id"), a.text("instance"));
                        if (!r) co_return reject(r.error());
                        co_return Json(nullptr);
                    });
    router.add_task("test_api",
                    {{"id", ArgType::Text}, {"path", ArgType::Text}, {"key", ArgType::Text}, {"method", ArgType::Text}},
                    [core](Args a) -> Awaitable<Answer> {
                        auto r = co_await core.test_api(a.text("id"), a.text("path"), a.text("key"), a.text("method"));
                        if (!r) co_return reject(r.error());
                        co_return *r;
                    });
    // One small local file, read and written on a task thread.
    router.add_task("get_settings", {}, [core](Args) -> Awaitable<Answer> {
        auto r = read_settings(core.store().folder());
        if (!r) co_return reject(r.error());
        co_return settings_to_json(*r);
    });
    router.add_task("set_notifications", {{"on", ArgType::Flag}}, [core](Args a) -> Awaitable<Answer> {
        static std::mutex changing;
        std::lock_guard lock(changing);
        // A file this program did not write is replaced by one it did: the switch always works.
        Settings s = read_settings(core.store().folder()).value_or(Settings{});
        s.notifications = a.flag("on");
        if (auto r = save_settings(core.store().folder(), s); !r) co_return reject(r.error());
        co_return settings_to_json(s);
    });
}

}  // namespace zbc
