#pragma once
// Helpers for the desktop tests: an X display of their own (Xvfb), a tray host (trayer), a window
// manager (openbox) for close requests, the real program on that display, the page over the Chrome
// DevTools Protocol, and screenshots saved as artifacts.
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support.hpp"

namespace zbc::test {

// What a busy machine may take for an event of the desktop: a program started and answering, a window
// mapped, a tray icon embedded, a menu up, a page loaded, a process ended. Waits for such events use
// it, so only a real fault runs into it and a loaded machine never does.
inline constexpr std::chrono::milliseconds desktop_wait{60'000};

// Waits until `pred` holds or `limit` passes. The checks of the display start processes (xdotool,
// xwininfo), so they are spaced a little, not run back to back on a loaded machine.
template <class Pred>
bool wait_for(Pred pred, std::chrono::milliseconds limit = desktop_wait) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return pred();
}

// A child process with its output in a file.
class Child {
public:
    Child(std::vector<std::string> argv, const std::map<std::string, std::string>& env, const fs::path& log);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    [[nodiscard]] int pid() const { return pid_; }
    // The status (or -signal), or -1000 when still running after `limit`.
    int wait_exit(std::chrono::milliseconds limit = desktop_wait);
    [[nodiscard]] bool running();
    void kill(int sig) const;

private:
    int pid_ = -1;
    std::optional<int> status_;
};

// The environment of a test run: the current one with HOME and XDG folders of its own.
std::map<std::string, std::string> isolated_env(const fs::path& home);

class Display {
public:
    Display();
    ~Display();
    [[nodiscard]] const std::string& name() const { return name_; }
    // The screen as a PNG file.
    void screenshot(const fs::path& png) const;
    // The RGB bytes of window `w` as the screen shows it now; none when there is no such window.
    [[nodiscard]] std::string window_pixels(const std::string& w) const;
    // Runs a command on this display; gives its standard output.
    std::string run(const std::string& command) const;

private:
    TempDir dir_;
    std::string name_;
    std::optional<Child> xvfb_;
};

// A tray host in the bottom-right corner, where no window covers it.
class TrayHost {
public:
    explicit TrayHost(const Display& d, const fs::path& log);
    [[nodiscard]] int pid() const { return child_->pid(); }

private:
    std::optional<Child> child_;
};

// A session bus of the test's own (dbus-daemon on a socket in a temporary folder) with the desktop's
// side on it: a tray host and a notification server (tests/doubles/desktop_bus.cpp). A program given
// `address()` as DBUS_SESSION_BUS_ADDRESS shows its tray over D-Bus and sends its notices here.
class SessionBus {
public:
    SessionBus();
    [[nodiscard]] const std::string& address() const { return address_; }
    // What the tray host reads of the program's tray: "items", "service" and "menuPath" (the first
    // item's), "tooltip", "icon" {"width", "height", "argb"}, "menu" [{"label", "enabled", "type",
    // "visible", "id"}]; null when the host did not answer.
    [[nodiscard]] Json tray() const;
    // The notifications received so far, in order.
    [[nodiscard]] std::vector<Json> notices() const;
    // Clicks the tray menu's item with this label, as a tray host does; false when there is none.
    bool click_menu(const std::string& label) const;
    // Runs `command` with this bus as the session bus; gives its status.
    int run(const std::string& command) const;

private:
    TempDir dir_;
    std::string address_;
    std::optional<Child> daemon_;
    std::optional<Child> host_;
};

class WindowManager {
public:
    explicit WindowManager(const Display& d, const fs::path& log);

private:
    std::optional<Child> child_;
};

// The real program on a display, in its own HOME and XDG folders, with the web engine's debugging
// port on a free loopback port.
class Program {
public:
    struct Options {
        std::vector<std::string> args;
        std::map<std::string, std::string> env;  // added to (or, with empty value, removed from) the environment
        std::optional<fs::path> home;
        Json timings = Json::object();
        std::optional<fs::path> program = std::nullopt;  // default: the built program
    };
    Program(const Display& d, Options o);
    // Another launch with the same folders (a second instance, or the next run).
    [[nodiscard]] std::unique_ptr<Child> launch(const std::vector<std::string>& args, const std::string& log_name) const;

    [[nodiscard]] int pid() const { return child_->pid(); }
    Child& child() { return *child_; }
    [[nodiscard]] const fs::path& home() const { return home_; }
    [[nodiscard]] fs::path data() const { return home_ / "data" / "com.zelk.bridge-connect"; }
    [[nodiscard]] unsigned short debug_port() const { return port_; }
    [[nodiscard]] std::string log() const;
    [[nodiscard]] const std::map<std::string, std::string>& env() const { return env_; }

private:
    std::optional<TempDir> own_home_;
    fs::path home_;
    unsigned short port_;
    std::map<std::string, std::string> env_;
    std::optional<Child> child_;
};

// Processes whose parent is `pid`.
std::vector<int> children_of(int pid);
// `pid` and every process below it.
std::vector<int> process_tree(int pid);
std::string command_line(int pid);
// The window process started by the instance `pid`, if one runs.
std::optional<int> window_process(int instance_pid);
bool alive(int pid);
// Waits until none of `pids` is alive; false if one still is after `limit`.
bool all_ended(const std::vector<int>& pids, std::chrono::milliseconds limit = desktop_wait);

// One page over the Chrome DevTools Protocol.
class Cdp {
public:
    // Waits for a page of the origin zbc://app on the port and connects to it.
    explicit Cdp(unsigned short port, std::chrono::milliseconds limit = desktop_wait);
    ~Cdp();
    // Evaluates `expression` (awaiting a promise) and gives its value; an exception fails the test.
    Json eval(const std::string& expression, std::chrono::milliseconds limit = std::chrono::seconds(20));
    void screenshot(const fs::path& png);
    // The whole page, past the window's bottom edge, as a PNG.
    void screenshot_page(const fs::path& png);
    // Types text into the focused element as the keyboard would (input events, no key codes).
    void type(const std::string& text);
    // Waits until `expression` gives `expected`; evaluations that throw (a page still loading) count as not yet.
    bool until(const std::string& expression, const Json& expected, std::chrono::milliseconds limit = desktop_wait);
    // Waits until the page of zbc://app has loaded (the target is listed before its document is there).
    bool wait_loaded(std::chrono::milliseconds limit = desktop_wait);
    // Sets up the test's own channel to the `zbc` object and a call helper, __call(name, argsJson).
    void open_channel();
    // Calls a command through the channel: {"ok": bool, "payload": text}.
    Json call(const std::string& name, const std::string& args_json = "{}");
    // Collects console errors, uncaught exceptions and the engine's error entries (a refused content
    // policy among them), also those logged before this call.
    void watch_problems();
    // The problems seen so far (after a round trip, so none in flight is missed).
    std::vector<std::string> problems();

private:
    void note(const Json& event);
    std::vector<std::string> problems_;
    Json send(const std::string& method, const Json& params, std::chrono::milliseconds limit);
    void send_frame(const std::string& text);
    std::optional<std::string> read_message(std::chrono::milliseconds limit);

    int fd_ = -1;
    int next_id_ = 1;
    std::string buf_;
};

// A request to a running instance over its socket (as the window process does); the answer line.
std::optional<Json> instance_call(const fs::path& home, const std::string& command, const Json& args = Json::object(),
                                  std::chrono::milliseconds limit = std::chrono::seconds(10));

// A stand-in tunnel program that records its process id in `pids` and stays up.
fs::path write_standin(const fs::path& folder, const fs::path& pids);
// Client connections in the data folder under `home` whose tunnels, run by the stand-in tunnel program
// (frpc-standin), follow the scripts given by customer name: ids c0ffee000001, c0ffee000002, ...
void seed_scripted(const fs::path& home, const std::vector<std::pair<std::string, std::string>>& scripts);
// Script lines of a visitor that connects and of one that is cut off, as the tunnel program logs them.
inline const std::string up_line = "log I [visitor] start visitor success";
inline const std::string cut_line = "log W [visitor] remote database access for this pc is off";
// Three client connections in the data folder under `home`.
void seed_clients(const fs::path& home, int count);
std::vector<int> recorded_pids(const fs::path& pids);

// The folder the desktop tests save their screenshots in (build/artifacts/gui).
fs::path artifacts();

// X helpers on a display.
std::vector<std::string> visible_windows(const Display& d, const std::string& classname);
// Waits for a shown window of `classname` and gives the first; empty when none comes.
std::string shown_window(const Display& d, const std::string& classname);
// The tray icon's window, once the tray host has embedded it.
std::optional<std::string> embedded_icon(const Display& d);
// A preference of the page as the window process keeps it (its preference file in the data folder):
// the theme chosen ("zelk-bridge-theme"), whether start at login was offered ("autostart-asked").
// Empty when none is kept.
std::string kept_preference(const Program& app, const std::string& key);
// Asks the window manager to close window `w`, once it has taken the window (framed it):
// on a busy machine that can come well after the window is shown. False when it never framed it.
bool close_with_window_manager(const Display& d, const std::string& w);
void click(const Display& d, const std::string& window, int button);

}  // namespace zbc::test
