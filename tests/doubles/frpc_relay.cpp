// A stand-in tunnel program that really tunnels, through the bridge simulator's relay (its line
// protocol is in tools/bridge-sim/README.md). Given "-c FILE" with a share's [[proxies]] or a client's
// [[visitors]] configuration, it connects to the relay, prints the tunnel program's phrases at the right
// moments, and pipes bytes both ways. A test double: small, and written from what the program expects.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

std::map<std::string, std::string> settings;  // "section.key" -> value (first of each)
std::vector<std::map<std::string, std::string>> proxies;  // every [[proxies]] table, in order

void read_config(const char* path) {
    std::ifstream in(path);
    std::string line, section;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        if (line.rfind("[[", 0) == 0) {
            section = line.substr(2, line.find("]]") - 2);
            if (section == "proxies") proxies.emplace_back();
            continue;
        }
        auto eq = line.find(" = ");
        if (eq == std::string::npos) continue;
        std::string key = (section.empty() ? "" : section + ".") + line.substr(0, eq);
        std::string value = line.substr(eq + 3);
        if (value.size() >= 2 && value.front() == '"') value = value.substr(1, value.size() - 2);
        settings.emplace(key, value);
        if (section == "proxies") proxies.back().emplace(line.substr(0, eq), value);
    }
}

std::string get(const std::string& k) { return settings.count(k) ? settings[k] : ""; }

void say(const std::string& text) {
    std::printf("2026/01/01 00:00:00 [I] %s\n", text.c_str());
    std::fflush(stdout);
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

[[noreturn]] void unreachable_relay(const std::string& host, const std::string& port) {
    say("[control] connect to server error: dial tcp " + host + ":" + port + ": connect: connection refused");
    std::exit(1);
}

// Passes each connection the relay asks for on to the proxy's local port, until the relay lets go.
void serve_connections(int control, const std::string& host, const std::string& port, int local_port, bool http) {
    std::string line;
    while (read_line(control, line)) {
        if (line.rfind("CONNECT ", 0) == 0) {
            std::string n = line.substr(8);
            std::thread([=] {
                int data = dial(host, std::stoi(port));
                if (data < 0) return;
                int local = dial("127.0.0.1", local_port);
                if (local < 0) {
                    say("[proxy] connect to local service [127.0.0.1:" + std::to_string(local_port) + "] error");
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
            // Each proxy's control connection hears it; the first one to print it ends the program.
            static std::mutex once;
            once.lock();
            say("[control] this zelk link is disabled");
            ::_exit(1);
        }
    }
}

int run_share() {
    std::string host = get("serverAddr"), port = get("serverPort");
    // One control connection per proxy; the first one's answer is the login's.
    std::vector<int> controls;
    for (const auto& proxy : proxies) {
        auto key = proxy.count("secretKey") ? proxy.at("secretKey") : std::string("-");
        int control = dial(host, std::stoi(port));
        if (control < 0) unreachable_relay(host, port);
        send_line(control, "SERVE " + get("user") + " " + proxy.at("name") + " " + key);
        std::string answer;
        if (!read_line(control, answer)) unreachable_relay(host, port);
        if (answer == "REFUSED disabled") {
            say("[control] login to the server failed: this zelk link is disabled");
            return 1;
        }
        if (answer != "OK") {
            say("[control] login to the server failed: unknown client");
            return 1;
        }
        if (controls.empty()) say("[control] login to server success, get run id [sim]");
        controls.push_back(control);
    }
    for (const auto& proxy : proxies) say("[proxy] [" + proxy.at("name") + "] start proxy success");
    auto http = [](const std::map<std::string, std::string>& p) { return p.count("type") && p.at("type") == "http"; };
    for (std::size_t i = 1; i < proxies.size(); ++i)
        std::thread(serve_connections, controls[i], host, port, std::stoi(proxies[i].at("localPort")), http(proxies[i])).detach();
    serve_connections(controls[0], host, port, std::stoi(proxies[0].at("localPort")), http(proxies[0]));
    say("[control] connect to server error: i/o timeout");
    ::_exit(1);
}

int run_visitor() {
    std::string host = get("serverAddr"), port = get("serverPort");
    int check = dial(host, std::stoi(port));
    if (check < 0) unreachable_relay(host, port);
    send_line(check, "LOGIN " + get("user"));
    std::string answer;
    read_line(check, answer);
    ::close(check);
    say("[control] login to server success, get run id [sim]");
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(std::stoi(get("visitors.bindPort"))));
    ::inet_pton(AF_INET, get("visitors.bindAddr").c_str(), &a.sin_addr);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener, 16) != 0) {
        say("[visitor] [db-visitor] listen tcp " + get("visitors.bindAddr") + ":" + get("visitors.bindPort") +
            ": bind: address already in use");
        return 1;
    }
    say("[visitor] [db-visitor] start visitor success");
    while (true) {
        int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        std::thread([=] {
            int relay = dial(host, std::stoi(port));
            if (relay < 0) {
                say("[visitor] connect to server error: connection refused");
                ::close(client);
                return;
            }
            send_line(relay, "VISIT " + get("visitors.serverName") + " " + get("visitors.secretKey"));
            std::string ok;
            if (!read_line(relay, ok) || ok != "OK") {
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
    if (argc != 3 || std::strcmp(argv[1], "-c") != 0) {
        std::fprintf(stderr, "usage: frpc -c FILE\n");
        return 2;
    }
    read_config(argv[2]);
    if (settings.count("proxies.name")) return run_share();
    if (settings.count("visitors.name")) return run_visitor();
    std::fprintf(stderr, "nothing to run in %s\n", argv[2]);
    return 1;
}
