// A stand-in for the tunnel program, scripted by each test through the file after "-c" (which the
// application never reads). One process; it starts nothing unless told to ("forkhang").
//
// Each line of the script is a command, optionally limited to one attempt ("@2 ...") or to an attempt
// and those after it ("@2+ ..."); attempts are counted in "<script>.attempts". Before running the
// script the stand-in records itself in "<script>.run<attempt>.json": pid, arguments, what standard
// input gave, open descriptors, its ignored and blocked signals, and the monotonic start time in
// nanoseconds.
//
//   out TEXT / err TEXT         a line on standard output / error (TEXT takes \e \r \n \t \\ \xHH)
//   outraw TEXT / errraw TEXT   the same without the line feed
//   log L WHERE TEXT            a log line as frpc 0.70 writes it: on standard output in one write, the
//                               level's colour (L is I, W or E), the time, "[L] [WHERE] ", the run id
//                               and TEXT, the colour reset after the line feed
//   loginfail REASON            a first login that fails as frpc's does: its three lines, then exit 1
//   refuse TEXT                 a file frpc refuses: TEXT as a plain line, then exit 1; "verify -c" gives
//                               the same, and without it says the file is fine
//   flood N TEXT                N lines "TEXT 1" ... "TEXT N" on standard output (floodboth: both)
//   pulse N MS                  N lines every MS ms flipping a client between connected and
//                               unreachable; the monotonic time before each write goes to
//                               "<script>.pulses", one number of nanoseconds a line
//   sleep MS                    wait
//   waitfile PATH               wait until PATH exists
//   listen PORT                 listen on 127.0.0.1:PORT; a port in use is logged as frpc does, which
//                               then tries again every 10 s, logging "start visitor success" once it can
//   forward PORT TO             listen on PORT and pipe each connection to 127.0.0.1:TO; a connection
//                               that TO refuses is logged as frpc logs a share that is not there
//   exit CODE                   end with this status
//   kill SIGNAL                 die by this signal (a number)
//   ignoreterm                  ignore SIGTERM from now on
//   hang                        wait forever
//   forkhang                    fork a child that keeps the three streams and waits forever; its pid
//                               goes to "<script>.forked<attempt>"
// At the end of the script it exits with 0.
#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <string>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

std::string unescape(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\\' || i + 1 >= s.size()) {
            out += s[i];
            continue;
        }
        char c = s[++i];
        switch (c) {
            case 'e': out += '\x1b'; break;
            case 'r': out += '\r'; break;
            case 'n': out += '\n'; break;
            case 't': out += '\t'; break;
            case 'x':
                if (i + 2 < s.size() + 1) {
                    out += static_cast<char>(std::strtol(s.substr(i + 1, 2).c_str(), nullptr, 16));
                    i += 2;
                }
                break;
            default: out += c;
        }
    }
    return out;
}

void write_all(int fd, const std::string& s) {
    const char* p = s.data();
    std::size_t left = s.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

std::string json_text(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x80) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

int next_attempt(const std::string& script) {
    std::string path = script + ".attempts";
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return 1;
    ::flock(fd, LOCK_EX);
    char buf[32] = {};
    ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
    int attempt = (n > 0 ? std::atoi(buf) : 0) + 1;
    std::string text = std::to_string(attempt);
    ::ftruncate(fd, 0);
    ::pwrite(fd, text.data(), text.size(), 0);
    ::flock(fd, LOCK_UN);
    ::close(fd);
    return attempt;
}

std::vector<int> open_fds() {
    std::vector<int> fds;
    DIR* d = ::opendir("/proc/self/fd");
    if (d == nullptr) return fds;
    int own = ::dirfd(d);
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        int fd = std::atoi(e->d_name);
        if (fd != own) fds.push_back(fd);
    }
    ::closedir(d);
    std::sort(fds.begin(), fds.end());
    return fds;
}

void record(const std::string& script, int attempt, int argc, char** argv) {
    std::vector<int> fds = open_fds();  // before this program opens anything of its own
    std::string in;
    int flags = ::fcntl(0, F_GETFL);
    ::fcntl(0, F_SETFL, flags | O_NONBLOCK);
    bool at_end = false;
    char buf[4096];
    while (true) {
        ssize_t n = ::read(0, buf, sizeof buf);
        if (n > 0) {
            in.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        at_end = n == 0;
        break;
    }
    // The ignored and blocked signal sets, as the kernel shows them.
    std::string ignored, blocked;
    {
        std::ifstream status("/proc/self/status");
        std::string l;
        while (std::getline(status, l)) {
            if (l.starts_with("SigIgn:")) ignored = l.substr(l.find_first_not_of(" \t", 7));
            if (l.starts_with("SigBlk:")) blocked = l.substr(l.find_first_not_of(" \t", 7));
        }
    }
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    std::ostringstream j;
    j << "{\"pid\":" << ::getpid() << ",\"attempt\":" << attempt << ",\"args\":[";
    for (int i = 1; i < argc; ++i) j << (i > 1 ? "," : "") << json_text(argv[i]);
    j << "],\"stdin\":" << json_text(in) << ",\"stdinEnded\":" << (at_end ? "true" : "false") << ",\"fds\":[";
    for (std::size_t i = 0; i < fds.size(); ++i) j << (i ? "," : "") << fds[i];
    j << "],\"sigIgn\":" << json_text(ignored) << ",\"sigBlk\":" << json_text(blocked);
    j << ",\"startedNs\":" << (static_cast<long long>(ts.tv_sec) * 1'000'000'000LL + ts.tv_nsec) << "}";
    std::string path = script + ".run" + std::to_string(attempt) + ".json";
    std::string tmp = path + ".tmp";
    {
        std::ofstream f(tmp, std::ios::trunc);
        f << j.str();
    }
    ::rename(tmp.c_str(), path.c_str());
}

// The relay's name for this run, on every line frpc logs after its login.
const std::string run_id = "ab12cd34ef56ab12";

// One line in frpc's console format, written at once; the reset after the line feed opens the next line.
// Lines before the login carry no run id.
void log_line(char level, const std::string& where, const std::string& text, bool logged_in = true) {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    std::tm tm{};
    ::localtime_r(&ts.tv_sec, &tm);
    char when[40];
    std::size_t n = std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tm);
    std::snprintf(when + n, sizeof when - n, ".%03ld", ts.tv_nsec / 1'000'000);
    const char* colour = level == 'E' ? "1;31" : level == 'W' ? "1;33" : "1;34";
    write_all(1, std::string("\x1b[") + colour + "m" + when + " [" + level + "] [" + where + "] " + (logged_in ? "[" + run_id + "] " : "") +
                     text + "\n\x1b[0m");
}

// A visitor whose port is taken: frpc keeps running and tries it again every 10 seconds.
constexpr int visitor_retry_ms = 10'000;

int listen_on(int port, std::string& why) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0) {
        std::string e = std::strerror(errno);
        for (auto& ch : e) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        why = "listen tcp 127.0.0.1:" + std::to_string(port) + ": bind: " + e;
        ::close(fd);
        return -1;
    }
    return fd;
}

// A peer that has gone must end this one connection, never the whole program: a plain write to it
// raises SIGPIPE, which would kill the tunnel and every other connection it forwards.
void send_all(int fd, const char* p, std::size_t left) {
    while (left > 0) {
        ssize_t n = ::send(fd, p, left, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

void pipe_one_way(int from, int to) {
    char buf[16384];
    while (true) {
        ssize_t n = ::read(from, buf, sizeof buf);
        if (n <= 0) break;
        send_all(to, buf, static_cast<std::size_t>(n));
    }
    ::shutdown(to, SHUT_WR);
}

void forward(int listener, int to_port) {
    while (true) {
        int in = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (in < 0) continue;
        int out = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(to_port));
        if (::connect(out, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            log_line('W', "client/visitor/stcp.go:76",
                     "[db-visitor] dialRawVisitorConn error: start new visitor connection error: custom listener for "
                     "[room-user.db] doesn't exist");
            ::close(in);
            ::close(out);
            continue;
        }
        std::thread([in, out] {
            std::thread back([in, out] { pipe_one_way(out, in); });
            pipe_one_way(in, out);
            back.join();
            ::close(in);
            ::close(out);
        }).detach();
    }
}

void timestamped(int fd, const std::string& text, bool newline) { write_all(fd, newline ? text + "\n" : text); }


}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "verify" && std::string(argv[2]) == "-c") {
        std::ifstream in(argv[3]);
        std::string line;
        while (std::getline(in, line))
            if (line.rfind("refuse ", 0) == 0) {
                write_all(1, unescape(line.substr(7)) + "\n");
                return 1;
            }
        write_all(1, std::string("frpc: the configuration file ") + argv[3] + " syntax is ok\n");
        return 0;
    }
    std::string script;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string(argv[i]) == "-c") script = argv[i + 1];
    if (script.empty()) {
        write_all(2, "frpc stand-in: no -c\n");
        return 2;
    }
    int attempt = next_attempt(script);
    record(script, attempt, argc, argv);
    std::ifstream in(script);
    std::string line;
    std::vector<int> listeners;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        if (line[0] == '@') {
            auto sp = line.find(' ');
            std::string sel = line.substr(1, sp - 1);
            bool and_later = !sel.empty() && sel.back() == '+';
            int n = std::atoi(sel.c_str());
            if (and_later ? attempt < n : attempt != n) continue;
            line = sp == std::string::npos ? "" : line.substr(sp + 1);
        }
        auto sp = line.find(' ');
        std::string cmd = line.substr(0, sp);
        std::string rest = sp == std::string::npos ? "" : line.substr(sp + 1);
        if (cmd == "out") timestamped(1, unescape(rest), true);
        else if (cmd == "err") timestamped(2, unescape(rest), true);
        else if (cmd == "outraw") timestamped(1, unescape(rest), false);
        else if (cmd == "errraw") timestamped(2, unescape(rest), false);
        else if (cmd == "flood" || cmd == "floodboth") {
            auto s2 = rest.find(' ');
            long n = std::atol(rest.substr(0, s2).c_str());
            std::string text = s2 == std::string::npos ? "" : unescape(rest.substr(s2 + 1));
            std::string out_chunk, err_chunk;
            for (long i = 1; i <= n; ++i) {
                out_chunk += text + " " + std::to_string(i) + "\n";
                if (cmd == "floodboth") err_chunk += text + " err " + std::to_string(i) + "\n";
                if (out_chunk.size() > 4096) {
                    write_all(1, out_chunk);
                    out_chunk.clear();
                }
                if (err_chunk.size() > 4096) {
                    write_all(2, err_chunk);
                    err_chunk.clear();
                }
            }
            write_all(1, out_chunk);
            write_all(2, err_chunk);
        } else if (cmd == "pulse") {
            std::istringstream args(rest);
            long n = 0, ms = 0;
            args >> n >> ms;
            std::string times;
            for (long i = 0; i < n; ++i) {
                timespec ts{};
                ::clock_gettime(CLOCK_MONOTONIC, &ts);
                times += std::to_string(static_cast<long long>(ts.tv_sec) * 1'000'000'000LL + ts.tv_nsec) + "\n";
                if (i % 2 == 0) log_line('I', "client/visitor/visitor_manager.go:146", "start visitor success");
                else log_line('W', "client/service.go:299", "connect to server error: dial tcp 127.0.0.1:7000: i/o timeout");
                ::usleep(static_cast<useconds_t>(ms * 1000));
            }
            std::ofstream(script + ".pulses") << times;
        } else if (cmd == "sleep") {
            ::usleep(static_cast<useconds_t>(std::atol(rest.c_str()) * 1000));
        } else if (cmd == "waitfile") {
            struct stat st {};
            while (::stat(rest.c_str(), &st) != 0) ::usleep(5000);
        } else if (cmd == "listen" || cmd == "forward") {
            std::istringstream args(rest);
            int port = 0, to = 0;
            args >> port >> to;
            std::string why;
            int fd = listen_on(port, why);
            if (fd < 0) {
                log_line('W', "client/visitor/visitor_manager.go:135", "start error: " + why);
                if (cmd == "listen")
                    std::thread([port] {
                        std::string again;
                        int got = -1;
                        while (got < 0) {
                            ::usleep(visitor_retry_ms * 1000);
                            got = listen_on(port, again);
                            if (got < 0) log_line('W', "client/visitor/visitor_manager.go:135", "start error: " + again);
                        }
                        log_line('I', "client/visitor/visitor_manager.go:146", "start visitor success");
                    }).detach();
                continue;
            }
            listeners.push_back(fd);
            if (cmd == "forward") std::thread([fd, to] { forward(fd, to); }).detach();
        } else if (cmd == "log") {
            std::istringstream args(rest);
            std::string level, where;
            args >> level >> where;
            std::string text;
            std::getline(args >> std::ws, text);
            log_line(level.empty() ? 'I' : level[0], where, unescape(text));
        } else if (cmd == "refuse") {
            write_all(1, unescape(rest) + "\n");
            return 1;
        } else if (cmd == "loginfail") {
            log_line('I', "client/service.go:296", "try to connect to server...", false);
            log_line('W', "client/service.go:299", "connect to server error: " + rest, false);
            write_all(1, "login to the server failed: " + rest +
                             ". With loginFailExit enabled, no additional retries will be attempted\n");
            return 1;
        } else if (cmd == "exit") {
            return std::atoi(rest.c_str());
        } else if (cmd == "kill") {
            int sig = std::atoi(rest.c_str());
            std::signal(sig, SIG_DFL);
            ::raise(sig);
        } else if (cmd == "ignoreterm") {
            std::signal(SIGTERM, SIG_IGN);
        } else if (cmd == "forkhang") {
            pid_t child = ::fork();
            if (child == 0) {
                while (true) ::pause();
            }
            std::ofstream(script + ".forked" + std::to_string(attempt)) << child;
        } else if (cmd == "hang") {
            while (true) ::pause();
        }
    }
    return 0;
}
