#include "core/app/cli.hpp"

#include <array>
#include <charconv>
#include <fmt/format.h>
#include <iostream>
#include <optional>

#include "core/base/identity.hpp"
#include "core/base/json.hpp"
#include "core/base/visible.hpp"
#include "core/instance/client.hpp"

namespace zbc {
namespace {

struct Form {
    std::string_view word;
    std::string_view usage;  // after the word
    std::string_view what;
};

constexpr std::array cli_commands{
    Form{"list", "[--json]", "List the connections of the running instance."},
    Form{"status", "[--json]", "List the connections with their tunnel states and messages."},
    Form{"add-share", "CODE [--json]", "Activate a server code: share this PC's database."},
    Form{"add-database", "CODE [--port N] [--json]",
         "Redeem a client code: reach a shared database at 127.0.0.1:N (the first free default port without --port)."},
    Form{"remove", "ID [--json]", "Remove a connection and stop its tunnel."},
    Form{"reconnect", "ID [--json]", "Restart a connection's tunnel now."},
    Form{"check", "ID [--json]", "Check that a database connection reaches its database."},
};

const Form* find_form(std::string_view word) {
    for (const auto& s : cli_commands)
        if (s.word == word) return &s;
    return nullptr;
}

void print_usage(const Form& s, std::ostream& out) {
    out << "Usage: " << identity::package << ' ' << s.word << ' ' << s.usage << "\n\n" << s.what << "\n\n"
        << "Talks to the running " << identity::product << " (desktop or --headless).\n"
        << "  --json  print the instance's raw JSON result\n"
        << "  --help  print this help\n"
        << "Exit status: 0 done, 1 refused by the instance, 2 usage error, 3 no running instance.\n";
}

int usage_error(const Form& s, std::string_view why) {
    std::cerr << identity::package << ' ' << s.word << ": " << visible(why) << '\n';
    print_usage(s, std::cerr);
    return cli_usage;
}

std::string text_of(const Json& j, std::string_view key) {
    if (!j.is_object()) return "";
    auto it = j.find(std::string(key));
    if (it == j.end() || it->is_null()) return "";
    if (it->is_string()) return it->get<std::string>();
    return it->dump();
}

std::string kind_text(const Json& c) {
    const Json* k = c.contains("kind") ? &c["kind"] : nullptr;
    if (k == nullptr || !k->is_object()) return "";
    if (text_of(*k, "type") == "database") return fmt::format("database 127.0.0.1:{}", text_of(*k, "port"));
    return "share";
}

void print_table(const Json& list, bool with_state) {
    if (!list.is_array() || list.empty()) {
        std::cout << "No connections.\n";
        return;
    }
    std::vector<std::array<std::string, 6>> rows;
    rows.push_back({"ID", "KIND", "CUSTOMER", "PC", "STATE", "MESSAGE"});
    for (const auto& c : list) {
        const Json st = c.contains("status") ? c["status"] : Json(nullptr);
        rows.push_back({text_of(c, "id"), kind_text(c), text_of(c, "customerName"), text_of(c, "pcName"),
                        st.is_object() ? text_of(st, "state") : "stopped", st.is_object() ? text_of(st, "message") : ""});
        for (auto& cell : rows.back()) cell = visible(cell);
    }
    std::size_t cols = with_state ? 6 : 4;
    std::array<std::size_t, 6> width{};
    for (const auto& r : rows)
        for (std::size_t i = 0; i < cols; ++i) width[i] = std::max(width[i], r[i].size());
    for (const auto& r : rows) {
        std::string out;
        for (std::size_t i = 0; i < cols; ++i) {
            out += r[i];
            if (i + 1 < cols) out += std::string(width[i] - r[i].size() + 2, ' ');
        }
        while (!out.empty() && out.back() == ' ') out.pop_back();
        std::cout << out << '\n';
    }
}

void print_human(const Form& s, const Json& result, const std::vector<std::string>& pos) {
    if (s.word == "list" || s.word == "status") return print_table(result, s.word == "status");
    if (s.word == "add-share" || s.word == "add-database") {
        std::string id = text_of(result, "id");
        if (id.empty() && result.is_object() && result.contains("connection")) id = text_of(result["connection"], "id");
        std::cout << (s.word == "add-share" ? "Share added" : "Database connection added");
        if (!id.empty()) std::cout << ": " << visible(id);
        std::cout << ".\n";
        return;
    }
    if (s.word == "remove") {
        std::cout << "Removed " << visible(pos[0]) << ".\n";
        return;
    }
    if (s.word == "reconnect") {
        std::cout << "Reconnecting " << visible(pos[0]) << ".\n";
        return;
    }
    // check: the instance's findings as they are, one per line when they are an object.
    if (result.is_object()) {
        for (const auto& [k, v] : result.items())
            std::cout << visible(k) << ": " << visible(v.is_string() ? v.get<std::string>() : v.dump()) << '\n';
    } else {
        std::cout << visible(result.dump()) << '\n';
    }
}

std::optional<std::uint16_t> parse_port(std::string_view t) {
    unsigned v = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (ec != std::errc{} || p != t.data() + t.size() || v < 1 || v > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(v);
}

}  // namespace

bool is_cli_command(std::string_view word) { return find_form(word) != nullptr; }

int run_cli(const std::vector<std::string>& args) {
    const Form* form = args.empty() ? nullptr : find_form(args[0]);
    if (form == nullptr) {
        std::cerr << "Unknown command.\n";
        return cli_usage;
    }
    const Form& s = *form;
    bool json = false;
    std::optional<std::uint16_t> port;
    std::vector<std::string> pos;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--help" || a == "-h") {
            print_usage(s, std::cout);
            return cli_ok;
        }
        if (a == "--json") {
            json = true;
        } else if (a == "--port" && s.word == "add-database") {
            if (i + 1 >= args.size()) return usage_error(s, "--port needs a number");
            port = parse_port(args[++i]);
            if (!port) return usage_error(s, fmt::format("`{}` is not a port (1 to 65535)", args[i]));
        } else if (a.starts_with("--")) {
            return usage_error(s, fmt::format("unknown option {}", a));
        } else {
            pos.push_back(a);
        }
    }
    std::size_t wanted = (s.word == "list" || s.word == "status") ? 0 : 1;
    if (pos.size() < wanted) return usage_error(s, s.word.starts_with("add-") ? "the code is missing" : "the connection ID is missing");
    if (pos.size() > wanted) return usage_error(s, fmt::format("unexpected argument `{}`", pos[wanted]));

    std::string command;
    Json a = Json::object();
    if (s.word == "list" || s.word == "status") {
        command = "list_connections";
    } else if (s.word == "add-share") {
        command = "add_share";
        a["code"] = pos[0];
    } else if (s.word == "add-database") {
        command = "add_database";
        a["code"] = pos[0];
        if (!port) {
            auto d = ask_instance("default_port", Json::object());
            if (!d) {
                std::cerr << visible(d.error().text) << '\n';
                return d.error().not_running ? cli_not_running : cli_rejected;
            }
            if (!d->ok) {
                std::cerr << visible(d->error) << '\n';
                return cli_rejected;
            }
            a["port"] = d->result;
        } else {
            a["port"] = *port;
        }
    } else {
        command = s.word == "remove" ? "remove_connection" : s.word == "reconnect" ? "reconnect" : "check_database";
        a["id"] = pos[0];
    }
    auto r = ask_instance(command, a);
    if (!r) {
        std::cerr << visible(r.error().text) << '\n';
        return r.error().not_running ? cli_not_running : cli_rejected;
    }
    if (!r->ok) {
        std::cerr << visible(r->error) << '\n';
        return cli_rejected;
    }
    if (json) {
        std::cout << r->result.dump() << '\n';
    } else {
        print_human(s, r->result, pos);
    }
    return cli_ok;
}

}  // namespace zbc
