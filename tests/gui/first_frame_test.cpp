// The window's first frame on a display of its own: shown again after its release, it is in the
// colours the page last showed, from the moment the window maps until the page has loaded.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <signal.h>

#include "support/desktop.hpp"
#include "x_screen.hpp"

namespace zbc::test {
namespace {

using namespace std::chrono_literals;

// --surface of the page's two themes (ui/src/styles.css).
constexpr std::uint32_t light_surface = 0xf6f8fb;
constexpr std::uint32_t dark_surface = 0x0b0f17;

struct Reading {
    double light = 0, dark = 0;  // shares of the margin in either surface colour
};

TEST(FirstFrame, AfterTheDarkThemeTheNextShowIsDarkFromItsFirstFrame) {
    Display display;
    TempDir logs;
    TrayHost tray(display, logs / "trayer.log");
    WindowManager wm(display, logs / "openbox.log");
    Program app(display, {.timings = {{"windowRelease", 1500}}});
    std::optional<int> window;
    ASSERT_TRUE(wait_for([&] { return (window = window_process(app.pid())).has_value(); }));
    {
        Cdp page(app.debug_port());
        ASSERT_TRUE(page.wait_loaded());
        page.eval("document.querySelector('button.theme-btn[title=\"Dark theme\"]').click(); true");
        ASSERT_TRUE(page.until("getComputedStyle(document.body).backgroundColor", "rgb(11, 15, 23)"));
    }
    const std::string w = shown_window(display, "zelk-bridge-connect-window");
    ASSERT_FALSE(w.empty());
    ASSERT_TRUE(close_with_window_manager(display, w));
    ASSERT_TRUE(all_ended(process_tree(*window))) << "the window process is released";
    // Kept for the owner alone.
    EXPECT_EQ(fs::status(app.data() / "webview" / "frame.json").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    // Shown again: every reading of the window's left margin below the header, from its mapping until
    // a moment after the page has loaded (the frame gives way to the page then).
    XScreen x(display.name());
    std::atomic<bool> loaded = false;
    auto watch = std::async(std::launch::async, [&] {
        Cdp page(app.debug_port());
        bool ok = page.wait_loaded();
        loaded = true;
        return ok;
    });
    std::optional<std::string> id = embedded_icon(display);
    ASSERT_TRUE(id);
    click(display, *id, 1);
    std::optional<std::uint32_t> mapped;
    const auto end = std::chrono::steady_clock::now() + desktop_wait;
    while (!mapped && std::chrono::steady_clock::now() < end) {
        mapped = x.viewable("zelk-bridge-connect-window");
        if (!mapped) std::this_thread::sleep_for(2ms);
    }
    ASSERT_TRUE(mapped) << app.log();
    std::vector<Reading> readings;
    int remade = 0;
    std::optional<std::chrono::steady_clock::time_point> after_load;
    while (std::chrono::steady_clock::now() < end) {
        if (loaded && !after_load) after_load = std::chrono::steady_clock::now() + 500ms;
        // A busy machine may paint well after the load: the watch ends on a dark reading past it.
        if (after_load && std::chrono::steady_clock::now() > *after_load && !readings.empty() &&
            readings.back().dark > 0.95)
            break;
        // The window the display shows now: Qt may make its native window anew as the web view starts.
        if (auto now = x.viewable("zelk-bridge-connect-window"); now && *now != *mapped) {
            mapped = now;
            ++remade;
        }
        if (auto a = x.area(*mapped); a && a->height > 100) {
            Image i = x.grab({a->x, a->y + 70, 16, a->height - 80});
            if (i.width > 0) {
                const Rect margin{2, 0, 12, i.height};
                readings.push_back({i.share(light_surface, margin), i.share(dark_surface, margin)});
            }
        }
        std::this_thread::sleep_for(2ms);
    }
    EXPECT_TRUE(watch.get()) << "the page loaded";
    display.screenshot(artifacts() / "first-frame-dark.png");

    // Before its first paint the window may show what was under it; once painted, it is dark.
    ASSERT_FALSE(readings.empty());
    std::size_t light = 0, first_dark = readings.size(), not_dark_after = 0;
    std::string seen;
    for (std::size_t n = 0; n < readings.size(); ++n) {
        const Reading& r = readings[n];
        if (r.light >= 0.05) ++light;
        if (first_dark == readings.size() && r.dark > 0.95) first_dark = n;
        else if (first_dark < n && r.dark <= 0.95) ++not_dark_after;
        seen += " " + std::to_string(int(r.light * 100)) + "/" + std::to_string(int(r.dark * 100));
    }
    const std::string what = std::to_string(readings.size()) + " readings (% light/% dark):" + seen +
                             "; the window was made anew " + std::to_string(remade) + " times";
    EXPECT_EQ(light, 0u) << "a light margin; " << what;
    EXPECT_LT(first_dark, readings.size()) << "the margin was never the dark surface; " << what;
    EXPECT_EQ(not_dark_after, 0u) << "the margin left the dark surface; " << what;
    app.child().kill(SIGTERM);
    EXPECT_EQ(app.child().wait_exit(), 0);
}

}  // namespace
}  // namespace zbc::test
