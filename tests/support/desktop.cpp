#include "desktop.hpp"

#if defined(ZBC_TEST_XCB)
#include <xcb/xcb.h>
#endif

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <random>
#include <signal.h>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace zbc::test {

namespace {

std::vector<char*> c_strings(std::vector<std::string>& v) {
    std::vector<char*> out;
    for (auto& s : v) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

std::map<std::string, std::string> current_env() {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string kv(*e);
        auto eq = kv.find('=');
        if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    return env;
}

// ---- PNG without a compression library: stored deflate blocks ----

std::uint32_t crc32(const unsigned char* p, std::size_t n, std::uint32_t crc = 0) {
    static const auto table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    crc = ~crc;
    for (std::size_t i = 0; i < n; ++i) crc = table[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

void put32(std::string& s, std::uint32_t v) {
    for (int i = 3; i >= 0; --i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
}

void chunk(std::string& png, const char* type, const std::string& data) {
    put32(png, static_cast<std::uint32_t>(data.size()));
    std::string td = std::string(type, 4) + data;
    png += td;
    put32(png, crc32(reinterpret_cast<const unsigned char*>(td.data()), td.size()));
}

// rgb: width*height*3 bytes.
void write_png(const fs::path& path, int width, int height, const std::string& rgb) {
    std::string raw;
    for (int y = 0; y < height; ++y) {
        raw += '\0';
        raw.append(rgb, static_cast<std::size_t>(y) * width * 3, static_cast<std::size_t>(width) * 3);
    }
    std::string z = "\x78\x01";
    std::uint32_t a = 1, b = 0;
    for (unsigned char c : raw) {
        a = (a + c) % 65521;
        b = (b + a) % 65521;
    }
    for (std::size_t off = 0; off < raw.size() || off == 0; off += 65535) {
        std::size_t n = std::min<std::size_t>(65535, raw.size() - off);
        bool last = off + n >= raw.size();
        z += static_cast<char>(last ? 1 : 0);
        z += static_cast<char>(n & 0xFF);
        z += static_cast<char>(n >> 8);
        z += static_cast<char>(~n & 0xFF);
        z += static_cast<char>((~n >> 8) & 0xFF);
        z.append(raw, off, n);
        if (last) break;
    }
    put32(z, (b << 16) | a);
    std::string png = "\x89PNG\r\n\x1a\n";
    std::string ihdr;
    put32(ihdr, static_cast<std::uint32_t>(width));
    put32(ihdr, static_cast<std::uint32_t>(height));
    ihdr += std::string("\x08\x02\x00\x00\x00", 5);
    chunk(png, "IHDR", ihdr);
    chunk(png, "IDAT", z);
    chunk(png, "IEND", "");
    fs::create_directories(path.parent_path());
    write_file(path, png);
}

std::string base64_decode(const std::string& in) {
    auto val = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    std::string out;
    int bits = 0, acc = 0;
    for (char c : in) {
        int v = val(c);
        if (v < 0) continue;
        acc = (acc << 6) | v;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xFF);
        }
    }
    return out;
}

int tcp_connect(unsigned short port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void write_all(int fd, const std::string& s) {
    std::size_t off = 0;
    while (off < s.size()) {
        ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
        if (n <= 0) throw std::runtime_error("write to the debugging port failed");
        off += static_cast<std::size_t>(n);
    }
}

std::optional<std::string> http_get(unsigned short port, const std::string& path) {
    int fd = tcp_connect(port);
    if (fd < 0) return std::nullopt;
    write_all(fd, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    std::string resp;
    char buf[4096];
    pollfd p{fd, POLLIN, 0};
    // The debugging server keeps the connection open: the body ends at its length.
    auto complete = [&] {
        auto head = resp.find("\r\n\r\n");
        if (head == std::string::npos) return false;
        auto cl = resp.find("Content-Length:");
        if (cl == std::string::npos || cl > head) return false;
        return resp.size() >= head + 4 + std::stoul(resp.substr(cl + 15));
    };
    while (!complete() && ::poll(&p, 1, 5000) > 0) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        resp.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    auto body = resp.find("\r\n\r\n");
    if (body == std::string::npos) return std::nullopt;
    return resp.substr(body + 4);
}

}  // namespace

// ---- Child ----

Child::Child(std::vector<std::string> argv, const std::map<std::string, std::string>& env, const fs::path& log) {
    std::vector<std::string> env_strings;
    for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
    auto envp = c_strings(env_strings);
    auto args = c_strings(argv);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Signals blocked or ignored by the test runner stay out of the child.
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    int r = ::posix_spawnp(&pid_, args[0], &fa, &attr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (r != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(r));
}

Child::~Child() {
    if (!status_ && pid_ > 0) {
        ::kill(pid_, SIGTERM);
        if (wait_exit(std::chrono::seconds(5)) == -1000) {
            ::kill(pid_, SIGKILL);
            wait_exit(std::chrono::seconds(5));
        }
    }
}

int Child::wait_exit(std::chrono::milliseconds limit) {
    if (status_) return *status_;
    auto end = std::chrono::steady_clock::now() + limit;
    do {
        int st = 0;
        if (::waitpid(pid_, &st, WNOHANG) == pid_) {
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
            return *status_;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (std::chrono::steady_clock::now() < end);
    return -1000;
}

bool Child::running() { return wait_exit(std::chrono::milliseconds(0)) == -1000; }

void Child::kill(int sig) const { ::kill(pid_, sig); }

std::map<std::string, std::string> isolated_env(const fs::path& home) {
    auto env = current_env();
    env["HOME"] = home.string();
    env["XDG_DATA_HOME"] = (home / "data").string();
    env["XDG_CONFIG_HOME"] = (home / "config").string();
    env["XDG_CACHE_HOME"] = (home / "cache").string();
    env["XDG_RUNTIME_DIR"] = (home / "run").string();
    fs::create_directories(home / "run");
    ::chmod((home / "run").c_str(), 0700);
    // No session bus: the tray goes through the X tray host, and nothing reaches the real session.
    env.erase("DBUS_SESSION_BUS_ADDRESS");
    env.erase("WAYLAND_DISPLAY");
    env.erase("QT_QPA_PLATFORM");
    for (const char* proxy : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
        env.erase(proxy);
    return env;
}

// ---- Display ----

Display::Display() {
    // A display number of its own, picked at random from a wide range rather than the lowest free one:
    // an X server that is still ending removes its socket file as it goes, and would take the socket of
    // a new server that reused its number at once.
    std::random_device seed;
    std::uniform_int_distribution<int> pick(100, 29999);
    std::string log;
    for (int attempt = 0; attempt < 20 && name_.empty(); ++attempt) {
        int fds[2];
        if (::pipe(fds) != 0) throw std::runtime_error("pipe");
        std::string number = std::to_string(pick(seed));
        std::vector<std::string> argv{"Xvfb", ":" + number, "-displayfd", std::to_string(fds[1]), "-screen", "0",
                                      "1280x800x24", "-nolisten", "tcp", "-fbdir", dir_.path().string()};
        // The write end must reach Xvfb, so this one child is spawned without closing it.
        xvfb_.emplace(argv, current_env(), dir_ / "xvfb.log");
        ::close(fds[1]);
        // Xvfb writes the number once it accepts connections; a number in use ends it without a word.
        std::string ready;
        pollfd p{fds[0], POLLIN, 0};
        char c;
        while (::poll(&p, 1, int(desktop_wait.count())) > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') ready += c;
        ::close(fds[0]);
        if (ready == number) {
            name_ = ":" + number;
        } else {
            log = read_file(dir_ / "xvfb.log");
            xvfb_.reset();
        }
    }
    if (name_.empty()) throw std::runtime_error("Xvfb did not start: " + log);
}

Display::~Display() = default;

std::string Display::run(const std::string& command) const {
    return shell("DISPLAY=" + name_ + " " + command + " 2>/dev/null").out;
}

namespace {

struct Screen {
    int width = 0;
    int height = 0;
    std::string rgb;
};

// Xvfb keeps its screen as an XWD image in -fbdir.
Screen read_screen(const fs::path& dir) {
    std::string xwd = read_file(dir / "Xvfb_screen0");
    auto be32 = [&](std::size_t off) {
        auto u = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(xwd[off + i])); };
        return (u(0) << 24) | (u(1) << 16) | (u(2) << 8) | u(3);
    };
    if (xwd.size() < 100) throw std::runtime_error("no screen image");
    std::uint32_t header = be32(0), width = be32(16), height = be32(20), byte_order = be32(28), bpp = be32(44),
                  line = be32(48), ncolors = be32(76);
    std::size_t data = header + ncolors * 12;
    if (bpp != 32 || xwd.size() < data + static_cast<std::size_t>(line) * height)
        throw std::runtime_error("unexpected screen image format");
    Screen s{static_cast<int>(width), static_cast<int>(height), {}};
    s.rgb.reserve(static_cast<std::size_t>(width) * height * 3);
    for (std::uint32_t y = 0; y < height; ++y)
        for (std::uint32_t x = 0; x < width; ++x) {
            const char* px = xwd.data() + data + static_cast<std::size_t>(y) * line + x * 4;
            if (byte_order == 0) s.rgb += {px[2], px[1], px[0]};
            else s.rgb += {px[1], px[2], px[3]};
        }
    return s;
}

std::optional<int> geometry_field(const std::string& info, const std::string& name) {
    auto at = info.find(name);
    if (at == std::string::npos) return std::nullopt;
    return std::stoi(info.substr(at + name.size()));
}

}  // namespace

void Display::screenshot(const fs::path& png) const {
    Screen s = read_screen(dir_.path());
    write_png(png, s.width, s.height, s.rgb);
}

std::string Display::window_pixels(const std::string& w) const {
    std::string info = run("xwininfo -id " + w);
    auto fx = geometry_field(info, "Absolute upper-left X:"), fy = geometry_field(info, "Absolute upper-left Y:");
    auto fw = geometry_field(info, "Width:"), fh = geometry_field(info, "Height:");
    // A window that is gone (a tray icon embedded anew) shows nothing.
    if (!fx || !fy || !fw || !fh) return {};
    int x = *fx, y = *fy, width = *fw, height = *fh;
    Screen s = read_screen(dir_.path());
    std::string out;
    for (int row = std::max(0, y); row < std::min(s.height, y + height); ++row) {
        int from = std::max(0, x), to = std::min(s.width, x + width);
        if (to > from) out.append(s.rgb, (static_cast<std::size_t>(row) * s.width + from) * 3, static_cast<std::size_t>(to - from) * 3);
    }
    return out;
}

// ---- SessionBus ----

SessionBus::SessionBus() {
    fs::path socket = dir_ / "bus";
    address_ = "unix:path=" + socket.string();
    auto env = current_env();
    daemon_.emplace(std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + address_},
                    env, dir_ / "dbus-daemon.log");
    if (!wait_for([&] { return fs::exists(socket); })) throw std::runtime_error("dbus-daemon did not start: " + read_file(dir_ / "dbus-daemon.log"));
    env["DBUS_SESSION_BUS_ADDRESS"] = address_;
    host_.emplace(std::vector<std::string>{double_path("desktop-bus").string(), dir_.path().string()}, env,
                  dir_ / "desktop-bus.log");
    if (!wait_for([&] { return read_file(dir_ / "desktop-bus.log").find("ready\n") != std::string::npos || !host_->running(); }) ||
        !host_->running())
        throw std::runtime_error("the desktop bus double did not start: " + read_file(dir_ / "desktop-bus.log"));
}

int SessionBus::run(const std::string& command) const {
    return shell("DBUS_SESSION_BUS_ADDRESS='" + address_ + "' " + command + " >/dev/null 2>&1").status;
}

Json SessionBus::tray() const {
    fs::path out = dir_ / "tray.json";
    std::error_code ec;
    fs::remove(out, ec);
    if (run("dbus-send --session --print-reply --reply-timeout=20000 --dest=org.kde.StatusNotifierWatcher /Probe "
            "com.zelk.test.Probe.Dump string:'" + out.string() + "'") != 0)
        return nullptr;
    return Json::parse(read_file(out), nullptr, false);
}

bool SessionBus::click_menu(const std::string& label) const {
    Json t = tray();
    if (!t.is_object()) return false;
    for (const auto& item : t.value("menu", Json::array()))
        if (item.value("label", "") == label)
            return run("dbus-send --session --print-reply --type=method_call --dest='" + t.value("service", "") + "' '" +
                       t.value("menuPath", "") + "' com.canonical.dbusmenu.Event int32:" +
                       std::to_string(item.value("id", 0)) + " string:clicked variant:int32:0 uint32:0") == 0;
    return false;
}

std::vector<Json> SessionBus::notices() const {
    std::vector<Json> out;
    std::istringstream lines(read_file(dir_ / "notices.jsonl"));
    for (std::string l; std::getline(lines, l);)
        if (!l.empty()) out.push_back(Json::parse(l));
    return out;
}

namespace {

bool tray_selection_owned(const std::string& display) {
#if defined(ZBC_TEST_XCB)
    int screen = 0;
    xcb_connection_t* c = xcb_connect(display.c_str(), &screen);
    bool owned = false;
    if (xcb_connection_has_error(c) == 0) {
        const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(screen);
        auto* atom = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::uint16_t(name.size()), name.c_str()), nullptr);
        if (atom != nullptr) {
            auto* owner = xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, atom->atom), nullptr);
            owned = owner != nullptr && owner->owner != XCB_NONE;
            std::free(owner);
            std::free(atom);
        }
    }
    xcb_disconnect(c);
    return owned;
#else
    // Without an X connection of our own: its panel, which it makes as it takes the tray.
    return !shell("DISPLAY=" + display + " xdotool search --name '^panel$' 2>/dev/null").out.empty();
#endif
}

}  // namespace

TrayHost::TrayHost(const Display& d, const fs::path& log) {
    auto env = current_env();
    env["DISPLAY"] = d.name();
    child_.emplace(std::vector<std::string>{"trayer", "--edge", "bottom", "--align", "right", "--widthtype", "pixel",
                                            "--width", "64", "--height", "32", "--SetDockType", "false"},
                   env, log);
    // Up once it owns the tray's selection: a program started before that meets a tray host still
    // taking it, a moment Qt's tray icon can miss for good (a login can race so too).
    if (!wait_for([&] { return tray_selection_owned(d.name()); }))
        throw std::runtime_error("the tray host did not take the tray: " + read_file(log));
}

WindowManager::WindowManager(const Display& d, const fs::path& log) {
    auto env = current_env();
    env["DISPLAY"] = d.name();
    child_.emplace(std::vector<std::string>{"openbox", "--sm-disable"}, env, log);
}

// ---- Program ----

Program::Program(const Display& d, Options o) : port_(free_port()) {
    if (o.home) {
        home_ = *o.home;
    } else {
        own_home_.emplace();
        home_ = own_home_->path();
    }
    env_ = isolated_env(home_);
    env_["DISPLAY"] = d.name();
    env_["QTWEBENGINE_REMOTE_DEBUGGING"] = "127.0.0.1:" + std::to_string(port_);
    // Root has no sandbox in these containers; the product itself never sets this.
    if (::geteuid() == 0) env_["QTWEBENGINE_DISABLE_SANDBOX"] = "1";
    env_["QTWEBENGINE_CHROMIUM_FLAGS"] = "--disable-gpu";
    if (!o.timings.empty()) env_["ZBC_TEST_DOOR"] = Json{{"timings", o.timings}}.dump();
    for (const auto& [k, v] : o.env) {
        if (v.empty()) env_.erase(k);
        else env_[k] = v;
    }
    std::vector<std::string> argv{o.program.value_or(program()).string()};
    for (const auto& a : o.args) argv.push_back(a);
    child_.emplace(argv, env_, home_ / "program.log");
}

std::unique_ptr<Child> Program::launch(const std::vector<std::string>& args, const std::string& log_name) const {
    std::vector<std::string> argv{program().string()};
    for (const auto& a : args) argv.push_back(a);
    return std::make_unique<Child>(argv, env_, home_ / log_name);
}

std::string Program::log() const { return read_file(home_ / "program.log"); }

// ---- processes ----

std::vector<int> children_of(int pid) {
    std::vector<int> out;
    for (const auto& e : fs::directory_iterator("/proc")) {
        std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string stat = read_file(e.path() / "stat");
        auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        int ppid = 0;
        char state = 0;
        if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == pid && state != 'Z')
            out.push_back(std::stoi(name));
    }
    return out;
}

std::vector<int> process_tree(int pid) {
    std::vector<int> out{pid};
    for (std::size_t i = 0; i < out.size(); ++i)
        for (int c : children_of(out[i])) out.push_back(c);
    return out;
}

std::string command_line(int pid) {
    std::string s = read_file(fs::path("/proc") / std::to_string(pid) / "cmdline");
    for (char& c : s)
        if (c == '\0') c = ' ';
    return s;
}

std::optional<int> window_process(int instance_pid) {
    for (int c : children_of(instance_pid))
        if (command_line(c).find("zelk-bridge-connect-window") != std::string::npos) return c;
    return std::nullopt;
}

bool alive(int pid) {
    std::string stat = read_file(fs::path("/proc") / std::to_string(pid) / "stat");
    if (stat.empty()) return false;
    auto close = stat.rfind(')');
    return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] != 'Z';
}

// ---- CDP ----

Cdp::Cdp(unsigned short port, std::chrono::milliseconds limit) {
    std::string ws_path;
    bool found = eventually(
        [&] {
            auto list = http_get(port, "/json/list");
            if (!list) return false;
            Json j = Json::parse(*list, nullptr, false);
            if (!j.is_array()) return false;
            for (const auto& t : j)
                if (t.value("type", "") == "page" && t.value("url", "").rfind("zbc://app/", 0) == 0) {
                    std::string ws = t.value("webSocketDebuggerUrl", "");
                    auto slash = ws.find('/', 5);
                    if (slash == std::string::npos) return false;
                    ws_path = ws.substr(slash);
                    return true;
                }
            return false;
        },
        limit);
    if (!found) throw std::runtime_error("no page on the debugging port");
    fd_ = tcp_connect(port);
    if (fd_ < 0) throw std::runtime_error("cannot connect to the debugging port");
    write_all(fd_, "GET " + ws_path +
                       " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    pollfd p{fd_, POLLIN, 0};
    while (buf_.find("\r\n\r\n") == std::string::npos) {
        if (::poll(&p, 1, 10000) <= 0) throw std::runtime_error("no WebSocket handshake");
        char b[4096];
        ssize_t n = ::read(fd_, b, sizeof b);
        if (n <= 0) throw std::runtime_error("WebSocket handshake closed");
        buf_.append(b, static_cast<std::size_t>(n));
    }
    if (buf_.find(" 101 ") == std::string::npos) throw std::runtime_error("WebSocket refused: " + buf_);
    buf_.erase(0, buf_.find("\r\n\r\n") + 4);
}

Cdp::~Cdp() {
    if (fd_ >= 0) ::close(fd_);
}

void Cdp::send_frame(const std::string& text) {
    std::string f;
    f += static_cast<char>(0x81);
    std::size_t n = text.size();
    if (n < 126) {
        f += static_cast<char>(0x80 | n);
    } else if (n < 65536) {
        f += static_cast<char>(0x80 | 126);
        f += static_cast<char>(n >> 8);
        f += static_cast<char>(n & 0xFF);
    } else {
        f += static_cast<char>(0x80 | 127);
        for (int i = 7; i >= 0; --i) f += static_cast<char>((n >> (8 * i)) & 0xFF);
    }
    const char mask[4] = {0x12, 0x34, 0x56, 0x78};
    f.append(mask, 4);
    for (std::size_t i = 0; i < n; ++i) f += static_cast<char>(text[i] ^ mask[i % 4]);
    write_all(fd_, f);
}

std::optional<std::string> Cdp::read_message(std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    auto need = [&](std::size_t n) {
        while (buf_.size() < n) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            pollfd p{fd_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
            char b[65536];
            ssize_t r = ::read(fd_, b, sizeof b);
            if (r <= 0) return false;
            buf_.append(b, static_cast<std::size_t>(r));
        }
        return true;
    };
    std::string message;
    while (true) {
        if (!need(2)) return std::nullopt;
        auto b0 = static_cast<unsigned char>(buf_[0]), b1 = static_cast<unsigned char>(buf_[1]);
        std::size_t len = b1 & 0x7F, head = 2;
        if (len == 126) {
            if (!need(4)) return std::nullopt;
            len = (static_cast<std::size_t>(static_cast<unsigned char>(buf_[2])) << 8) | static_cast<unsigned char>(buf_[3]);
            head = 4;
        } else if (len == 127) {
            if (!need(10)) return std::nullopt;
            len = 0;
            for (int i = 0; i < 8; ++i) len = (len << 8) | static_cast<unsigned char>(buf_[2 + i]);
            head = 10;
        }
        if (!need(head + len)) return std::nullopt;
        std::string payload = buf_.substr(head, len);
        buf_.erase(0, head + len);
        unsigned opcode = b0 & 0x0F;
        if (opcode == 0x8) return std::nullopt;
        if (opcode == 0x9 || opcode == 0xA) continue;
        message += payload;
        if (b0 & 0x80) return message;
    }
}

Json Cdp::send(const std::string& method, const Json& params, std::chrono::milliseconds limit) {
    int id = next_id_++;
    send_frame(Json{{"id", id}, {"method", method}, {"params", params}}.dump());
    auto end = std::chrono::steady_clock::now() + limit;
    while (true) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        auto m = read_message(left);
        if (!m) throw std::runtime_error("no answer to " + method);
        Json j = Json::parse(*m, nullptr, false);
        if (j.is_object() && j.contains("method")) note(j);
        if (j.is_object() && j.value("id", -1) == id) {
            if (j.contains("error")) throw std::runtime_error(method + ": " + j["error"].dump());
            return j["result"];
        }
    }
}

Json Cdp::eval(const std::string& expression, std::chrono::milliseconds limit) {
    Json r = send("Runtime.evaluate", {{"expression", expression}, {"awaitPromise", true}, {"returnByValue", true}}, limit);
    if (r.contains("exceptionDetails")) throw std::runtime_error("page threw: " + r["exceptionDetails"].dump());
    return r["result"].value("value", Json());
}

bool Cdp::until(const std::string& expression, const Json& expected, std::chrono::milliseconds limit) {
    return eventually(
        [&] {
            try {
                return eval(expression, std::chrono::seconds(5)) == expected;
            } catch (const std::exception&) {
                return false;
            }
        },
        limit);
}

bool Cdp::wait_loaded(std::chrono::milliseconds limit) {
    return until("location.origin === 'zbc://app' && document.readyState === 'complete' && !!window.qt", true, limit);
}

void Cdp::note(const Json& event) {
    const std::string method = event.value("method", "");
    const Json& p = event.contains("params") ? event["params"] : Json::object();
    if (method == "Runtime.consoleAPICalled" && (p.value("type", "") == "error" || p.value("type", "") == "assert")) {
        std::string text = "console." + p.value("type", "") + ":";
        for (const auto& a : p.value("args", Json::array()))
            text += " " + (a.contains("value") ? a["value"].dump() : a.value("description", a.value("type", "")));
        problems_.push_back(text);
    } else if (method == "Runtime.exceptionThrown") {
        const Json& d = p.value("exceptionDetails", Json::object());
        problems_.push_back("exception: " + (d.contains("exception") ? d["exception"].value("description", d.value("text", ""))
                                                                     : d.value("text", "")));
    } else if (method == "Log.entryAdded" && p.contains("entry") && p["entry"].value("level", "") == "error") {
        problems_.push_back(p["entry"].value("source", "") + ": " + p["entry"].value("text", "") + " " +
                            p["entry"].value("url", ""));
    }
}

void Cdp::watch_problems() {
    send("Runtime.enable", Json::object(), std::chrono::seconds(10));
    send("Log.enable", Json::object(), std::chrono::seconds(10));
}

std::vector<std::string> Cdp::problems() {
    eval("1");
    return problems_;
}

void Cdp::screenshot(const fs::path& png) {
    Json r = send("Page.captureScreenshot", {{"format", "png"}}, std::chrono::seconds(20));
    fs::create_directories(png.parent_path());
    write_file(png, base64_decode(r["data"].get<std::string>()));
}

void Cdp::screenshot_page(const fs::path& png) {
    // A window as tall as the page, so it lays out as it does on screen, only without scrolling.
    Json size = eval("[window.innerWidth, document.documentElement.scrollHeight]");
    send("Emulation.setDeviceMetricsOverride",
         {{"width", size[0]}, {"height", size[1]}, {"deviceScaleFactor", 1}, {"mobile", false}}, std::chrono::seconds(10));
    eval("new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(() => done(true))))");
    Json r = send("Page.captureScreenshot", {{"format", "png"}}, std::chrono::seconds(20));
    send("Emulation.clearDeviceMetricsOverride", Json::object(), std::chrono::seconds(10));
    fs::create_directories(png.parent_path());
    write_file(png, base64_decode(r["data"].get<std::string>()));
}

void Cdp::type(const std::string& text) { send("Input.insertText", {{"text", text}}, std::chrono::seconds(10)); }

void Cdp::open_channel() {
    eval(R"JS(new Promise((resolve, reject) => {
        if (!(window.qt && qt.webChannelTransport)) { reject(new Error("no channel")); return; }
        new QWebChannel(qt.webChannelTransport, (ch) => {
          const zbc = ch.objects.zbc;
          window.__zbc = zbc;
          window.__events = [];
          zbc.event.connect((name, payload) => window.__events.push([name, payload]));
          let next = 100000;
          window.__call = (name, args) => new Promise((res) => {
            const id = ++next;
            const on = (cid, ok, payload) => {
              if (cid !== id) return;
              zbc.answer.disconnect(on);
              res({ ok, payload });
            };
            zbc.answer.connect(on);
            zbc.call(id, name, args);
          });
          resolve(true);
        });
      }))JS");
}

Json Cdp::call(const std::string& name, const std::string& args_json) {
    return eval("__call(" + Json(name).dump() + ", " + Json(args_json).dump() + ")");
}

std::optional<Json> instance_call(const fs::path& home, const std::string& command, const Json& args,
                                  std::chrono::milliseconds limit) {
    std::optional<fs::path> socket;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(home / "run", ec))
        if (e.path().extension() == ".sock") socket = e.path();
    if (!socket) return std::nullopt;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, socket->c_str(), sizeof a.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return std::nullopt;
    }
    std::string line = Json{{"id", 1}, {"command", command}, {"args", args}}.dump() + "\n";
    [[maybe_unused]] auto w = ::write(fd, line.data(), line.size());
    std::string buf;
    auto end = std::chrono::steady_clock::now() + limit;
    std::optional<Json> answer;
    while (!answer) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        char b[4096];
        ssize_t n = ::read(fd, b, sizeof b);
        if (n <= 0) break;
        buf.append(b, static_cast<std::size_t>(n));
        std::size_t nl;
        while ((nl = buf.find('\n')) != std::string::npos) {
            Json j = Json::parse(buf.substr(0, nl), nullptr, false);
            buf.erase(0, nl + 1);
            if (j.is_object() && j.contains("id")) answer = j;
        }
    }
    ::close(fd);
    return answer;
}

fs::path write_standin(const fs::path& folder, const fs::path& pids) {
    fs::path p = folder / "frpc";
    write_file(p, "#!/bin/sh\necho $$ >> '" + pids.string() + "'\necho 'start visitor success'\nexec sleep 600\n");
    ::chmod(p.c_str(), 0755);
    return p;
}

void seed_scripted(const fs::path& home, const std::vector<std::pair<std::string, std::string>>& scripts) {
    fs::path data = data_in(home);
    Json list = Json::array();
    int n = 0;
    for (const auto& [customer, script] : scripts) {
        std::string id = "c0ffee00000" + std::to_string(++n);
        list.push_back({{"id", id},
                        {"kind", {{"type", "database"}, {"port", free_port()}, {"db", "postgres"}}},
                        {"customerName", customer},
                        {"pcName", "PC"},
                        {"server", "s"},
                        {"createdAt", "2026-01-02T03:04:05Z"}});
        write_file(data / ("frpc-" + id + ".toml"), script + "\n");
    }
    write_file(data / "connections.json", list.dump(2));
}

void seed_clients(const fs::path& home, int count) {
    fs::path data = home / "data" / "com.zelk.bridge-connect";
    fs::create_directories(data);
    Json list = Json::array();
    for (int i = 0; i < count; ++i) {
        std::string id = "c0ffee00000" + std::to_string(i + 1);
        list.push_back(Json::parse(R"({"id": ")" + id + R"(", "kind": {"type": "database", "port": )" +
                                   std::to_string(free_port()) +
                                   R"(, "db": "mysql"}, "customerName": "Acme", "pcName": "PC", "server": "s", "createdAt": "2026-01-02T03:04:05Z"})"));
        write_file(data / ("frpc-" + id + ".toml"), "# stand-in\n");
    }
    write_file(data / "connections.json", list.dump(2));
}

std::vector<int> recorded_pids(const fs::path& pids) {
    std::vector<int> out;
    std::string text = read_file(pids);
    std::size_t pos = 0;
    while (pos < text.size()) {
        auto nl = text.find('\n', pos);
        std::string l = text.substr(pos, nl - pos);
        if (!l.empty()) out.push_back(std::stoi(l));
        if (nl == std::string::npos) break;
        pos = nl + 1;
    }
    return out;
}

fs::path artifacts() { return program().parent_path().parent_path() / "artifacts" / "gui"; }

// ---- X ----

std::vector<std::string> visible_windows(const Display& d, const std::string& classname) {
    std::string out = d.run("xdotool search --onlyvisible --classname '^" + classname + "$'");
    std::vector<std::string> ids;
    std::size_t pos = 0;
    while (pos < out.size()) {
        auto nl = out.find('\n', pos);
        std::string id = out.substr(pos, nl - pos);
        if (!id.empty()) ids.push_back(id);
        if (nl == std::string::npos) break;
        pos = nl + 1;
    }
    return ids;
}

std::string kept_preference(const Program& app, const std::string& key) {
    // Written whole by a rename, so a read sees the old file or the new one.
    const fs::path file = app.data() / "page-preferences.json";
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) return {};
    Json j = Json::parse(read_file(file), nullptr, false);
    return j.is_object() && j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : "";
}

bool all_ended(const std::vector<int>& pids, std::chrono::milliseconds limit) {
    return wait_for([&] { return std::ranges::none_of(pids, alive); }, limit);
}

std::string shown_window(const Display& d, const std::string& classname) {
    std::string w;
    wait_for([&] {
        auto shown = visible_windows(d, classname);
        if (!shown.empty()) w = shown.front();
        return !w.empty();
    });
    return w;
}

bool close_with_window_manager(const Display& d, const std::string& w) {
    if (!wait_for([&] { return d.run("xprop -id " + w + " _NET_FRAME_EXTENTS").find(" = ") != std::string::npos; }))
        return false;
    // The window manager's own close request (_NET_CLOSE_WINDOW, as a title bar's close button or a
    // task bar sends): a key press would depend on which window has the focus when it arrives.
    d.run("wmctrl -i -c " + w);
    return true;
}

std::optional<std::string> embedded_icon(const Display& d) {
    // The tray host's panel; a window manager may add windows of the same name around it.
    std::string panels = d.run("xdotool search --name '^panel$'");
    std::size_t pos = 0;
    while (pos < panels.size()) {
        auto nl = panels.find('\n', pos);
        std::string panel = panels.substr(pos, nl - pos);
        pos = nl == std::string::npos ? panels.size() : nl + 1;
        if (panel.empty()) continue;
        std::string tree = d.run("xwininfo -tree -id " + panel);
        auto at = tree.find("(\"zelk-bridge-connect\" \"zelk-bridge-connect\")");
        if (at == std::string::npos) continue;
        auto start = tree.rfind("0x", at);
        if (start == std::string::npos) continue;
        return tree.substr(start, tree.find(' ', start) - start);
    }
    return std::nullopt;
}

void click(const Display& d, const std::string& window, int button) {
    d.run("xdotool mousemove --sync --window " + window + " 8 8 click " + std::to_string(button));
}

}  // namespace zbc::test
