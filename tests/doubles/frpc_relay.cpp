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
#include <string>
#include <thread>

namespace {

std::map<std::string, std::string> settings;  // "section.key" -> value (first of each)

void read_config(const char* path) {
    std::ifstream in(path);
    std::string line, section;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        if (line.rfind("[[", 0) == 0) {
            section = line.substr(2, line.find("]]") - 2);
            continue;
        }
        auto eq = line.find(" = ");
        if (eq == std::string::npos) continue;
        std::string key = (section.empty() ? "" : section + ".") + line.substr(0, eq);
        std::string value = line.substr(eq + 3);
        if (value.size() >= 2 && value.front() == '"') value = value.substr(1, value.size() - 2);
        settings.emplace(key, value);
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

int run_share() {
    std::string host = get("serverAddr"), port = get("serverPort");
    int control = dial(host, std::stoi(port));
    if (control < 0) unreachable_relay(host, port);
    send_line(control, "SERVE " + get("user") + " " + get("proxies.name") + " " + get("proxies.secretKey"));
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
    say("[control] login to server success, get run id [sim]");
    say("[proxy] [" + get("proxies.name") + "] start proxy success");
    int local_port = std::stoi(get("proxies.localPort"));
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
                    ::close(data);
                    return;
                }
                send_line(data, "DATA " + n);
                pipe_both(data, local);
            }).detach();
        } else if (line == "CUT disabled") {
            say("[control] this zelk link is disabled");
            return 1;
        }
    }
    say("[control] connect to server error: i/o timeout");
    return 1;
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
