// Footprint and speed of the desktop program on an Xvfb display of its own:
//   - PSS of the process tree (instance, window process, web engine helpers; stand-in tunnels left out)
//     with the page loaded, after a close and the window's release, and after a --hidden start with
//     10 connections;
//   - time from launch to the window shown and to the page loaded, and from a show after release to
//     the page loaded.
// Medians of several runs. Usage: desktop_bench [runs]
#include <algorithm>
#include <cstdio>
#include <signal.h>

#include "support/desktop.hpp"

using namespace zbc::test;
using namespace std::chrono;

namespace {

// PSS in kB of one process, from smaps_rollup.
long pss_kb(int pid) {
    std::string text = read_file(fs::path("/proc") / std::to_string(pid) / "smaps_rollup");
    auto at = text.find("\nPss:");
    if (at == std::string::npos) return 0;
    return std::strtol(text.c_str() + at + 5, nullptr, 10);
}

long tree_pss_kb(int root, const fs::path& standin) {
    long sum = 0;
    for (int p : process_tree(root)) {
        std::string cmd = command_line(p);
        if (cmd.find(standin.string()) != std::string::npos || cmd.rfind("sleep ", 0) == 0) continue;
        sum += pss_kb(p);
    }
    return sum;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    if (v.empty()) return 0;
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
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

}  // namespace

int main(int argc, char** argv) {
    int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    Display display;
    TempDir logs;
    TrayHost tray(display, logs / "trayer.log");
    WindowManager wm(display, logs / "openbox.log");

    std::vector<double> pss_shown, pss_released, pss_hidden10, to_window, to_page, show_to_page;
    for (int run = 0; run < runs; ++run) {
        TempDir home;
        fs::path pids = home / "pids";
        fs::path standin = write_standin(home.path(), pids);
        {
            auto start = steady_clock::now();
            Program app(display, {.args = {},
                                  .env = {{"BRIDGE_CONNECT_FRPC", standin.string()}},
                                  .home = home.path(),
                                  .timings = {{"windowRelease", 1000}}});
            if (!eventually([&] { return !visible_windows(display, "zelk-bridge-connect-window").empty(); }, seconds(60))) {
                std::fprintf(stderr, "run %d: no window\n", run);
                continue;
            }
            to_window.push_back(ms_since(start));
            if (!page_loaded(app.debug_port())) continue;
            to_page.push_back(ms_since(start));
            std::this_thread::sleep_for(seconds(1));  // let the helpers settle before measuring
            pss_shown.push_back(tree_pss_kb(app.pid(), standin) / 1024.0);

            std::string w = visible_windows(display, "zelk-bridge-connect-window").front();
            display.run("xdotool windowactivate --sync " + w + " key --clearmodifiers alt+F4");
            eventually([&] { return !window_process(app.pid()); }, seconds(30));
            std::this_thread::sleep_for(milliseconds(500));
            pss_released.push_back(tree_pss_kb(app.pid(), standin) / 1024.0);

            auto show = steady_clock::now();
            auto second = app.launch({}, "second.log");
            second->wait_exit();
            if (page_loaded(app.debug_port())) show_to_page.push_back(ms_since(show));
            app.child().kill(SIGTERM);
            app.child().wait_exit();
        }
        {
            TempDir home10;
            seed_clients(home10.path(), 10);
            fs::path standin10 = write_standin(home10.path(), home10 / "pids");
            Program app(display, {.args = {"--hidden"},
                                  .env = {{"BRIDGE_CONNECT_FRPC", standin10.string()}},
                                  .home = home10.path()});
            eventually([&] { return instance_call(home10.path(), "list_connections").has_value(); }, seconds(30));
            std::this_thread::sleep_for(seconds(2));
            pss_hidden10.push_back(tree_pss_kb(app.pid(), standin10) / 1024.0);
            app.child().kill(SIGTERM);
            app.child().wait_exit();
        }
        std::fprintf(stderr, "run %d of %d done\n", run + 1, runs);
    }
    std::printf("desktop bench: medians of %d runs\n", runs);
    std::printf("  PSS, page loaded (instance + window process + web engine)   %8.1f MB\n", median(pss_shown));
    std::printf("  PSS, after close and release                                 %8.1f MB\n", median(pss_released));
    std::printf("  PSS, --hidden start with 10 connections (aim: <= 30 MB)      %8.1f MB\n", median(pss_hidden10));
    std::printf("  launch to window shown                                       %8.0f ms\n", median(to_window));
    std::printf("  launch to page loaded                                        %8.0f ms\n", median(to_page));
    std::printf("  show after release to page loaded                            %8.0f ms\n", median(show_to_page));
    return 0;
}
