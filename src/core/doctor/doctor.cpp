#include "core/doctor/doctor.hpp"

#include <arpa/inet.h>
#include <cstdlib>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <fstream>
#include <iostream>
#include <netdb.h>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "core/base/paths.hpp"
#include "core/doctor/redact.hpp"
#include "core/service/service.hpp"
#include "core/instance/client.hpp"
#include "core/checks/dbcheck.hpp"
#include "core/base/exit_status.hpp"
#include "core/http/http.hpp"
#include "core/base/identity.hpp"
#include "core/base/visible.hpp"
#include "core/runtime/process.hpp"
#include "core/runtime/runtime.hpp"
#include "core/base/timings.hpp"
#include "core/tunnels/supervisor.hpp"
#include "core/tunnels/tunnel_output.hpp"

extern char** environ;

namespace zbc {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The last verdict is in the log's last lines: a log of any size is read no further back than this.
constexpr std::size_t log_read_window = std::size_t{4} << 20;

std::string_view outcome_text(HopOutcome o) {
    switch (o) {
        case HopOutcome::Ok: return "ok";
        case HopOutcome::Failed: return "failed";
        case HopOutcome::Note: return "note";
        case HopOutcome::Skipped: return "skipped";
    }
    return "note";
}

const Finding* DoctorReport::first_failure() const {
    for (const auto& f : findings)
        if (f.outcome == HopOutcome::Failed) return &f;
    return nullptr;
}

namespace {

// What each hop is called in the report's sentences.
std::string_view hop_name(std::string_view hop) {
    if (hop == "dataFolder") return "the data folder";
    if (hop == "tunnelProgram") return "the tunnel program";
    if (hop == "openFiles") return "the limit of open files";
    if (hop == "serviceName") return "the service's name";
    if (hop == "serviceReach") return "the service";
    if (hop == "serviceCertificate") return "the service's certificate";
    if (hop == "instance") return "the running program";
    if (hop == "files") return "its files";
    if (hop == "configuration") return "its tunnel configuration";
    if (hop == "tunnel") return "its tunnel";
    if (hop == "link") return "its link";
    if (hop == "localPort") return "its local port";
    if (hop == "database") return "its database";
    return hop;
}

class Checks {
public:
    DoctorReport run() {
        bool folder_ok = data_folder_hop();
        tunnel_program_hop();
        open_files_hop();
        service_hops();
        instance_hop();
        if (folder_ok)
            for (const auto& c : r_.connections) connection_hops(c);
        return std::move(r_);
    }

private:
    void add(std::string hop, HopOutcome o, std::string text, std::optional<std::string> id = std::nullopt) {
        r_.findings.push_back(Finding{std::move(hop), std::move(id), o, std::move(text)});
    }

    // ---- the data folder ----
    bool data_folder_hop() {
        auto folder = data_folder();
        if (!folder) {
            add("dataFolder", HopOutcome::Failed, folder.error().message);
            return false;
        }
        r_.folder = *folder;
        const std::string f = folder->string();
        struct stat st{};
        if (::stat(folder->c_str(), &st) != 0) {
            if (errno == ENOENT) {
                folder_missing_ = true;
                add("dataFolder", HopOutcome::Note,
                    fmt::format("The data folder {} does not exist yet. {} makes it when it starts.", f, identity::product));
                return false;
            }
            add("dataFolder", HopOutcome::Failed, fmt::format("The data folder {} cannot be read: {}.", f, os_error_text(errno)));
            return false;
        }
        if (!S_ISDIR(st.st_mode)) {
            add("dataFolder", HopOutcome::Failed, fmt::format("{} is not a folder. Move it away so {} can make its data folder.", f, identity::product));
            return false;
        }
        // A real write: file modes say nothing for root, or on a read-only disk.
        fs::path probe_file = *folder / fmt::format(".doctor-{}.tmp", ::getpid());
        int fd = ::open(probe_file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        bool wrote = fd >= 0 && ::write(fd, "x", 1) == 1;
        int write_err = errno;
        if (fd >= 0) {
            ::close(fd);
            ::unlink(probe_file.c_str());
        }
        if (!wrote) {
            add("dataFolder", HopOutcome::Failed,
                fmt::format("{} cannot write in its data folder {}: {}.", identity::product, f, os_error_text(write_err)));
            return false;
        }
        auto store = Store::open(*folder);
        if (!store) {
            add("dataFolder", HopOutcome::Failed, store.error().message);
            return false;
        }
        auto list = store->list();
        if (!list) {
            const Error& e = list.error();
            add("dataFolder", HopOutcome::Failed,
                fmt::format("{} cannot be read ({}). Nothing else in the folder was checked.", (*folder / "connections.json").string(),
                            e.cause.empty() ? e.message : e.cause));
            return false;
        }
        r_.connections = std::move(*list);
        add("dataFolder", HopOutcome::Ok,
            fmt::format("The data folder {} can be read and written. It holds {} connection{}.", f, r_.connections.size(),
                        r_.connections.size() == 1 ? "" : "s"));
        if ((st.st_mode & 077) != 0)
            add("dataFolder", HopOutcome::Note,
                fmt::format(
                    "The data folder {} can be opened by other users of this PC (mode {:04o}). {} makes it yours "
                    "alone when it starts; chmod 700 {} does it now.",
                    f, st.st_mode & 07777, identity::product, f));
        store_.emplace(std::move(*store));
        return true;
    }

    // ---- the tunnel program ----
    void tunnel_program_hop() {
        fs::path frpc = frpc_path();
        std::error_code ec;
        if (!fs::exists(frpc, ec)) {
            add("tunnelProgram", HopOutcome::Failed,
                frpc_missing_text(frpc));
            return;
        }
        if (!fs::is_regular_file(frpc, ec)) {
            add("tunnelProgram", HopOutcome::Failed, fmt::format("frpc at {} is not a program file. {}", frpc.string(), frpc_advice()));
            return;
        }
        if (::access(frpc.c_str(), X_OK) != 0) {
            add("tunnelProgram", HopOutcome::Failed,
                fmt::format("frpc at {} may not be run: {}. {}", frpc.string(), os_error_text(errno), frpc_advice()));
            return;
        }
        auto ran = run_program(frpc, {"-v"}, timings().doctorProgram);
        if (!ran.started) {
            add("tunnelProgram", HopOutcome::Failed, fmt::format("Could not start frpc: {}. {}", os_error_text(ran.error), frpc_advice()));
            return;
        }
        if (ran.signalled && !ran.timed_out) {
            add("tunnelProgram", HopOutcome::Failed,
                fmt::format("frpc at {} stopped at once (signal {}). {}", frpc.string(), ran.signal, frpc_advice()));
            return;
        }
        std::string first = ran.output.substr(0, ran.output.find('\n'));
        while (!first.empty() && (first.back() == '\r' || first.back() == ' ')) first.pop_back();
        if (ran.exited && ran.status == 0 && !first.empty() && first.size() <= 80) r_.frpc_version = repair_utf8(first);
        add("tunnelProgram", HopOutcome::Ok,
            r_.frpc_version.empty() ? fmt::format("frpc at {} runs.", frpc.string())
                                    : fmt::format("frpc at {} runs (version {}).", frpc.string(), r_.frpc_version));
        frpc_runs_ = true;
        proxy_note();
    }

    // The limit of open files the program raises itself to at start, against what its tunnels need.
    void open_files_hop() {
        OpenFilesLimit limit = raise_open_files_limit();
        std::size_t databases = 0;
        for (const auto& c : r_.connections) databases += c.database() != nullptr;
        // Four a tunnel, and room for what the program itself holds.
        bool room = limit.soft >= 4 * databases + 64;
        std::string held = fmt::format("{} may have {} files open at once, the most this user may have; each tunnel takes four",
                                       identity::product, limit.soft);
        if (room)
            add("openFiles", HopOutcome::Ok,
                fmt::format("{}, so the {} stored database connection{} have room.", held, databases,
                            databases == 1 ? "" : "s"));
        else
            add("openFiles", HopOutcome::Failed,
                fmt::format("{}, so not every one of the {} stored database connections can run. Raise this user's "
                            "limit of open files (nofile in /etc/security/limits.conf, or LimitNOFILE= for a service).",
                            held, databases));
    }

    // frpc reaches the relay through a proxy named in its environment; only the variable is named,
    // since its value may carry a password.
    void proxy_note() {
        std::vector<std::string> set;
        for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
            if (const char* v = std::getenv(name); v != nullptr && *v != '\0') set.emplace_back(name);
        if (set.empty()) return;
        add("tunnelProgram", HopOutcome::Note,
            fmt::format("{} {} set, so frpc reaches the Zelk relay through that proxy. If a tunnel cannot reach the "
                        "relay, check the proxy, or start {} without {}.",
                        fmt::join(set, " and "), set.size() == 1 ? "is" : "are", identity::product,
                        set.size() == 1 ? "it" : "them"));
    }

    // Whether frpc takes a connection's file, asked as "frpc verify -c FILE" where it knows that word.
    void configuration_hop(const Connection& c, const fs::path& config) {
        const std::string& id = c.id;
        if (!frpc_runs_) {
            add("configuration", HopOutcome::Skipped, "Its tunnel configuration was not checked: frpc does not run.", id);
            return;
        }
        auto ran = run_program(frpc_path(), {"verify", "-c", config.string()}, timings().doctorProgram);
        std::string out = repair_utf8(ran.output);
        if (ran.exited && ran.status == 0 && out.find("syntax is ok") != std::string::npos) {
            add("configuration", HopOutcome::Ok, "frpc takes its tunnel configuration.", id);
            return;
        }
        if (!ran.exited || out.find("unknown command") != std::string::npos || out.find("unknown flag") != std::string::npos) {
            add("configuration", HopOutcome::Note, "This frpc cannot check a tunnel configuration before it runs it.", id);
            return;
        }
        std::string said = last_line_of(out);
        add("configuration", HopOutcome::Failed,
            said.empty()
                ? fmt::format("frpc refuses its tunnel configuration {} without saying why.", config.string())
                : fmt::format("frpc refuses its tunnel configuration {}: \"{}\". The file comes from Zelk Bridge: "
                              "remove this connection and add it again with a new code.",
                              config.string(), said),
            id);
    }

    // The last line with something on it, without colour codes, short enough for a sentence.
    static std::string last_line_of(const std::string& out) {
        std::string last;
        std::size_t start = 0;
        while (start < out.size()) {
            std::size_t end = out.find('\n', start);
            if (end == std::string::npos) end = out.size();
            std::string line = strip_ansi(std::string_view(out).substr(start, end - start));
            while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
            if (!line.empty()) last = std::move(line);
            start = end + 1;
        }
        constexpr std::size_t most = 300;
        if (last.size() > most) {
            std::size_t cut = most;
            while (cut > 0 && (static_cast<unsigned char>(last[cut]) & 0xC0) == 0x80) --cut;
            last = last.substr(0, cut) + "\u2026";
        }
        return last;
    }

    struct Ran {
        bool started = false;
        int error = 0;
        bool exited = false;
        int status = 0;
        bool signalled = false;
        int signal = 0;
        bool timed_out = false;
        std::string output;
    };

    static Ran run_program(const fs::path& program, std::vector<std::string> args, Millis limit) {
        Ran ran;
        int pipe_fds[2];
        if (::pipe(pipe_fds) != 0) {
            ran.error = errno;
            return ran;
        }
        ::fcntl(pipe_fds[0], F_SETFD, FD_CLOEXEC);
        ::fcntl(pipe_fds[1], F_SETFD, FD_CLOEXEC);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&fa, pipe_fds[1], 1);
        posix_spawn_file_actions_adddup2(&fa, pipe_fds[1], 2);
        std::string path = program.string();
        std::vector<char*> argv{path.data()};
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = -1;
        int rc = ::posix_spawn(&pid, path.c_str(), &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        ::close(pipe_fds[1]);
        if (rc != 0) {
            ::close(pipe_fds[0]);
            ran.error = rc;
            return ran;
        }
        ran.started = true;
        auto end = Clock::now() + limit;
        constexpr std::size_t most_output = 64UL * 1024;
        for (;;) {
            auto left = std::chrono::duration_cast<Millis>(end - Clock::now()).count();
            if (left <= 0) break;
            pollfd p{pipe_fds[0], POLLIN, 0};
            int n = ::poll(&p, 1, static_cast<int>(left));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            char buf[4096];
            ssize_t got = ::read(pipe_fds[0], buf, sizeof buf);
            if (got <= 0) break;
            if (ran.output.size() < most_output) ran.output.append(buf, static_cast<std::size_t>(got));
        }
        ::close(pipe_fds[0]);
        int st = 0;
        // The output has ended; the program gets what is left of the limit to exit.
        for (;;) {
            pid_t w = ::waitpid(pid, &st, WNOHANG);
            if (w == pid) break;
            if (w < 0 && errno != EINTR) return ran;
            if (Clock::now() >= end) {
                ran.timed_out = true;
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &st, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (WIFEXITED(st)) {
            ran.exited = true;
            ran.status = WEXITSTATUS(st);
        } else if (WIFSIGNALED(st)) {
            ran.signalled = true;
            ran.signal = WTERMSIG(st);
        }
        return ran;
    }

    // ---- the service ----
    void service_hops() {
        const std::string origin = base_url();
        std::string scheme, host;
        long port = 0;
        bool parsed = false;
        if (auto parts = http::split_url(origin)) {
            scheme = parts->scheme;
            host = parts->host;
            port = std::strtol(parts->port.c_str(), nullptr, 10);
            parsed = true;
        }
        if (!parsed || (scheme != "https" && scheme != "http")) {
            add("serviceName", HopOutcome::Failed,
                fmt::format("The service address {} is not a web address. Check BRIDGE_URL.", origin.empty() ? "\"\"" : origin));
            skip_service("serviceReach", "serviceCertificate");
            return;
        }
        std::string bare = host;
        if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);

        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        int gai = ::getaddrinfo(bare.c_str(), nullptr, &hints, &found);
        if (gai != 0) {
            add("serviceName", HopOutcome::Failed,
                fmt::format("The name {} of Zelk Bridge does not resolve ({}). Check this PC's internet connection and DNS.", bare,
                            ::gai_strerror(gai)));
            skip_service("serviceReach", "serviceCertificate");
            return;
        }
        char text[INET6_ADDRSTRLEN] = "";
        bool on_this_pc = false;
        if (found->ai_family == AF_INET) {
            const in_addr& a = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
            ::inet_ntop(AF_INET, &a, text, sizeof text);
            on_this_pc = (ntohl(a.s_addr) >> 24) == 127;
        } else if (found->ai_family == AF_INET6) {
            const in6_addr& a = reinterpret_cast<sockaddr_in6*>(found->ai_addr)->sin6_addr;
            ::inet_ntop(AF_INET6, &a, text, sizeof text);
            on_this_pc = IN6_IS_ADDR_LOOPBACK(&a);
        }
        ::freeaddrinfo(found);
        add("serviceName", HopOutcome::Ok, fmt::format("{} resolves to {}.", bare, text));

        // Connect, and over HTTPS shake hands, exactly as the program's own calls do.
        http::Request r;
        r.url = origin + "/";
        r.connect_only = true;
        r.tls = http::program_tls();
        r.connect_limit = timings().doctorService;
        r.total = timings().doctorService;
        const http::Outcome o = http::perform(r);
        if (o.failure && o.failure->kind == http::Kind::Start) {
            add("serviceReach", HopOutcome::Failed, o.failure->text);
            skip_service("serviceCertificate");
            return;
        }
        const std::string why = o.failure ? o.failure->text : std::string();
        const bool https = scheme == "https";
        if (!o.failure) {
            add("serviceReach", HopOutcome::Ok, fmt::format("Zelk Bridge at {} takes connections on port {}.", origin, port));
            if (https) add("serviceCertificate", HopOutcome::Ok, fmt::format("The certificate of {} is valid.", host));
            else add("serviceCertificate", HopOutcome::Note, fmt::format("{} is plain HTTP: there is no certificate to check.", origin));
            return;
        }
        switch (o.failure->kind) {
            case http::Kind::Untrusted:
            case http::Kind::CertificateOther:
                add("serviceReach", HopOutcome::Ok, fmt::format("Zelk Bridge at {} takes connections on port {}.", origin, port));
                add("serviceCertificate", HopOutcome::Failed,
                    fmt::format("The certificate of {} is not valid for this PC ({}). Check the PC's date and time; a proxy "
                                "or security program may be in the way.",
                                host, why));
                return;
            case http::Kind::Handshake:
                add("serviceReach", HopOutcome::Ok, fmt::format("Zelk Bridge at {} takes connections on port {}.", origin, port));
                add("serviceCertificate", HopOutcome::Failed,
                    fmt::format("The secure connection to {} could not be made ({}). A proxy or security program may be in the way.",
                                host, why));
                return;
            default:
                // A service on this PC (a simulator, a tunnel to it) has nothing to do with the internet.
                add("serviceReach", HopOutcome::Failed,
                    on_this_pc ? fmt::format("Could not reach Zelk Bridge ({}): nothing takes connections there on this PC. "
                                             "Start the service there, or check BRIDGE_URL. ({})",
                                             origin, why)
                               : fmt::format("Could not reach Zelk Bridge ({}). Check this PC's internet connection. ({})", origin, why));
                skip_service("serviceCertificate");
        }
    }

    template <class... Hops>
    void skip_service(Hops... hops) {
        (add(hops, HopOutcome::Skipped, fmt::format("{} was not checked: the hop before failed.", capitalised(hop_name(hops)))), ...);
    }

    static std::string capitalised(std::string_view s) {
        std::string out(s);
        if (!out.empty()) out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
        return out;
    }

    // ---- the running program ----
    void instance_hop() {
        if (!store_ && folder_missing_) {
            // The program makes its folder as it starts: none yet means it never ran here.
            add("instance", HopOutcome::Note, fmt::format("{} is not running: it has not made its data folder yet.", identity::product));
            return;
        }
        if (!store_) {
            add("instance", HopOutcome::Skipped, "The running program was not looked for: the data folder cannot be used.");
            return;
        }
        auto answer = ask_instance("list_connections", Json::object());
        if (!answer) {
            if (answer.error().not_running) {
                add("instance", HopOutcome::Note,
                    fmt::format("{} is not running. Only what its files say can be checked.", identity::product));
            } else {
                add("instance", HopOutcome::Failed, answer.error().text);
            }
            return;
        }
        if (!answer->ok) {
            add("instance", HopOutcome::Failed, fmt::format("The running {} could not list its connections: {}", identity::product, answer->error));
            return;
        }
        r_.live = answer->result;
        add("instance", HopOutcome::Ok, fmt::format("{} is running.", identity::product));
    }

    // ---- one connection ----
    const Json* view_of(const std::string& id) const {
        if (!r_.live || !r_.live->is_array()) return nullptr;
        for (const auto& v : *r_.live)
            if (v.is_object() && v.value("id", "") == id) return &v;
        return nullptr;
    }

    void connection_hops(const Connection& c) {
        const std::string& id = c.id;
        if (!Store::safe_id(id)) {
            add("files", HopOutcome::Failed, "This connection's id cannot name a file. Remove it and add it again.", id);
            return;
        }
        const Store& store = opened();
        fs::path config = store.config_path(id);
        if (c.share()) {
            if (auto s = store.secret(id); !s || s->empty()) {
                add("files", HopOutcome::Failed, "Its link secret cannot be read. Remove this and enter a new server code.", id);
            } else {
                add("files", HopOutcome::Ok, "Its link secret is in place.", id);
            }
            // A share's configuration comes with its first link configuration, so it may not be there yet.
            if (!read_problem(config)) configuration_hop(c, config);
        } else if (auto unreadable = read_problem(config)) {
            add("files", HopOutcome::Failed, *unreadable, id);
        } else {
            add("files", HopOutcome::Ok, "Its tunnel configuration is in place.", id);
            configuration_hop(c, config);
        }

        for (const fs::path& p : {store.secret_path(id), config}) {
            struct stat st{};
            if (::stat(p.c_str(), &st) == 0 && (st.st_mode & 077) != 0)
                add("files", HopOutcome::Note,
                    fmt::format("{} can be read by other users of this PC (mode {:04o}). chmod 600 {} makes it yours alone.",
                                p.filename().string(), st.st_mode & 07777, p.string()),
                    id);
        }

        bool connected = tunnel_hop(c);
        if (const auto* d = c.database()) {
            client_hops(c, *d, connected);
        } else {
            share_hops(c);
        }
    }

    // Why frpc could not read this configuration, if it could not: opened for real, since a file left
    // behind by another user (a run with sudo) exists but cannot be read.
    static std::optional<std::string> read_problem(const fs::path& config) {
        auto opened = Store::open_regular(config);
        if (!opened)
            return fmt::format("Its tunnel configuration {} cannot be read: {}.", config.string(),
                               opened.error().message);
        int fd = *opened;
        char byte = 0;
        bool empty = fd < 0 || ::read(fd, &byte, 1) != 1;
        if (fd >= 0) ::close(fd);
        if (empty) return fmt::format("Its tunnel configuration {} is missing. Remove this connection and add it again.", config.string());
        return std::nullopt;
    }

    // Gives whether the tunnel is up.
    bool tunnel_hop(const Connection& c) {
        const std::string& id = c.id;
        if (!r_.live) {
            std::string text = fmt::format("{} is not running, so its tunnel is down.", identity::product);
            if (auto last = last_verdict(c)) text += " " + *last;
            add("tunnel", HopOutcome::Failed, std::move(text), id);
            return false;
        }
        const Json* v = view_of(id);
        const Json status = v != nullptr && v->contains("status") ? (*v)["status"] : Json(nullptr);
        if (!status.is_object()) {
            add("tunnel", HopOutcome::Failed,
                c.share() ? "Its tunnel is not running yet: it starts once its link configuration has come."
                          : "Its tunnel is not running. Try Reconnect.",
                id);
            return false;
        }
        std::string state = status.value("state", "");
        std::string message = status.contains("message") && status["message"].is_string() ? status["message"].get<std::string>() : "";
        if (state == "connected") {
            add("tunnel", HopOutcome::Ok, "Its tunnel is connected.", id);
            return true;
        }
        std::string text = state == "connecting" ? "Its tunnel is still connecting." : state == "cutOff" ? "Its tunnel is cut off." : "Its tunnel is down.";
        if (!message.empty()) text += " " + message;
        add("tunnel", HopOutcome::Failed, std::move(text), id);
        return false;
    }

    // What the last run's log said, when a line of it says something.
    std::optional<std::string> last_verdict(const Connection& c) const {
        auto text = Store::read_tail(opened().log_path(c.id), log_read_window);
        if (!text || !*text) return std::nullopt;
        std::istringstream in(std::move(**text));
        std::optional<Verdict> last;
        std::string line;
        while (std::getline(in, line)) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (auto v = classify(c.kind, repair_utf8(line))) last = v;
        }
        if (!last) return std::nullopt;
        if (last->message) return fmt::format("Its last run said: {}", *last->message);
        return fmt::format("Its last run was {}.", state_text(last->state));
    }

    void client_hops(const Connection& c, const DatabaseKind& d, bool connected) {
        const std::string& id = c.id;
        bool listens = accepts_now(d.port);
        if (listens && !r_.live) {
            add("localPort", HopOutcome::Failed,
                fmt::format("Another program holds port {} on this PC, and {} is not running.", d.port, identity::product), id);
        } else if (listens) {
            add("localPort", HopOutcome::Ok, fmt::format("127.0.0.1:{} takes connections.", d.port), id);
        } else {
            add("localPort", HopOutcome::Failed, fmt::format("Nothing listens on 127.0.0.1:{}.", d.port), id);
        }
        if (!listens || !connected) {
            add("database", HopOutcome::Skipped, "Its database was not checked: the hops before failed.", id);
            return;
        }
        Probe p = probe(d.db, d.port, Via::Tunnel);
        if (p.ok) {
            add("database", HopOutcome::Ok, fmt::format("{} answers through the tunnel.", product_text(p, d.db)), id);
        } else {
            add("database", HopOutcome::Failed, p.problem.value_or("The database does not answer through the tunnel."), id);
        }
    }

    // The local database is checked whether the tunnel is up or not: it is this PC's own.
    void share_hops(const Connection& c) {
        const std::string& id = c.id;
        bool access = false;
        std::uint16_t port = 0;
        DbKind kind = DbKind::SqlServer;
        const Json* v = view_of(id);
        if (v != nullptr && v->contains("share") && (*v)["share"].is_object()) {
            const Json& s = (*v)["share"];
            access = s.value("dbAccess", false);
            port = s.value("dbPort", std::uint16_t{0});
            kind = db_kind_from_text(s.value("dbKind", "sqlserver")).value_or(DbKind::SqlServer);
        } else {
            auto link = fetch_link(c);
            if (!link) {
                add("link", HopOutcome::Failed, link.error().message, id);
                add("database", HopOutcome::Skipped, "Its database was not checked: its port comes with the link configuration.", id);
                return;
            }
            add("link", HopOutcome::Ok, fmt::format("Zelk Bridge gives its link configuration (version {}).", link->version), id);
            access = link->dbAccess;
            port = link->dbPort;
            kind = link->dbKind;
        }
        if (!access || port == 0) {
            add("database", HopOutcome::Note, "Remote database access is off for this server in Zelk Bridge.", id);
            return;
        }
        Probe p = probe(kind, port, Via::Local);
        if (p.ok) {
            add("database", HopOutcome::Ok, fmt::format("{} answers on port {}.", product_text(p, kind), port), id);
        } else {
            add("database", HopOutcome::Failed, p.problem.value_or(fmt::format("Nothing answers on port {} on this PC.", port)), id);
        }
    }

    Result<LinkConfig> fetch_link(const Connection& c) {
        auto secret = opened().secret(c.id);
        if (!secret) return fail("Its link secret cannot be read, so its link was not asked for.");
        if (!runtime_) runtime_ = std::make_unique<Runtime>(1, 1);
        std::string origin = base_url(), user = c.share()->user, s = std::move(*secret);
        auto got = runtime_->run_sync<ServiceResult<LinkConfig>>([origin, user, s]() -> Awaitable<ServiceResult<LinkConfig>> {
            co_return co_await fetch_link_config(origin, user, s);
        });
        if (!got) {
            auto status = refusal_status(got.error());
            return fail(status ? fmt::format("Zelk Bridge refused its link configuration (HTTP {}): {}", *status,
                                             refusal_text(got.error()))
                               : fmt::format("Its link configuration could not be fetched. {}", refusal_text(got.error())));
        }
        return std::move(*got);
    }

    static std::string product_text(const Probe& p, DbKind kind) {
        std::string name = p.product.value_or(std::string(db_kind_name(kind)));
        if (p.version) name += " " + *p.version;
        return name;
    }

    static bool accepts_now(std::uint16_t port) {
        auto s = connect(port, timings().listenConnect, timings().listenConnect, timings().listenConnect);
        return s.has_value();
    }

    DoctorReport r_;
    bool frpc_runs_ = false;  // the tunnel program answered, so it can be asked about each file
    // The hops that read the data folder run only once it opened.
    const Store& opened() const {
        if (!store_) throw std::logic_error("the data folder was read before it opened");
        return *store_;
    }
    std::optional<Store> store_;
    bool folder_missing_ = false;  // the data folder does not exist yet
    std::unique_ptr<Runtime> runtime_;
};

}  // namespace

DoctorReport run_checks() {
    DoctorReport r = Checks().run();
    if (!r.folder) return r;
    // A message may quote the tunnel program's line: the report is printed, so it leaves no secret in.
    Redactor red;
    for (const auto& c : r.connections) {
        if (!Store::safe_id(c.id)) continue;
        auto secret = Store::read_regular(*r.folder / fmt::format("link-{}.secret", c.id), std::size_t{64} << 10);
        if (secret && *secret) red.add_known(**secret);
        auto toml = Store::read_regular(*r.folder / fmt::format("frpc-{}.toml", c.id), std::size_t{4} << 20);
        if (toml && *toml)
            for (const auto& s : tunnel_config_secrets(**toml)) red.add_known(s);
    }
    for (const auto& c : r.connections) {
        if (!Store::safe_id(c.id)) continue;
        auto text = Store::read_tail(*r.folder / fmt::format("history-{}.jsonl", c.id), History::read_limit);
        auto entries = text && *text ? read_history_text(**text) : std::vector<HistoryEntry>{};
        r.last_drops[c.id] = entries.empty() ? std::string("no history yet") : red.apply(last_drop_text(entries));
        r.histories[c.id] = std::move(entries);
    }
    return r;
}

Json report_to_json(const DoctorReport& r) {
    Json j = Json::object();
    j["version"] = identity::version;
    const Finding* first = r.first_failure();
    j["ok"] = first == nullptr;
    auto finding_json = [](const Finding& f) {
        Json o = Json::object();
        o["hop"] = f.hop;
        o["connection"] = f.connection ? Json(*f.connection) : Json(nullptr);
        o["outcome"] = outcome_text(f.outcome);
        o["text"] = f.text;
        return o;
    };
    j["firstFailed"] = first != nullptr ? finding_json(*first) : Json(nullptr);
    j["checks"] = Json::array();
    for (const auto& f : r.findings) j["checks"].push_back(finding_json(f));
    j["lastDrops"] = Json::object();
    for (const auto& [id, text] : r.last_drops) j["lastDrops"][id] = text;
    return j;
}

std::string report_text(const DoctorReport& r) {
    std::string out = fmt::format("{} {}: doctor\n\n", identity::product, identity::version);
    std::optional<std::string> current;
    for (const auto& f : r.findings) {
        if (f.connection && f.connection != current) {
            current = f.connection;
            std::string about;
            for (const auto& c : r.connections) {
                if (c.id != *f.connection) continue;
                if (const auto* d = c.database()) about = fmt::format("database on 127.0.0.1:{}", d->port);
                else about = "share";
                if (!c.customerName.empty()) about += ", " + c.customerName;
            }
            out += fmt::format("\nConnection {} ({}):\n", visible(*f.connection), visible(about));
        }
        out += fmt::format("{:<8}{}\n", outcome_text(f.outcome), visible(f.text));
    }
    if (const Finding* first = r.first_failure()) {
        std::string where(hop_name(first->hop));
        if (first->connection) where = fmt::format("{} of connection {}", where, visible(*first->connection));
        out += fmt::format("\nThe first hop that fails: {}. {}\n", where, visible(first->text));
    } else {
        out += "\nEvery hop is fine.\n";
    }
    if (!r.last_drops.empty()) {
        out += "\nWhen each connection last dropped:\n";
        for (const auto& [id, text] : r.last_drops) out += fmt::format("  {}: {}\n", visible(id), visible(text));
    }
    return out;
}

namespace {

void print_doctor_usage(std::ostream& out) {
    out << "Usage: " << identity::package << " doctor [--json] [--bundle FILE]\n\n"
        << "Check each hop from this PC to its databases and name the first that fails:\n"
        << "the data folder, the tunnel program (frpc), the Zelk Bridge service (name, connection,\n"
        << "certificate), then each connection: its tunnel, its local port (a database) or its\n"
        << "local database (a share). The running " << identity::product << " is asked when there is one.\n\n"
        << "  --json         print the report as JSON\n"
        << "  --bundle FILE  also write a support bundle to FILE, a new file (never over one):\n"
        << "                 a tar archive with versions, the connections, the last lines of each\n"
        << "                 tunnel log and this report. Secrets, keys and tokens are taken out.\n"
        << "  --help         print this help\n"
        << "Exit status: 0 every hop is fine, 1 a hop failed, 2 usage error, 4 the bundle was not written.\n";
}

}  // namespace

int run_doctor(const std::vector<std::string>& args) {
    bool json = false;
    std::optional<fs::path> bundle;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--help" || a == "-h") {
            print_doctor_usage(std::cout);
            return cli_ok;
        }
        if (a == "--json") {
            json = true;
        } else if (a == "--bundle") {
            if (i + 1 >= args.size() || args[i + 1].empty()) {
                std::cerr << identity::package << " doctor: --bundle needs a file name\n";
                print_doctor_usage(std::cerr);
                return cli_usage;
            }
            bundle = fs::path(args[++i]);
        } else {
            std::cerr << identity::package << " doctor: "
                      << visible(a.starts_with("-") ? fmt::format("unknown option {}", a) : fmt::format("unexpected argument `{}`", a))
                      << '\n';
            print_doctor_usage(std::cerr);
            return cli_usage;
        }
    }
    // Before any check runs: a bundle that could not be written would waste the wait.
    if (bundle) {
        struct stat st{};
        if (::lstat(bundle->c_str(), &st) == 0) {
            std::cerr << visible(fmt::format("{} already exists. The doctor never writes over a file: give a new name.",
                                             bundle->string()))
                      << '\n';
            return cli_no_bundle;
        }
    }
    DoctorReport r = run_checks();
    int status = r.first_failure() != nullptr ? cli_rejected : cli_ok;
    std::optional<Error> bundle_error;
    if (bundle) {
        if (auto w = write_bundle(*bundle, r); !w) bundle_error = w.error();
    }
    if (json) {
        Json j = report_to_json(r);
        if (bundle) j["bundle"] = bundle_error ? Json(nullptr) : Json(bundle->string());
        std::cout << j.dump() << '\n';
    } else {
        std::cout << report_text(r);
        if (bundle && !bundle_error) std::cout << "\nSupport bundle written to " << visible(bundle->string()) << ".\n";
    }
    if (bundle_error) {
        std::cerr << visible(bundle_error->message + (bundle_error->cause.empty() ? "" : ": " + bundle_error->cause)) << '\n';
        return cli_no_bundle;
    }
    return status;
}

}  // namespace zbc
