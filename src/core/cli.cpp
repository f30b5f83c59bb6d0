#include "cli.hpp"

#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <fmt/format.h>
#include <iostream>
#include <optional>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include "app.hpp"
#include "identity.hpp"
#include "instance.hpp"
#include "json.hpp"
#include "timings.hpp"

namespace zbc {
namespace {

struct Form {
    std::string_view word;
    std::string_view usage;  // after the word
    std::string_view what;
};

constexpr std::array specs{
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
    for (const auto& s : specs)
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
    std::cerr << identity::package << ' ' << s.word << ": " << why << '\n';
    print_usage(s, std::cerr);
    return cli_usage;
}

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

bool wait_fd(int fd, short events, std::chrono::steady_clock::time_point end) {
    while (true) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, events, 0};
        int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r > 0) return true;
        if (r == 0) return false;
        if (errno != EINTR) return false;
    }
}

bool same_user(int fd) {
#if defined(__linux__)
    ucred c{};
    socklen_t len = sizeof c;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &c, &len) != 0) return false;
    return c.uid == ::geteuid();
#else
    uid_t uid = 0;
    gid_t gid = 0;
    if (::getpeereid(fd, &uid, &gid) != 0) return false;
    return uid == ::geteuid();
#endif
}

constexpr std::size_t max_answer = 16u << 20;

}  // namespace

std::expected<InstanceReply, InstanceTrouble> ask_instance(const std::string& command, const Json& args) {
    using Reply = InstanceReply;
    using Trouble = InstanceTrouble;
    std::string not_running = fmt::format(
        "{} is not running. Start it first ({}, or {} --headless --serve).", identity::product, identity::package,
        identity::package);
    auto folder = data_folder();
    if (!folder) return std::unexpected(Trouble{false, folder.error().message});
    auto paths = instance_paths(*folder);
    if (!paths) return std::unexpected(Trouble{false, paths.error().message});
    Fd s{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    if (s.fd < 0) return std::unexpected(Trouble{false, fmt::format("Could not open a local socket: {}", std::strerror(errno))});
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, paths->socket.c_str(), sizeof addr.sun_path - 1);
    if (::connect(s.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (errno == ENOENT || errno == ECONNREFUSED) return std::unexpected(Trouble{true, not_running});
        return std::unexpected(Trouble{false, fmt::format("Could not reach {} at {}: {}", identity::product,
                                                          paths->socket.string(), std::strerror(errno))});
    }
    if (!same_user(s.fd))
        return std::unexpected(Trouble{false, fmt::format("The instance socket {} belongs to another user.", paths->socket.string())});

    Millis limit = timings().commandLineAnswer;
    auto end = std::chrono::steady_clock::now() + limit;
    Json req = Json::object();
    req["id"] = 1;
    req["command"] = command;
    req["args"] = args;
    std::string line = req.dump() + "\n";
    std::size_t sent = 0;
    while (sent < line.size()) {
        ssize_t n = -1;
        if (wait_fd(s.fd, POLLOUT, end)) n = ::send(s.fd, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return std::unexpected(Trouble{false, fmt::format("The running {} did not take the request.", identity::product)});
        sent += static_cast<std::size_t>(n);
    }
    std::string buf;
    std::size_t start = 0;
    while (true) {
        std::size_t nl = buf.find('\n', start);
        if (nl == std::string::npos) {
            if (buf.size() - start > max_answer)
                return std::unexpected(Trouble{false, fmt::format("The running {} gave an answer too long to read.", identity::product)});
            if (!wait_fd(s.fd, POLLIN, end))
                return std::unexpected(Trouble{false, fmt::format("The running {} did not answer within {} s.",
                                                                  identity::product, limit.count() / 1000)});
            char chunk[8192];
            ssize_t n = ::recv(s.fd, chunk, sizeof chunk, 0);
            if (n <= 0)
                return std::unexpected(Trouble{false, fmt::format("The running {} closed the connection without answering.", identity::product)});
            buf.append(chunk, static_cast<std::size_t>(n));
            continue;
        }
        std::string_view one = std::string_view(buf).substr(start, nl - start);
        start = nl + 1;
        // Events (no id) may come first; the answer is the line with our id.
        Json doc = Json::parse(one, nullptr, false);
        if (doc.is_discarded() || !doc.is_object() || !doc.contains("id") || doc["id"] != 1) continue;
        Reply r;
        r.ok = doc.value("ok", false);
        if (r.ok) {
            r.result = doc.contains("result") ? doc["result"] : Json(nullptr);
        } else {
            r.error = doc.contains("error") && doc["error"].is_string() ? doc["error"].get<std::string>()
                                                                        : std::string("The request was refused.");
        }
        return r;
    }
}

namespace {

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
        if (!id.empty()) std::cout << ": " << id;
        std::cout << ".\n";
        return;
    }
    if (s.word == "remove") {
        std::cout << "Removed " << pos[0] << ".\n";
        return;
    }
    if (s.word == "reconnect") {
        std::cout << "Reconnecting " << pos[0] << ".\n";
        return;
    }
    // check: the instance's findings as they are, one per line when they are an object.
    if (result.is_object()) {
        for (const auto& [k, v] : result.items()) std::cout << k << ": " << (v.is_string() ? v.get<std::string>() : v.dump()) << '\n';
    } else {
        std::cout << result.dump() << '\n';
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
                std::cerr << d.error().text << '\n';
                return d.error().not_running ? cli_not_running : cli_rejected;
            }
            if (!d->ok) {
                std::cerr << d->error << '\n';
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
        std::cerr << r.error().text << '\n';
        return r.error().not_running ? cli_not_running : cli_rejected;
    }
    if (!r->ok) {
        std::cerr << r->error << '\n';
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
