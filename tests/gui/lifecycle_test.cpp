// The tray instance's life on a display of its own: tray clicks, quitting, signals, the window that
// hides, is released and comes back, hidden starts, second launches and a missing tray host.
#include <gtest/gtest.h>

#include <algorithm>
#include <signal.h>

#include "support/desktop.hpp"

namespace zbc::test {
namespace {

using namespace std::chrono_literals;

class Lifecycle : public ::testing::Test {
protected:
    Display display;
    TempDir logs;

    // Three client connections whose tunnels run the stand-in; gives false when this build's tunnel
    // supervisor starts no tunnel process at all.
    bool tunnels_up(const Program& app, const fs::path& pids) {
        bool listed = wait_for([&] {
            auto a = instance_call(app.home(), "list_connections");
            return a && (*a)["ok"] == true;
        });
        if (!listed) return false;
        if (wait_for([&] { return recorded_pids(pids).size() >= 3; })) return true;
        auto a = instance_call(app.home(), "list_connections");
        for (const auto& c : (*a)["result"])
            if (c["status"].is_object() && c["status"]["message"] == "Tunnels are not available in this build.")
                return false;
        ADD_FAILURE() << "the tunnels did not start: " << a->dump();
        return false;
    }

    Program::Options with_tunnels(const fs::path& home, const fs::path& pids, std::vector<std::string> args = {}) {
        seed_clients(home, 3);
        return Program::Options{.args = std::move(args),
                                .env = {{"BRIDGE_CONNECT_FRPC", write_standin(home, pids).string()}},
                                .home = home};
    }

    // The tray icon, once embedded; "" (and a failure) when it never comes.
    static std::string icon(const Display& d) {
        std::optional<std::string> id;
        if (!wait_for([&] { return (id = embedded_icon(d)).has_value(); })) ADD_FAILURE() << "no tray icon";
        return id.value_or("");
    }
    static bool window_visible(const Display& d) { return !visible_windows(d, "zelk-bridge-connect-window").empty(); }
    // The tray's menu: a shown window of the program at the top of the display, where the icon is
    // inside the tray host's (finding the icon through the host's window tree can miss it a moment).
    static bool menu_visible(const Display& d) {
        for (const auto& w : visible_windows(d, "zelk-bridge-connect")) {
            const std::string tree = d.run("xwininfo -children -id " + w);
            const auto parent = tree.find("Parent window id:");
            if (parent != std::string::npos &&
                tree.substr(parent, tree.find('\n', parent) - parent).find("(the root window)") != std::string::npos)
                return true;
        }
        return false;
    }
};

TEST_F(Lifecycle, LeftClickShowsRightClickMenusQuitStopsEveryTunnel) {
    TrayHost tray(display, logs / "trayer.log");
    TempDir home;
    fs::path pids = home / "pids";
    Program app(display, with_tunnels(home.path(), pids, {"--hidden"}));
    ASSERT_TRUE(wait_for([&] { return embedded_icon(display).has_value(); }));
    bool tunnels = tunnels_up(app, pids);
    EXPECT_FALSE(window_process(app.pid())) << "a hidden start starts no window process";

    click(display, icon(display), 3);
    ASSERT_TRUE(wait_for([&] { return menu_visible(display); }));
    display.screenshot(artifacts() / "tray-menu.png");
    EXPECT_FALSE(window_process(app.pid())) << "a right click opens the menu, no window";
    display.run("xdotool key Escape");
    ASSERT_TRUE(wait_for([&] { return !menu_visible(display); }));

    // The window comes at the release of the left button.
    display.run("xdotool mousemove --sync --window " + icon(display) + " 8 8 mousedown 1");
    std::this_thread::sleep_for(500ms);  // an absence can only be seen over a while
    EXPECT_FALSE(window_process(app.pid())) << "a press alone shows nothing";
    display.run("xdotool mouseup 1");
    EXPECT_TRUE(wait_for([&] { return window_visible(display); }));
    EXPECT_FALSE(menu_visible(display)) << "a left click shows the window, no menu";
    auto window = window_process(app.pid());
    ASSERT_TRUE(window);

    // Quit from the menu: the last item.
    click(display, icon(display), 3);
    ASSERT_TRUE(wait_for([&] { return menu_visible(display); }));
    display.run("xdotool key Up Return");
    EXPECT_EQ(app.child().wait_exit(), 0) << app.log();
    EXPECT_FALSE(alive(*window));
    for (int p : recorded_pids(pids)) EXPECT_FALSE(alive(p)) << "stand-in tunnel " << p << " outlived Quit";
    if (!tunnels) GTEST_SKIP() << "this build's tunnel supervisor starts no tunnel; Quit was checked without tunnels";
    EXPECT_EQ(recorded_pids(pids).size(), 3u);
}

// Quit while tunnels wait to start starts none of them. The test build holds every start after the
// first two, as a spawner still busy would, so the rest are queued when Quit comes.
TEST_F(Lifecycle, QuitStartsNoTunnelStillQueued) {
    TrayHost tray(display, logs / "trayer.log");
    TempDir home;
    fs::path pids = home / "pids";
    seed_clients(home.path(), 9);
    Program app(display, Program::Options{.args = {"--hidden"},
                                          .env = {{"BRIDGE_CONNECT_FRPC", write_standin(home.path(), pids).string()},
                                                  {"ZBC_TEST_DOOR", Json{{"fault", {{"holdTunnelStartsAfter", 2}}}}.dump()}},
                                          .home = home.path()});
    ASSERT_TRUE(wait_for([&] { return recorded_pids(pids).size() == 2; })) << app.log();
    click(display, icon(display), 3);
    ASSERT_TRUE(wait_for([&] { return menu_visible(display); }));
    display.run("xdotool key Up Return");
    EXPECT_EQ(app.child().wait_exit(), 0) << app.log();
    EXPECT_EQ(recorded_pids(pids).size(), 2u);
}

TEST_F(Lifecycle, EverySignalOfALogoutTakesTheQuitPath) {
    TrayHost tray(display, logs / "trayer.log");
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        TempDir home;
        fs::path pids = home / "pids";
        Program app(display, with_tunnels(home.path(), pids, {"--hidden"}));
        bool tunnels = tunnels_up(app, pids);
        ASSERT_TRUE(instance_call(app.home(), "list_connections"));
        app.child().kill(sig);
        EXPECT_EQ(app.child().wait_exit(), 0) << strsignal(sig) << "\n" << app.log();
        for (int p : recorded_pids(pids)) EXPECT_FALSE(alive(p)) << strsignal(sig) << ": stand-in " << p;
        if (!tunnels) std::cout << "note: no tunnel process in this build\n";
    }
}

TEST_F(Lifecycle, CloseHidesReleaseFreesAndTheNextShowWorks) {
    TrayHost tray(display, logs / "trayer.log");
    WindowManager wm(display, logs / "openbox.log");
    TempDir home;
    fs::path pids = home / "pids";
    Program::Options options = with_tunnels(home.path(), pids);
    {
        Program::Options first = options;
        first.timings = {{"windowRelease", 1500}};
        Program app(display, first);
        bool tunnels = tunnels_up(app, pids);
        std::optional<int> window;
        ASSERT_TRUE(wait_for([&] { return (window = window_process(app.pid())).has_value(); }));
        {
            Cdp page(app.debug_port());
            ASSERT_TRUE(page.wait_loaded());
            page.eval("document.querySelector('.theme-btn[title=\"Dark theme\"]').click(), true");
            EXPECT_EQ(page.eval("document.documentElement.getAttribute('data-theme')"), "dark");
        }
        EXPECT_TRUE(wait_for([&] { return kept_preference(app, "zelk-bridge-theme") == "dark"; }));
        const std::string w = shown_window(display, "zelk-bridge-connect-window");
        ASSERT_FALSE(w.empty());
        ASSERT_TRUE(close_with_window_manager(display, w));
        EXPECT_TRUE(wait_for([&] { return !window_visible(display); }));
        EXPECT_TRUE(app.child().running()) << "closing never ends the application";
        EXPECT_TRUE(embedded_icon(display)) << "the tray icon stays";

        // Hidden for the release delay: the window process and its web engine helpers are gone.
        std::vector<int> tree = process_tree(*window);
        EXPECT_GT(tree.size(), 1u) << "the web engine runs helper processes";
        EXPECT_TRUE(all_ended(tree));
        EXPECT_TRUE(app.child().running());

        // A second launch shows it again, with a working page and its storage.
        auto second = app.launch({"--some", "argument"}, "second.log");
        EXPECT_EQ(second->wait_exit(), 0);
        ASSERT_TRUE(wait_for([&] { return (window = window_process(app.pid())).has_value(); }));
        {
            Cdp page(app.debug_port());
            EXPECT_TRUE(page.wait_loaded());
            EXPECT_TRUE(page.until("document.documentElement.getAttribute('data-theme')", "dark"));
            page.open_channel();
            EXPECT_EQ(page.call("list_connections")["ok"], true);
        }

        // A crashed window process leaves the instance and its tunnels running; the next show starts it again.
        ::kill(*window, SIGKILL);
        EXPECT_TRUE(wait_for([&] { return !window_process(app.pid()); }));
        EXPECT_TRUE(app.child().running());
        if (tunnels) {
            EXPECT_EQ(recorded_pids(pids).size(), 3u);
            for (int p : recorded_pids(pids)) EXPECT_TRUE(alive(p)) << "stand-in tunnel " << p;
        }
        click(display, icon(display), 1);
        ASSERT_TRUE(wait_for([&] { return window_process(app.pid()).has_value(); }));
        Cdp page(app.debug_port());
        ASSERT_TRUE(page.wait_loaded());
        page.open_channel();
        EXPECT_EQ(page.call("default_port")["ok"], true);

        app.child().kill(SIGTERM);
        EXPECT_EQ(app.child().wait_exit(), 0);
    }
    // Local storage survives a restart.
    Program again(display, options);
    Cdp page(again.debug_port());
    EXPECT_TRUE(page.wait_loaded());
    EXPECT_TRUE(page.until("document.documentElement.getAttribute('data-theme')", "dark"));
}

// A signal to the window process ends it the way a quit does (an orderly end, in which the web engine
// writes the page's local storage out); only SIGKILL ends it by the signal.
TEST_F(Lifecycle, SignalsToTheWindowProcessEndItInOrder) {
    TrayHost tray(display, logs / "trayer.log");
    Program app(display, {});
    const std::string by_signal = "window: the window process was ended by a signal";
    for (int sig : {SIGTERM, SIGHUP, SIGKILL}) {
        SCOPED_TRACE(sig);
        if (sig != SIGTERM) click(display, icon(display), 1);
        std::optional<int> window;
        ASSERT_TRUE(wait_for([&] { return (window = window_process(app.pid())).has_value(); }));
        {
            Cdp page(app.debug_port());
            ASSERT_TRUE(page.wait_loaded());
        }
        auto told = [&] {
            std::size_t n = 0;
            const std::string log = app.log();
            for (auto at = log.find(by_signal); at != std::string::npos; at = log.find(by_signal, at + 1)) ++n;
            return n;
        };
        const std::size_t before = told();
        ::kill(*window, sig);
        EXPECT_TRUE(wait_for([&] { return !window_process(app.pid()); }));
        EXPECT_TRUE(app.child().running());
        // The instance hears of the end at once; give its line a moment to reach the log.
        const bool ended_by_signal = wait_for([&] { return told() > before; },
                                              sig == SIGKILL ? desktop_wait : std::chrono::milliseconds(1000));
        EXPECT_EQ(ended_by_signal, sig == SIGKILL) << app.log();
    }
}

// A window process that no longer responds gets its time to write out and is then killed: an exit
// never hangs on it, and none of its web engine helpers stays behind.
TEST_F(Lifecycle, AHungWindowProcessNeverHoldsUpAnExit) {
    TrayHost tray(display, logs / "trayer.log");
    Program app(display, {.timings = {{"windowExit", 1000}}});
    std::optional<int> window;
    ASSERT_TRUE(wait_for([&] { return (window = window_process(app.pid())).has_value(); }));
    {
        Cdp page(app.debug_port());
        ASSERT_TRUE(page.wait_loaded());
    }
    std::vector<int> tree = process_tree(*window);
    ::kill(*window, SIGSTOP);
    auto start = std::chrono::steady_clock::now();
    app.child().kill(SIGTERM);
    EXPECT_EQ(app.child().wait_exit(), 0) << app.log();
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1000ms) << "the window process was given its time";
    EXPECT_NE(app.log().find("did not end within 1000 ms"), std::string::npos) << app.log();
    EXPECT_TRUE(all_ended(tree));
}

TEST_F(Lifecycle, OnlyTheExactHiddenArgumentStartsHidden) {
    TrayHost tray(display, logs / "trayer.log");
    struct Case {
        std::vector<std::string> args;
        bool hidden;
    } cases[] = {
        {{"--hidden"}, true},
        {{"--other", "x", "--hidden"}, true},
        {{"--hidden=1"}, false},
        {{"--HIDDEN"}, false},
        {{}, false},
    };
    for (const auto& c : cases) {
        TempDir home;
        fs::path pids = home / "pids";
        Program app(display, with_tunnels(home.path(), pids, c.args));
        std::string name = c.args.empty() ? "(none)" : c.args.back();
        if (c.hidden) {
            bool tunnels = tunnels_up(app, pids);
            ASSERT_TRUE(wait_for([&] { return embedded_icon(display).has_value(); })) << name;
            EXPECT_FALSE(window_process(app.pid())) << name;
            EXPECT_FALSE(window_visible(display)) << name;
            if (tunnels) EXPECT_EQ(recorded_pids(pids).size(), 3u) << name;
        } else {
            EXPECT_TRUE(wait_for([&] { return window_visible(display); })) << name;
        }
        app.child().kill(SIGTERM);
        EXPECT_EQ(app.child().wait_exit(), 0) << name;
        EXPECT_TRUE(wait_for([&] { return !window_visible(display); })) << name;
    }
}

TEST_F(Lifecycle, NoTrayHostIsNoFailure) {
    auto start = std::chrono::steady_clock::now();
    Program app(display, {.args = {"--hidden"}, .timings = {{"trayGrace", 1500}}});
    // Still trayless after the grace period, a hidden start shows its window: nothing else could reach it.
    ASSERT_TRUE(wait_for([&] { return window_visible(display); })) << app.log();
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1500ms);
    EXPECT_TRUE(app.child().running());
    // A tray host that starts later gets the icon.
    TrayHost tray(display, logs / "trayer.log");
    EXPECT_TRUE(wait_for([&] { return embedded_icon(display).has_value(); }));
}

TEST_F(Lifecycle, SecondLaunchesShowTheFirstAndAKilledFirstBlocksNothing) {
    TrayHost tray(display, logs / "trayer.log");
    TempDir home;
    fs::path pids = home / "pids";
    auto first = std::make_unique<Program>(display, with_tunnels(home.path(), pids, {"--hidden"}));
    bool tunnels = tunnels_up(*first, pids);
    auto second = first->launch({"--hidden", "list-of", "words"}, "second.log");
    EXPECT_EQ(second->wait_exit(), 0);
    EXPECT_TRUE(wait_for([&] { return window_visible(display); })) << "the first instance shows its window";
    if (tunnels) EXPECT_EQ(recorded_pids(pids).size(), 3u) << "no second tunnel";

    // After kill -9 of the first, the next launch starts.
    int first_pid = first->pid();
    first->child().kill(SIGKILL);
    first->child().wait_exit();
    EXPECT_TRUE(wait_for([&] { return !window_process(first_pid) && !window_visible(display); }))
        << "the window process dies with its instance";
    auto next = first->launch({"--hidden"}, "next.log");
    EXPECT_TRUE(wait_for([&] {
        auto a = instance_call(home.path(), "list_connections");
        return a && (*a)["ok"] == true;
    }));
    EXPECT_TRUE(next->running());
    next->kill(SIGTERM);
    EXPECT_EQ(next->wait_exit(), 0);
    std::this_thread::sleep_for(0ms);

    // Two launches at once leave one.
    auto a = first->launch({"--hidden"}, "a.log");
    auto b = first->launch({"--hidden"}, "b.log");
    EXPECT_TRUE(wait_for([&] { return !a->running() || !b->running(); }));
    bool a_left = a->running();
    Child& left = a_left ? *a : *b;
    Child& gone = a_left ? *b : *a;
    EXPECT_EQ(gone.wait_exit(), 0) << read_file(home / (a_left ? "b.log" : "a.log"));
    EXPECT_TRUE(left.running());
    auto running_tunnels = [&] {
        std::size_t n = 0;
        for (int p : recorded_pids(pids)) n += alive(p) ? 1 : 0;
        return n;
    };
    if (tunnels) {
        EXPECT_TRUE(wait_for([&] { return running_tunnels() == 3; })) << "the one left starts its tunnels";
        EXPECT_EQ(running_tunnels(), 3u) << "and the other none";
    }
    left.kill(SIGTERM);
    EXPECT_EQ(left.wait_exit(), 0);
}

// A launch while the instance quits is not told a window was shown by an instance about to go: it
// waits for the quit to end and becomes the next instance.
TEST_F(Lifecycle, ALaunchDuringAQuitBecomesTheNextInstance) {
    TrayHost tray(display, logs / "trayer.log");
    TempDir home;
    fs::path pids = home / "pids";
    Program::Options options = with_tunnels(home.path(), pids, {"--hidden"});
    // A slow quit, and a launch that waits long enough for it.
    options.timings = {{"stopPause", 4000}, {"instanceAnswer", 30000}};
    Program first(display, options);
    ASSERT_TRUE(tunnels_up(first, pids)) << "the slow quit needs running tunnels";
    std::optional<fs::path> socket;
    for (const auto& e : fs::directory_iterator(home / "run"))
        if (e.path().extension() == ".sock") socket = e.path();
    ASSERT_TRUE(socket);

    first.child().kill(SIGTERM);
    // Its tunnels are ended at once; then the quit waits.
    ASSERT_TRUE(wait_for([&] { return std::ranges::none_of(recorded_pids(pids), alive); }));
    EXPECT_TRUE(first.child().running()) << "the instance is still quitting";
    EXPECT_FALSE(fs::exists(*socket)) << "quitting stops serving the socket first";
    auto next = first.launch({"--hidden"}, "next.log");
    EXPECT_EQ(first.child().wait_exit(), 0) << first.log();
    EXPECT_TRUE(wait_for([&] {
        auto a = instance_call(home.path(), "list_connections");
        return a && (*a)["ok"] == true;
    })) << read_file(home / "next.log");
    EXPECT_TRUE(next->running()) << read_file(home / "next.log");
    next->kill(SIGTERM);
    EXPECT_EQ(next->wait_exit(), 0);
}

// As root with the web engine's sandbox on, the window cannot open: the program says why instead of
// starting a window process that shows nothing.
TEST_F(Lifecycle, AsRootWithTheSandboxOnTheWindowSaysWhyItCannotOpen) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    Program app(display, {.env = {{"QTWEBENGINE_DISABLE_SANDBOX", ""}}});
    ASSERT_TRUE(wait_for([&] {
        return app.log().find("window: The window cannot open: Zelk Bridge Connect runs as root") != std::string::npos;
    })) << app.log();
    EXPECT_NE(app.log().find("or with QTWEBENGINE_DISABLE_SANDBOX=1 to open the window as root"), std::string::npos);
    EXPECT_FALSE(window_process(app.pid()));
}

TEST_F(Lifecycle, NoDisplayEndsWithTheErrorAndNoCoreDump) {
    for (std::string d : {"", ":4242"}) {
        TempDir home;
        auto env = isolated_env(home.path());
        if (d.empty()) env.erase("DISPLAY");
        else env["DISPLAY"] = d;
        Child app({program().string()}, env, home / "log");
        int status = app.wait_exit();
        std::string log = read_file(home / "log");
        EXPECT_EQ(status, 1) << log;
        EXPECT_NE(log.find("error while building Zelk Bridge Connect"), std::string::npos) << log;
        EXPECT_NE(log.find("--headless"), std::string::npos) << log;
        // Nothing is left running: the folder's lock is free for the next start.
        Headless after(Headless::Options{.home = home.path()});
        EXPECT_EQ(after.call("list_connections")["ok"], true);
    }
}

TEST_F(Lifecycle, AFailedStartUpEndsWithItsErrorAndLeavesNothingRunning) {
    TrayHost tray(display, logs / "trayer.log");
    TempDir home;
    auto env = isolated_env(home.path());
    env["DISPLAY"] = display.name();
    // The data folder cannot be created under a file.
    write_file(home / "blocker", "");
    env["XDG_DATA_HOME"] = (home / "blocker").string();
    Child app({program().string()}, env, home / "log");
    EXPECT_EQ(app.wait_exit(), 1);
    std::string log = read_file(home / "log");
    EXPECT_NE(log.find("error while building Zelk Bridge Connect: create "), std::string::npos) << log;
    EXPECT_TRUE(children_of(app.pid()).empty());
    EXPECT_FALSE(embedded_icon(display)) << "no tray icon is left behind";
}

TEST_F(Lifecycle, TheStartUpEntryNamesTheProgramInAFolderWithSpacesAndStartsHidden) {
    TrayHost tray(display, logs / "trayer.log");
    TempDir t;
    fs::path folder = t / "My Apps $HOME 100%";
    fs::create_directories(folder);
    fs::copy_file(program(), folder / "zelk-bridge-connect");
    fs::copy_file(program().parent_path() / "zelk-bridge-connect-window", folder / "zelk-bridge-connect-window");
    fs::copy_file(desktop_module(), folder / "desktop.so");  // a copy finds its desktop beside it
    fs::permissions(folder / "zelk-bridge-connect", fs::perms::owner_all);
    fs::permissions(folder / "zelk-bridge-connect-window", fs::perms::owner_all);
    TempDir home;
    auto env = isolated_env(home.path());
    env["DISPLAY"] = display.name();
    {
        // Switched on by the copy itself, so the entry names the copy.
        Child enable({(folder / "zelk-bridge-connect").string(), "--hidden"}, env, home / "enable.log");
        ASSERT_TRUE(wait_for([&] { return instance_call(home.path(), "list_connections").has_value(); }));
        EXPECT_EQ(instance_call(home.path(), "autostart_enable").value()["ok"], true);
        enable.kill(SIGTERM);
        enable.wait_exit();
    }
    std::string text = read_file(home / "config" / "autostart" / "com.zelk.bridge-connect.desktop");
    auto at = text.find("\nExec=");
    ASSERT_NE(at, std::string::npos) << text;
    std::string exec = text.substr(at + 6, text.find('\n', at + 6) - at - 6);
    // What a session's launcher does with the line: a shell reads the same double-quoted form, once
    // the string escapes and %% are undone (the path holds none of the characters where they differ).
    std::string unescaped;
    for (std::size_t i = 0; i < exec.size(); ++i) {
        if (exec[i] == '\\' && i + 1 < exec.size() && exec[i + 1] == '\\') ++i;
        if (exec[i] == '%' && i + 1 < exec.size() && exec[i + 1] == '%') ++i;
        unescaped += exec[i];
    }
    Child started({"/bin/sh", "-c", "exec " + unescaped}, env, home / "started.log");
    EXPECT_TRUE(wait_for([&] {
        auto a = instance_call(home.path(), "list_connections");
        return a && (*a)["ok"] == true;
    }));
    EXPECT_EQ(command_line(started.pid()), (folder / "zelk-bridge-connect").string() + " --hidden ");
    EXPECT_TRUE(wait_for([&] { return embedded_icon(display).has_value(); }));
    EXPECT_FALSE(window_process(started.pid()));
    started.kill(SIGTERM);
    EXPECT_EQ(started.wait_exit(), 0);
}

}  // namespace
}  // namespace zbc::test
