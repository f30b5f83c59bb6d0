// Footprint and start times of the desktop program on an Xvfb display of its own, with a tray host
// and a window manager as the desktop tests have. Each run, with 10 stored connections:
//   - PSS of the process tree (instance, window process, web engine helpers; stand-in tunnels left
//     out) after a --hidden start, with the window shown and its page loaded, and after the window was
//     closed and its web view released;
//   - a second launch (show) to the page loaded, from a hidden start and again after the release;
//   - a fresh launch to the window mapped, to its first frame in the page's colours and to the page
//     loaded; the same for a show after the release.
// desktop-bench [--runs N] [--json PATH]   (or ZBC_BENCH_DESKTOP_RUNS). Prints figures; never fails on them.
#include <algorithm>
#include <future>
#include <optional>
#include <cstdio>
#include <signal.h>

#include "bench_util.hpp"
#include "support/desktop.hpp"
#include "x_screen.hpp"

using namespace zbc::test;
using namespace std::chrono;

namespace {

// The tree below the instance without the stand-in tunnels (a shell script that ends in `sleep`).
zbc::bench::TreeMemory tree_memory(int root, const fs::path& standin) {
    zbc::bench::TreeMemory m;
    for (int p : process_tree(root)) {
        std::string cmd = command_line(p);
        if (cmd.find(standin.string()) != std::string::npos || cmd.rfind("sleep ", 0) == 0) continue;
        m += zbc::bench::process_memory(p);
    }
    return m;
}

// The engine's helpers go on starting and growing for a while after a load: read the tree until it
// has held within 1 MB for a second (or 15 s have passed).
zbc::bench::TreeMemory settled_memory(int root, const fs::path& standin) {
    auto end = steady_clock::now() + seconds(15);
    std::vector<zbc::bench::TreeMemory> seen{tree_memory(root, standin)};
    while (steady_clock::now() < end) {
        std::this_thread::sleep_for(milliseconds(250));
        seen.push_back(tree_memory(root, standin));
        if (seen.size() < 5) continue;
        double lo = seen.back().private_mb, hi = lo;
        for (auto it = seen.end() - 5; it != seen.end(); ++it) {
            lo = std::min(lo, it->private_mb);
            hi = std::max(hi, it->private_mb);
        }
        if (hi - lo < 1.0) break;
    }
    if (std::getenv("ZBC_BENCH_VERBOSE") != nullptr) {
        for (int p : process_tree(root)) {
            auto m = zbc::bench::process_memory(p);
            std::fprintf(stderr, "  %6d  PSS %7.1f MB  private dirty %7.1f MB  %.100s\n", p, m.pss_mb, m.private_mb,
                         command_line(p).c_str());
        }
    }
    return seen.back();
}

double ms_since(steady_clock::time_point t) { return duration<double, std::milli>(steady_clock::now() - t).count(); }

bool page_loaded(unsigned short port, milliseconds limit = seconds(60)) {
    try {
        Cdp page(port, limit);
        return page.wait_loaded(limit);
    } catch (const std::exception&) {
        return false;
    }
}

// The page's background (--surface of the light theme, which the display's system theme gives).
constexpr std::uint32_t surface = 0xf6f8fb;

struct Shown {
    std::optional<double> mapped, painted, loaded;
};

// From `start`: the window viewable, then its left margin below the header in the page's background
// colour (the first frame a user sees in the page's colours, whoever paints it), and the page loaded
// (watched on its own thread, as it may come first).
Shown watch_show(XScreen& x, unsigned short port, steady_clock::time_point start) {
    Shown s;
    auto loaded = std::async(std::launch::async, [&] {
        std::optional<double> t;
        if (page_loaded(port)) t = ms_since(start);
        return t;
    });
    auto end = start + seconds(30);
    std::optional<std::uint32_t> w;
    while (!w && steady_clock::now() < end) {
        w = x.viewable("zelk-bridge-connect-window");
        if (!w) std::this_thread::sleep_for(milliseconds(2));
    }
    if (w) {
        s.mapped = ms_since(start);
        while (steady_clock::now() < end) {
            auto a = x.area(*w);
            if (a) {
                Image i = x.grab({a->x, a->y + 70, 16, a->height - 80});
                if (std::getenv("ZBC_BENCH_VERBOSE") != nullptr && i.width > 0)
                    std::fprintf(stderr, "  %.1f ms: margin %06x, %.2f surface\n", ms_since(start), i.at(8, 10),
                                 i.share(surface, {2, 0, 12, i.height}));
                if (i.width > 0 && i.share(surface, {2, 0, 12, i.height}) > 0.95) {
                    s.painted = ms_since(start);
                    break;
                }
            }
            std::this_thread::sleep_for(milliseconds(2));
        }
    }
    s.loaded = loaded.get();
    return s;
}

void add(std::vector<double>& to, const std::optional<double>& v) {
    if (v) to.push_back(*v);
}

}  // namespace

int main(int argc, char** argv) {
    int runs = std::max(1, zbc::bench::setting(argc, argv, "--runs", "ZBC_BENCH_DESKTOP_RUNS", 5));
    Display display;
    TempDir logs;
    TrayHost tray(display, logs / "trayer.log");
    WindowManager wm(display, logs / "openbox.log");
    XScreen x(display.name());

    // Nothing leaves this machine: the service and the update feed are a loopback port nothing listens on.
    const std::string closed = "http://127.0.0.1:" + std::to_string(free_port());
    auto env = [&](const fs::path& standin) {
        return std::map<std::string, std::string>{{"BRIDGE_CONNECT_FRPC", standin.string()}, {"BRIDGE_URL", closed}};
    };
    const Json door{{"timings", {{"windowRelease", 1000}}}, {"updateFeed", closed + "/latest.json"}};

    std::vector<zbc::bench::TreeMemory> hidden, shown, released;
    std::vector<double> show_to_page, to_window, to_painted, to_page, click_window, click_painted, click_page;
    for (int run = 0; run < runs; ++run) {
        TempDir home;
        seed_clients(home.path(), 10);
        fs::path standin = write_standin(home.path(), home / "pids");
        {
            auto e = env(standin);
            e["ZBC_TEST_DOOR"] = door.dump();
            Program app(display, {.args = {"--hidden"}, .env = e, .home = home.path(), .timings = {}});
            eventually([&] { return instance_call(home.path(), "list_connections").has_value(); }, seconds(30));
            eventually([&] { return recorded_pids(home / "pids").size() >= 10; }, seconds(30));
            eventually([&] { return embedded_icon(display).has_value(); }, seconds(30));
            hidden.push_back(settled_memory(app.pid(), standin));

            auto show = steady_clock::now();
            app.launch({}, "show.log")->wait_exit();
            if (!page_loaded(app.debug_port())) {
                std::fprintf(stderr, "run %d: the page did not load\n", run);
                continue;
            }
            show_to_page.push_back(ms_since(show));
            shown.push_back(settled_memory(app.pid(), standin));

            std::string w = visible_windows(display, "zelk-bridge-connect-window").front();
            display.run("xdotool windowactivate --sync " + w + " key --clearmodifiers alt+F4");
            if (!eventually([&] { return !window_process(app.pid()); }, seconds(30))) {
                std::fprintf(stderr, "run %d: the window process stayed after the close\n", run);
                continue;
            }
            released.push_back(settled_memory(app.pid(), standin));

            // A show after the release starts the window process anew, as a tray click does (a second
            // launch asks for it over the instance's socket).
            auto reshow = steady_clock::now();
            auto second = app.launch({}, "reshow.log");
            Shown c = watch_show(x, app.debug_port(), reshow);
            second->wait_exit();
            add(click_window, c.mapped);
            add(click_painted, c.painted);
            add(click_page, c.loaded);
            app.child().kill(SIGTERM);
            app.child().wait_exit();
        }
        {
            auto start = steady_clock::now();
            auto e = env(standin);
            e["ZBC_TEST_DOOR"] = door.dump();
            Program app(display, {.args = {}, .env = e, .home = home.path(), .timings = {}});
            Shown l = watch_show(x, app.debug_port(), start);
            add(to_window, l.mapped);
            add(to_painted, l.painted);
            add(to_page, l.loaded);
            app.child().kill(SIGTERM);
            app.child().wait_exit();
        }
        std::fprintf(stderr, "desktop-bench: run %d of %d done\n", run + 1, runs);
    }
    zbc::bench::Rows rows;
    for (const auto& [who, m] : {std::pair{"desktop --hidden, 10 connections", &hidden},
                                 std::pair{"desktop, window shown and page loaded", &shown},
                                 std::pair{"desktop, window closed and web view released", &released}}) {
        std::vector<double> pss, priv;
        for (const auto& one : *m) {
            pss.push_back(one.pss_mb);
            priv.push_back(one.private_mb);
        }
        rows.samples(zbc::bench::pss_section, who, "MB", pss);
        rows.samples(zbc::bench::private_section, who, "MB", priv);
    }
    const std::string start = "desktop start (Xvfb, tray host)";
    rows.samples(start, "launch to window mapped (goal 300 ms)", "ms", to_window);
    rows.samples(start, "launch to window painted in the page's colours", "ms", to_painted);
    rows.samples(start, "launch to page loaded (goal 700 ms)", "ms", to_page);
    rows.samples(start, "show from a --hidden start to page loaded", "ms", show_to_page);
    rows.samples(start, "show after the release to window mapped", "ms", click_window);
    rows.samples(start, "show after the release to window painted (goal 300 ms)", "ms", click_painted);
    rows.samples(start, "show after the release to page loaded", "ms", click_page);
    rows.finish("desktop", argc, argv);
    return 0;
}
