// The real program on its own display: the page reaches the commands through the window process's
// channel, and the page cannot leave its origin.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "support/desktop.hpp"

namespace zbc::test {
namespace {

// A local HTTP server that only counts who reached it.
class Witness {
public:
    Witness() : port_(free_port()) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port_);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 16);
        thread_ = std::thread([this] {
            while (true) {
                int c = ::accept(fd_, nullptr, nullptr);
                if (c < 0) return;
                if (stopping_) {
                    ::close(c);
                    return;
                }
                ++hits_;
                const char reply[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nAccess-Control-Allow-Origin: *\r\n\r\nok";
                [[maybe_unused]] auto n = ::write(c, reply, sizeof reply - 1);
                ::close(c);
            }
        });
    }
    ~Witness() {
        stopping_ = true;
        int c = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port_);
        ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::close(c);
        thread_.join();
        ::close(fd_);
    }
    [[nodiscard]] unsigned short port() const { return port_; }
    [[nodiscard]] int hits() const { return hits_; }

private:
    unsigned short port_;
    int fd_;
    std::atomic<int> hits_{0};
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

class Channel : public ::testing::Test {
protected:
    Display display;
    TempDir logs;
    TrayHost tray{display, logs / "trayer.log"};
};

TEST_F(Channel, PageReachesTheCommandsAndHearsChanges) {
    Program app(display, {});
    Cdp page(app.debug_port());
    ASSERT_TRUE(page.wait_loaded());
    EXPECT_EQ(page.eval("document.title"), "Zelk Bridge Connect");
    const std::string w = shown_window(display, "zelk-bridge-connect-window");
    ASSERT_FALSE(w.empty());
    EXPECT_EQ(display.run("xdotool getwindowname " + w), "Zelk Bridge Connect\n");
    std::string geometry = display.run("xdotool getwindowgeometry --shell " + w);
    EXPECT_NE(geometry.find("WIDTH=760\nHEIGHT=640"), std::string::npos) << geometry;
    std::string hints = display.run("xprop -id " + w + " WM_NORMAL_HINTS _NET_WM_ICON");
    EXPECT_NE(hints.find("minimum size: 560 by 480"), std::string::npos) << hints;
    EXPECT_NE(hints.find("_NET_WM_ICON(CARDINAL)"), std::string::npos) << "the window carries the default icon";
    // The page's own view first, then the test takes over the channel.
    page.until("document.body.innerText.indexOf('connection') >= 0", true, std::chrono::seconds(5));
    page.screenshot(artifacts() / "page.png");
    page.open_channel();

    EXPECT_EQ(page.call("list_connections"), Json::parse(R"({"ok": true, "payload": "[]"})"));
    Json port = page.call("default_port");
    EXPECT_EQ(port["ok"], true);
    EXPECT_EQ(port["payload"], "14333") << "14333 is free in a fresh folder unless another program holds it";

    struct Rejected {
        std::string name, args;
    } rejected[] = {
        {"no_such_command", "{}"},
        {"add_database", R"({"code": "TQ-AAAA-BBBB-CCCC", "port": "x"})"},
        {"remove_connection", R"({"id": 1, "id": 2})"},  // a duplicate key never reaches the core
        {"list_connections", "[]"},
        {"list_connections", "{"},
    };
    for (const auto& r : rejected) {
        Json a = page.call(r.name, r.args);
        EXPECT_EQ(a["ok"], false) << r.name << " " << r.args;
        EXPECT_TRUE(a["payload"].is_string() && !a["payload"].get<std::string>().empty()) << a.dump();
        EXPECT_EQ(Json::parse(a["payload"].get<std::string>(), nullptr, false).is_discarded(), true)
            << "a rejection is the text itself: " << a.dump();
    }

    EXPECT_EQ(page.call("remove_connection", R"({"id": "nope"})"), Json::parse(R"({"ok": true, "payload": "null"})"));
    EXPECT_TRUE(wait_for([&] { return page.eval("__events.length").get<int>() >= 1; }));
    EXPECT_EQ(page.eval("__events[0]"), Json::parse(R"(["connections-changed", "null"])"));

    // Start at login, through the same channel. On a first run the page has turned it on itself.
    fs::path entry = app.home() / "config" / "autostart" / "com.zelk.bridge-connect.desktop";
    ASSERT_TRUE(page.until("document.querySelector('[role=switch]').checked", true));
    EXPECT_TRUE(wait_for([&] { return kept_preference(app, "autostart-asked") == "1"; }));
    EXPECT_TRUE(fs::exists(entry));
    EXPECT_EQ(page.call("autostart_is_enabled"), Json::parse(R"({"ok": true, "payload": "true"})"));
    EXPECT_EQ(page.call("autostart_disable"), Json::parse(R"({"ok": true, "payload": "null"})"));
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_EQ(page.call("autostart_is_enabled"), Json::parse(R"({"ok": true, "payload": "false"})"));
    EXPECT_EQ(page.call("autostart_enable"), Json::parse(R"({"ok": true, "payload": "null"})"));
    EXPECT_TRUE(fs::exists(entry));
    EXPECT_EQ(page.call("autostart_is_enabled"), Json::parse(R"({"ok": true, "payload": "true"})"));
    EXPECT_EQ(page.call("autostart_disable"), Json::parse(R"({"ok": true, "payload": "null"})"));
    EXPECT_FALSE(fs::exists(entry));

    // Task commands answer in any order; each answer finds its own call.
    Json both = page.eval(R"JS(Promise.all([__call("reconnect", '{"id": "a"}'), __call("list_connections", "{}")]))JS");
    EXPECT_EQ(both[0]["payload"], "Connection not found.");
    EXPECT_EQ(both[1]["payload"], "[]");
}

TEST_F(Channel, PageCannotLeaveItsOrigin) {
    Witness witness;
    std::string other = "http://127.0.0.1:" + std::to_string(witness.port());
    Program app(display, {});
    Cdp page(app.debug_port());
    ASSERT_TRUE(page.wait_loaded());

    Json image = page.eval("new Promise(r => { const i = new Image(); i.onload = () => r('loaded'); i.onerror = () => r('refused'); i.src = '" +
                           other + "/image.png'; })");
    EXPECT_EQ(image, "refused");
    Json fetched = page.eval("fetch('" + other + "/data').then(() => 'fetched', () => 'refused')");
    EXPECT_EQ(fetched, "refused");
    EXPECT_EQ(page.eval("window.open('" + other + "/window') === null"), true);
    Json script = page.eval(R"JS(new Promise(r => {
        document.addEventListener('securitypolicyviolation', () => r(window.__ran ? 'ran' : 'blocked'), { once: true });
        const s = document.createElement('script');
        s.textContent = 'window.__ran = true';
        document.body.appendChild(s);
        setTimeout(() => r(window.__ran ? 'ran' : 'no report'), 3000);
      }))JS");
    EXPECT_EQ(script, "blocked");
    page.eval("location.href = '" + other + "/navigate'; true");
    page.eval("new Promise(r => setTimeout(r, 500))");
    EXPECT_EQ(page.eval("location.href"), "zbc://app/index.html");
    EXPECT_EQ(witness.hits(), 0) << "nothing from the page reached the local server";

    // A page that is not there shows the page's own error page.
    page.eval("location.href = 'zbc://app/missing.html'; true");
    EXPECT_TRUE(wait_for([&] {
        try {
            return page.eval("document.querySelector('h1') && document.querySelector('h1').textContent") == "404";
        } catch (...) {
            return false;
        }
    }));
    EXPECT_NE(page.eval("document.body.innerText").get<std::string>().find("/missing.html"), std::string::npos);
    EXPECT_EQ(witness.hits(), 0);
}

// Only edit actions: none on the page itself (no Back, Reload, View Source, ...), a menu in a text field.
TEST_F(Channel, ContextMenuKeepsOnlyEditActions) {
    Program app(display, {});
    Cdp page(app.debug_port());
    ASSERT_TRUE(page.wait_loaded());
    std::string w;
    ASSERT_TRUE(wait_for([&] {
        auto shown = visible_windows(display, "zelk-bridge-connect-window");
        if (shown.size() == 1) w = shown.front();
        return !w.empty();
    }));
    auto menus = [&] { return visible_windows(display, "zelk-bridge-connect-window").size() - 1; };

    display.run("xdotool mousemove --sync --window " + w + " 400 500 click 3");
    // A menu, if one came, would be up by the time the page has answered twice more.
    page.eval("new Promise(r => setTimeout(r, 300))");
    page.eval("1");
    EXPECT_EQ(menus(), 0u) << "no navigation actions on the page";

    ASSERT_EQ(page.eval(R"JS((() => {
        const i = document.createElement('input');
        i.value = 'some text';
        // Above the page's sticky header, so the click lands on the field.
        i.style = 'position: fixed; left: 0; top: 0; width: 300px; height: 40px; z-index: 2147483647';
        document.body.appendChild(i);
        i.focus();
        i.select();
        return document.elementFromPoint(100, 20) === i;
      })())JS"),
              true);
    display.run("xdotool mousemove --sync --window " + w + " 100 20 click 3");
    EXPECT_TRUE(wait_for([&] { return menus() == 1; })) << "a text field keeps its edit actions";
    display.screenshot(artifacts() / "context-menu.png");
    display.run("xdotool key Escape");
}

}  // namespace
}  // namespace zbc::test
