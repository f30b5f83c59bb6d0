// The real program's window from a user's side, with the Zelk Bridge simulator's relay and the relaying
// stand-in tunnel program: a connected card, a code through the form, a copied address on the system
// clipboard, the card removed, a theme picked and start at login turned off, then a restart that keeps
// both, with no console or content-policy error on the way.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdio>

#include "support/desktop.hpp"

namespace zbc::test {
namespace {

// Standard output of a shell command.
std::string capture(const std::string& command) {
    FILE* f = ::popen((command + " 2>/dev/null").c_str(), "r");
    if (f == nullptr) return {};
    std::string out;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    ::pclose(f);
    return out;
}

std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

// The service and its relay, simulated.
class Simulator {
public:
    Simulator() {
        server_.emplace(std::vector<std::string>{sim().string(), (dir_ / "sim.json").string(), "serve"}, std::map<std::string, std::string>{},
                        dir_ / "sim.log");
        if (!wait_for([&] { return read_file(dir_ / "sim.log").find('\n') != std::string::npos; }))
            throw std::runtime_error("the simulator did not start: " + read_file(dir_ / "sim.log"));
        std::string line = read_file(dir_ / "sim.log");  // "http://127.0.0.1:PORT relay PORT"
        url_ = line.substr(0, line.find(' '));
        relay_port_ = static_cast<unsigned short>(std::stoul(line.substr(line.rfind(' ') + 1)));
    }
    [[nodiscard]] const std::string& url() const { return url_; }
    [[nodiscard]] unsigned short relay_port() const { return relay_port_; }

private:
    static fs::path sim() { return program().parent_path().parent_path() / "tools" / "zelk-bridge-sim"; }

    TempDir dir_;
    std::string url_;
    unsigned short relay_port_ = 0;
    std::optional<Child> server_;
};

// A client connection in the data folder whose tunnel visits the simulator's relay.
void seed_client(const fs::path& home, unsigned short relay_port, unsigned short port) {
    fs::path data = data_in(home);
    const std::string id = "c0ffee000001";
    write_file(data / "connections.json", R"([{"id": ")" + id + R"(", "kind": {"type": "database", "port": )" + std::to_string(port) +
                                              R"(, "db": "postgres"}, "customerName": "Acme Ltd", "pcName": "Front desk", "server": "127.0.0.1:)" +
                                              std::to_string(port) + R"(", "createdAt": "2026-01-02T03:04:05Z"}])");
    write_file(data / ("frpc-" + id + ".toml"), "serverAddr = \"127.0.0.1\"\nserverPort = " + std::to_string(relay_port) +
                                                    "\nuser = \"visitor-" + id + "\"\n\n[[visitors]]\nname = \"db-visitor\"\ntype = \"stcp\"\n"
                                                    "serverName = \"hq.db\"\nsecretKey = \"k\"\nbindAddr = \"127.0.0.1\"\nbindPort = " +
                                                    std::to_string(port) + "\n");
}

// Helpers the test uses inside the page.
constexpr const char* page_helpers = R"JS((() => {
  const card = (label) => document.querySelector(`section[aria-label="${label}"]`);
  const button = (root, text) => [...(root || document).querySelectorAll("button")].find((b) => b.textContent.trim() === text);
  window.__e2e = {
    card,
    press(root, text) {
      const b = button(typeof root === "string" ? card(root) : root, text);
      if (!b) throw new Error("no button " + text);
      b.click();
      return true;
    },
    fill(selector, value) {
      const i = document.querySelector(selector);
      i.value = value;
      i.dispatchEvent(new Event("input", { bubbles: true }));
      return true;
    },
    chip(label) {
      const c = card(label);
      const chip = c && c.querySelector(".chip");
      return chip ? chip.className + " " + chip.textContent.trim() : "";
    },
    // The centre of a button in the view, scrolled into sight.
    where(root, text) {
      const b = button(card(root), text);
      b.scrollIntoView({ block: "center" });
      const r = b.getBoundingClientRect();
      return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];
    },
  };
  return true;
})())JS";

class EndToEnd : public ::testing::Test {
protected:
    Display display;
    TempDir logs;
    TrayHost tray{display, logs / "trayer.log"};
    WindowManager wm{display, logs / "openbox.log"};
};

bool tunnels_running(int instance) {
    for (int p : process_tree(instance))
        if (command_line(p).find("frpc-relay") != std::string::npos) return true;
    return false;
}

TEST_F(EndToEnd, ACardConnectedCopiedAndRemovedThenARestartKeepsTheChoices) {
    Simulator sim;
    const auto client_port = free_port();
    const std::string client_address = "127.0.0.1:" + std::to_string(client_port);
    TempDir home;
    seed_client(home.path(), sim.relay_port(), client_port);
    Program app(display, {.env = {{"BRIDGE_URL", sim.url()}, {"BRIDGE_CONNECT_FRPC", double_path("frpc-relay").string()}},
                          .home = home.path()});
    const fs::path entry = app.home() / "config" / "autostart" / "com.zelk.bridge-connect.desktop";

    {
        Cdp page(app.debug_port());
        ASSERT_TRUE(page.wait_loaded());
        page.watch_problems();
        page.eval(page_helpers);
        // A first run turns start at login on.
        ASSERT_TRUE(page.until("localStorage.getItem('autostart-asked') === '1' && document.querySelector('[role=switch]').checked", true));
        EXPECT_TRUE(fs::exists(entry));
        ASSERT_TRUE(page.until("__e2e.chip('Acme Ltd database')", "chip ok Connected"))
            << page.eval("document.body.innerText") << app.log();
        EXPECT_EQ(page.eval("__e2e.card('Acme Ltd database').querySelector('.big-code').textContent"), client_address);

        // A code through the form reaches the core; a refused add keeps the form, the code and the core's text.
        page.eval("__e2e.press(document.querySelector('.client-section'), 'Add a code')");
        ASSERT_TRUE(page.until("!!document.getElementById('port-field')", true));
        page.eval("__e2e.fill('#code-field', 'TQ-AAAA-BBBB-CCCC') && __e2e.fill('#port-field', '" + std::to_string(free_port()) + "')");
        page.eval("__e2e.press(document.querySelector('form'), 'Connect')");
        ASSERT_TRUE(page.until("!!document.querySelector('form .error-line')", true));
        EXPECT_FALSE(page.eval("document.querySelector('form .error-line').textContent").get<std::string>().empty());
        EXPECT_EQ(page.eval("document.getElementById('code-field').value"), "TQ-AAAA-BBBB-CCCC");
        page.screenshot(artifacts() / "e2e-card-and-form.png");
        page.eval("__e2e.press(document.querySelector('form'), 'Cancel')");

        // A real click on Copy puts the address on the system clipboard.
        auto windows = visible_windows(display, "zelk-bridge-connect-window");
        ASSERT_EQ(windows.size(), 1u);
        Json at = page.eval("__e2e.where('Acme Ltd database', 'Copy')");
        display.run("xdotool mousemove --sync --window " + windows.front() + " " + std::to_string(at[0].get<int>()) + " " +
                    std::to_string(at[1].get<int>()) + " click 1");
        EXPECT_TRUE(page.until("__e2e.card('Acme Ltd database').querySelector('.server-box button').textContent", "Copied"));
        EXPECT_EQ(display.run("xclip -o -selection clipboard"), client_address);
        display.screenshot(artifacts() / "e2e-screen-copied.png");

        // Removed through its dialog: the card and its tunnel go.
        ASSERT_TRUE(tunnels_running(app.pid()));
        page.eval("__e2e.press('Acme Ltd database', 'Remove')");
        ASSERT_TRUE(page.until("!!document.querySelector('[role=dialog]')", true));
        page.eval("__e2e.press(document.querySelector('[role=dialog]'), 'Remove')");
        ASSERT_TRUE(page.until("!!document.getElementById('welcome-heading')", true));
        EXPECT_TRUE(wait_for([&] { return !tunnels_running(app.pid()); })) << "removing stops its tunnel";

        // The user's choices: a dark theme, and start at login off.
        page.eval("__e2e.press(document.querySelector('.theme-switch'), 'Dark')");
        EXPECT_EQ(page.eval("document.documentElement.getAttribute('data-theme')"), "dark");
        page.eval("document.querySelector('[role=switch]').click(), true");
        ASSERT_TRUE(page.until("document.querySelector('[role=switch]').checked", false));
        // The switch moves at once; the entry goes once the core has answered.
        EXPECT_TRUE(wait_for([&] { return !fs::exists(entry); }));
        EXPECT_EQ(page.problems(), std::vector<std::string>{});
    }

    app.child().kill(SIGTERM);
    ASSERT_EQ(app.child().wait_exit(), 0) << app.log();
    auto again = app.launch({}, "second.log");
    Cdp page(app.debug_port());
    ASSERT_TRUE(page.wait_loaded());
    page.watch_problems();
    ASSERT_TRUE(page.until("!!document.getElementById('welcome-heading')", true));
    EXPECT_EQ(page.eval("document.documentElement.getAttribute('data-theme')"), "dark");
    EXPECT_EQ(page.eval("document.querySelector('.theme-switch [aria-pressed=true]').textContent.trim()"), "Dark");
    // The page asked the core at its start, before these calls on the same ordered channel; an enable
    // sent on that answer would come before the second one.
    page.open_channel();
    EXPECT_EQ(page.call("autostart_is_enabled")["payload"], "false");
    EXPECT_EQ(page.call("autostart_is_enabled")["payload"], "false");
    EXPECT_EQ(page.eval("document.querySelector('[role=switch]').checked"), false);
    EXPECT_FALSE(fs::exists(entry)) << "the first-run rule turns start at login on only once";
    page.screenshot(artifacts() / "e2e-after-restart.png");
    EXPECT_EQ(page.problems(), std::vector<std::string>{});
    const std::string output = app.log() + read_file(app.home() / "second.log");
    EXPECT_EQ(output.find("Content Security Policy"), std::string::npos) << output;
    EXPECT_EQ(output.find("Uncaught"), std::string::npos) << output;
}

}  // namespace
}  // namespace zbc::test
