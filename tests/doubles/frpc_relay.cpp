// A stand-in tunnel program that really tunnels, through the bridge simulator's relay (its line
// protocol is in tools/bridge-sim/README.md). Given "-c FILE" with a share's [[proxies]] or a client's
// [[visitors]] configuration, it connects to the relay, prints what frpc 0.70 prints at the same
// moments, in its console format, and pipes bytes both ways. Like frpc it refuses a file with a key it
// does not know, exits when the first login fails, logs in again by itself after a lost relay, and
// keeps retrying a visitor whose port is taken. A test double: small, and written from what the
// program expects.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

std::map<std::string, std::string> settings;  // "section.key" -> value (first of each)
std::vector<std::map<std::string, std::string>> proxies;  // every [[proxies]] table, in order

// The keys frpc's strict mode takes; anything else refuses the file.
const std::set<std::string> common_keys{"serverAddr", "serverPort", "user", "loginFailExit"};
const std::set<std::string> common_prefixes{"auth.", "transport.", "log."};
const std::set<std::string> proxy_keys{"name",      "type",       "localIP",   "localPort",
                                       "secretKey", "allowUsers", "subdomain", "customDomains"};
const std::set<std::string> visitor_keys{"name", "type", "serverName", "serverUser", "secretKey", "bindAddr", "bindPort"};

// Reads the file; gives the line frpc would refuse it with, or empty.
std::string read_config(const char* path) {
    std::ifstream in(path);
    std::string line, section;
    int visitors = -1;
    std::string refusal;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        if (line.rfind("[[", 0) == 0) {
            section = line.substr(2, line.find("]]") - 2);
            if (section == "proxies") proxies.emplace_back();
            if (section == "visitors") ++visitors;
            continue;
        }
        auto eq = line.find(" = ");
        if (eq == std::string::npos) continue;
        std::string bare = line.substr(0, eq);
        std::string key = (section.empty() ? "" : section + ".") + bare;
        std::string value = line.substr(eq + 3);
        if (value.size() >= 2 && value.front() == '"') value = value.substr(1, value.size() - 2);
        settings.emplace(key, value);
        if (section == "proxies") proxies.back().emplace(bare, value);
        if (!refusal.empty()) continue;
        auto unknown = "json: unknown field \"" + bare + "\"";
        if (section == "proxies" && !proxy_keys.count(bare))
            refusal = "decode proxy at index " + std::to_string(proxies.size() - 1) + ": unmarshal ProxyConfig error: " + unknown;
        else if (section == "visitors" && !visitor_keys.count(bare))
            refusal = "decode visitor at index " + std::to_string(visitors) + ": unmarshal VisitorConfig error: " + unknown;
        else if (section.empty() && !common_keys.count(bare) &&
                 std::none_of(common_prefixes.begin(), common_prefixes.end(),
                              [&](const std::string& p) { return bare.rfind(p, 0) == 0; }))
            refusal = unknown;
    }
    if (refusal.empty())
        for (const auto& proxy : proxies)
            if (proxy.count("type") && proxy.at("type") == "http" && !proxy.count("subdomain") && !proxy.count("customDomains"))
                return "proxy " + (proxy.count("name") ? proxy.at("name") : std::string()) +
                       ": subdomain and custom domains should not be both empty";
    return refusal;
}

std::string get(const std::string& k) { return settings.count(k) ? settings[k] : ""; }

std::mutex out_lock;
std::string run_id;  // the relay's name for this login; frpc puts it on every line after it

void write_out(const std::string& text) {
    std::lock_guard lock(out_lock);
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        ssize_t n = ::write(1, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

// One log line in frpc's console format, in one write: coloured by level, the reset after the line feed.
void say(char level, const char* where, const std::string& text) {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    std::tm tm{};
    ::localtime_r(&ts.tv_sec, &tm);
    char when[32];
    std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tm);
    char millis[8];
    std::snprintf(millis, sizeof millis, ".%03ld", ts.tv_nsec / 1'000'000);
    const char* colour = level == 'E' ? "1;31" : level == 'W' ? "1;33" : "1;34";
    std::string prefix;
    {
        std::lock_guard lock(out_lock);
        if (!run_id.empty()) prefix = "[" + run_id + "] ";
    }
    write_out(std::string("\x1b[") + colour + "m" + when + millis + " [" + level + "] [" + where + "] " + prefix + text +
              "\n\x1b[0m");
}

// What frpc prints without its log format: a refused file, the end after a failed first login.
void plain(const std::string& text) { write_out(text + "\n"); }

std::string new_run_id() {
    unsigned char bytes[8] = {};
    if (::getrandom(bytes, sizeof bytes, 0) != sizeof bytes) std::memset(bytes, 0x5a, sizeof bytes);
    char hex[17];
    for (int i = 0; i < 8; ++i) std::snprintf(hex + 2 * i, 3, "%02x", bytes[i]);
    std::lock_guard lock(out_lock);
    run_id = hex;
    return run_id;
}

int dial(const std::string& host, int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void send_line(int fd, const std::string& line) {
    std::string l = line + "\n";
    (void)::send(fd, l.data(), l.size(), MSG_NOSIGNAL);
}

// Reads one line byte by byte, so nothing after it is taken from the socket.
bool read_line(int fd, std::string& out) {
    out.clear();
    char c;
    while (::recv(fd, &c, 1, 0) == 1) {
        if (c == '\n') return true;
        out += c;
    }
    return false;
}

void pipe_both(int a, int b) {
    auto one_way = [](int from, int to) {
        char buf[16384];
        while (true) {
            ssize_t n = ::recv(from, buf, sizeof buf, 0);
            if (n <= 0) break;
            if (::send(to, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
        }
        ::shutdown(to, SHUT_WR);
    };
    std::thread t(one_way, a, b);
    one_way(b, a);
    t.join();
    ::close(a);
    ::close(b);
}

std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Go's words for a failed dial, as frpc prints them.
std::string dial_error(const std::string& host, const std::string& port) {
    return "dial tcp " + host + ":" + port + ": connect: " + lower(std::strerror(errno == 0 ? ECONNREFUSED : errno));
}

// Passes each connection the relay asks for on to the proxy's local port, until the relay lets go.
void serve_connections(int control, const std::string& host, const std::string& port, std::string name, int local_port,
                       bool http) {
    std::string line;
    while (read_line(control, line)) {
        if (line.rfind("CONNECT ", 0) == 0) {
            std::string n = line.substr(8);
            std::thread([=] {
                int data = dial(host, std::stoi(port));
                if (data < 0) return;
                int local = dial("127.0.0.1", local_port);
                if (local < 0) {
                    std::string why = lower(std::strerror(errno));
                    say('W', "client/proxy/proxy.go:882",
                        "[" + name + "] connect to local service [127.0.0.1:" + std::to_string(local_port) +
                            "] error: dial tcp 127.0.0.1:" + std::to_string(local_port) + ": connect: " + why);
                    // An app then meets the relay's own "not found" page, as it does with the real relay.
                    if (http) {
                        send_line(data, "DATA " + n);
                        const std::string page = "<html><body><p>The page you requested was not found.</p><p>Faithfully yours, frp.</p></body></html>";
                        std::string answer = "HTTP/1.1 404 Not Found\r\nContent-Type: text/html\r\nContent-Length: " +
                                             std::to_string(page.size()) + "\r\nConnection: close\r\n\r\n" + page;
                        (void)::send(data, answer.data(), answer.size(), MSG_NOSIGNAL);
                    }
                    ::close(data);
                    return;
                }
                send_line(data, "DATA " + n);
                pipe_both(data, local);
            }).detach();
        } else if (line == "CUT disabled") {
            return;  // the relay dropped this PC: frpc only sees its control connection end
        }
    }
}

// One login: a control connection per proxy, the first one's answer the login's. Gives the failure's
// text, or empty with `controls` filled.
std::string login_share(const std::string& host, const std::string& port, std::vector<int>& controls) {
    for (const auto& proxy : proxies) {
        auto key = proxy.count("secretKey") ? proxy.at("secretKey") : std::string("-");
        errno = 0;
        int control = dial(host, std::stoi(port));
        std::string answer;
        std::string failed;
        if (control < 0) failed = dial_error(host, port);
        else {
            send_line(control, "SERVE " + get("user") + " " + proxy.at("name") + " " + key);
            if (!read_line(control, answer)) failed = "EOF";
            else if (answer == "REFUSED disabled") failed = "this zelk link is disabled";
            else if (answer != "OK") failed = "unknown client";
        }
        if (!failed.empty()) {
            if (control >= 0) ::close(control);
            for (int c : controls) ::close(c);
            controls.clear();
            return failed;
        }
        controls.push_back(control);
    }
    return {};
}

bool login_fail_exit() { return get("loginFailExit") != "false"; }

[[noreturn]] void first_login_failed(const std::string& why) {
    plain("login to the server failed: " + why + ". With loginFailExit enabled, no additional retries will be attempted");
    std::exit(1);
}

// frpc's pause between logins after a lost relay: doubling from one second up to 20.
void back_off(int& seconds) {
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    seconds = std::min(seconds * 2, 20);
}

int run_share() {
    std::string host = get("serverAddr"), port = get("serverPort");
    bool first = true;
    int pause = 1;
    for (;;) {
        say('I', "client/service.go:296", "try to connect to server...");
        std::vector<int> controls;
        std::string failed = login_share(host, port, controls);
        if (!failed.empty()) {
            say('W', "client/service.go:299", "connect to server error: " + failed);
            if (first && login_fail_exit()) first_login_failed(failed);
            back_off(pause);
            continue;
        }
        first = false;
        pause = 1;
        std::string id = new_run_id();
        say('I', "client/service.go:331", "login to server success, get run id [" + id + "]");
        for (const auto& proxy : proxies)
            say('I', "client/proxy/proxy_manager.go:173", "[" + proxy.at("name") + "] start proxy success");
        auto http = [](const std::map<std::string, std::string>& p) { return p.count("type") && p.at("type") == "http"; };
        std::vector<std::thread> others;
        for (std::size_t i = 1; i < proxies.size(); ++i)
            others.emplace_back(serve_connections, controls[i], host, port, proxies[i].at("name"),
                                std::stoi(proxies[i].at("localPort")), http(proxies[i]));
        serve_connections(controls[0], host, port, proxies[0].at("name"), std::stoi(proxies[0].at("localPort")),
                          http(proxies[0]));
        // The relay is gone: frpc never ends for that, it logs in again.
        for (int c : controls) ::shutdown(c, SHUT_RDWR);
        for (auto& t : others) t.join();
        for (int c : controls) ::close(c);
        {
            std::lock_guard lock(out_lock);
            run_id.clear();
        }
    }
}

// The name frpc asks the relay for: serverUser's proxy, or the visitor's own user's.
std::string visited_name() {
    std::string user = get("visitors.serverUser");
    return (user.empty() ? get("user") : user) + "." + get("visitors.serverName");
}

int run_visitor() {
    std::string host = get("serverAddr"), port = get("serverPort");
    bool first = true;
    int pause = 1;
    for (;;) {
        say('I', "client/service.go:296", "try to connect to server...");
        errno = 0;
        int check = dial(host, std::stoi(port));
        std::string failed;
        if (check < 0) failed = dial_error(host, port);
        else {
            send_line(check, "LOGIN " + get("user"));
            std::string answer;
            if (!read_line(check, answer)) failed = "EOF";
            ::close(check);
        }
        if (failed.empty()) break;
        say('W', "client/service.go:299", "connect to server error: " + failed);
        if (first && login_fail_exit()) first_login_failed(failed);
        first = false;
        back_off(pause);
    }
    std::string id = new_run_id();
    say('I', "client/service.go:331", "login to server success, get run id [" + id + "]");
    std::string bind_addr = get("visitors.bindAddr"), bind_port = get("visitors.bindPort");
    std::string visitor = get("visitors.name");
    int listener = -1;
    // A port in use: frpc goes on running and tries the visitor again every 10 seconds.
    for (;;) {
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(std::stoi(bind_port)));
        ::inet_pton(AF_INET, bind_addr.c_str(), &a.sin_addr);
        if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(listener, 16) == 0) break;
        std::string why = lower(std::strerror(errno));
        ::close(listener);
        say('W', "client/visitor/visitor_manager.go:135",
            "start error: listen tcp " + bind_addr + ":" + bind_port + ": bind: " + why);
        std::this_thread::sleep_for(std::chrono::seconds(10));
    }
    say('I', "client/visitor/visitor_manager.go:146", "start visitor success");
    const std::string name = visited_name();
    while (true) {
        int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        std::thread([=] {
            errno = 0;
            int relay = dial(host, std::stoi(port));
            if (relay < 0) {
                say('W', "client/visitor/stcp.go:76",
                    "[" + visitor + "] dialRawVisitorConn error: connect to server error: " + dial_error(host, port));
                ::close(client);
                return;
            }
            send_line(relay, "VISIT " + name + " " + get("visitors.secretKey"));
            std::string ok;
            if (!read_line(relay, ok) || ok != "OK") {
                say('W', "client/visitor/stcp.go:76",
                    "[" + visitor + "] dialRawVisitorConn error: start new visitor connection error: custom listener for [" +
                        name + "] doesn't exist");
                ::close(relay);
                ::close(client);
                return;
            }
            pipe_both(client, relay);
        }).detach();
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "-v") == 0) {
        std::printf("0.0.0-relay\n");  // the tunnel program's own version answer
        return 0;
    }
    bool verify = argc == 4 && std::strcmp(argv[1], "verify") == 0 && std::strcmp(argv[2], "-c") == 0;
    if (!verify && (argc != 3 || std::strcmp(argv[1], "-c") != 0)) {
        std::fprintf(stderr, "usage: frpc -c FILE\n");  // flag errors go to standard error
        return 2;
    }
    const char* file = argv[argc - 1];
    std::string refusal = read_config(file);
    if (!refusal.empty()) {
        plain(refusal);
        return 1;
    }
    if (verify) {
        plain(std::string("frpc: the configuration file ") + file + " syntax is ok");
        return 0;
    }
    if (settings.count("proxies.name")) return run_share();
    if (settings.count("visitors.name")) return run_visitor();
    std::fprintf(stderr, "nothing to run in %s\n", file);
    return 1;
}
