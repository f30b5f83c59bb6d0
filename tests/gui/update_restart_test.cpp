// A tray instance that installs an update restarts into the new bundle: the same process runs the new
// version, its tray icon comes back, its window shows again only if it showed, its tunnels start again,
// and nothing of the old run is left: no window process, no tunnel, no socket, no zombie.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <signal.h>

#include "support/desktop.hpp"
#include "support/update_kit.hpp"

namespace zbc::test {
namespace {

using namespace std::chrono_literals;

// The sockets a process holds open, by inode.
std::set<std::string> sockets_of(int pid) {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "fd", ec)) {
        std::string target = fs::read_symlink(e.path(), ec).string();
        if (!ec && target.starts_with("socket:")) out.insert(target);
    }
    return out;
}

std::vector<std::string> arguments_of(int pid) {
    std::string raw = read_file(fs::path("/proc") / std::to_string(pid) / "cmdline");
    std::vector<std::string> args;
    std::size_t at = 0;
    while (at < raw.size()) {
        std::size_t end = raw.find('\0', at);
        args.push_back(raw.substr(at, end - at));
        at = end == std::string::npos ? raw.size() : end + 1;
    }
    return args;
}

// Icons of the program embedded in the tray host's panel.
int tray_icons(const Display& d) {
    int n = 0;
    std::string panels = d.run("xdotool search --name '^panel$'");
    std::istringstream in(panels);
    for (std::string panel; std::getline(in, panel);) {
        if (panel.empty()) continue;
        std::string tree = d.run("xwininfo -tree -id " + panel);
        const std::string cls = R"(("zelk-bridge-connect" "zelk-bridge-connect"))";
        for (auto at = tree.find(cls); at != std::string::npos; at = tree.find(cls, at + 1)) ++n;
    }
    return n;
}

// Gone for good: not even a zombie waiting for its parent.
bool gone(int pid) { return !fs::exists(fs::path("/proc") / std::to_string(pid)); }

class UpdateRestart : public ::testing::Test {
protected:
    Json door(const std::optional<std::string>& version = std::nullopt) const {
        Json d = {{"updateFeed", server.url(feed_path)}, {"updateKey", release.key_setting()}, {"caFile", pki.ca.string()}};
        if (version) d["version"] = *version;
        return d;
    }

    Display display;
    TempDir logs;
    TempDir tmp;
    Pki pki{tmp / "pki", "good"};
    FeedServer server{pki};
    Signer release{tmp / "keys", "release"};
};

TEST_F(UpdateRestart, TheSameProcessComesBackAsTheNewVersionWithItsTrayWindowAndTunnels) {
    TrayHost tray(display, logs / "trayer.log");
    WindowManager wm(display, logs / "openbox.log");
    fs::path package = make_program_package(tmp.path(), "0.9.0", door("0.9.0").dump());
    FeedServer::Reply reply;
    reply.body = read_file(package);
    server.serve("/pkg/bundle.tar.gz", reply);
    server.serve_feed(feed_json("0.9.0", server.url("/pkg/bundle.tar.gz"), fs::file_size(package), release.sign(package)));

    struct Case {
        const char* name;
        std::vector<std::string> args;
        bool open_from_tray;  // a hidden start whose window is then opened
        bool close_window;    // an ordinary start whose window is then closed
        std::vector<std::string> restarted_with;
    } cases[] = {
        {"started hidden, then opened", {"--hidden", "--keep"}, true, false, {"--keep"}},
        {"shown, then closed", {"--keep"}, false, true, {"--keep", "--hidden"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir home;
        fs::path apps = tmp / "apps";
        fs::remove_all(apps);
        fs::path exe = make_bundle(apps, "0.8.2", /*window=*/true);
        fs::path pids = home / "pids";
        seed_clients(home.path(), 3);
        Program app(display, {.args = c.args,
                              .env = {{"BRIDGE_CONNECT_FRPC", write_standin(home.path(), pids).string()},
                                      {"ZBC_TEST_DOOR", door().dump()}},
                              .home = home.path(),
                              .program = exe});
        std::optional<std::string> old_icon;
        ASSERT_TRUE(eventually([&] { return (old_icon = embedded_icon(display)).has_value(); }, 30s)) << app.log();
        ASSERT_TRUE(eventually([&] { return recorded_pids(pids).size() == 3; })) << app.log();
        std::vector<int> old_tunnels = recorded_pids(pids);

        if (c.open_from_tray) click(display, *old_icon, 1);
        ASSERT_TRUE(eventually([&] { return !visible_windows(display, "zelk-bridge-connect-window").empty(); }, 30s));
        std::optional<int> old_window = window_process(app.pid());
        ASSERT_TRUE(old_window);
        std::vector<int> old_window_tree = process_tree(*old_window);
        if (c.close_window) {
            std::string w = visible_windows(display, "zelk-bridge-connect-window").front();
            ASSERT_TRUE(close_with_window_manager(display, w));
            ASSERT_TRUE(eventually([&] { return visible_windows(display, "zelk-bridge-connect-window").empty(); }));
            ASSERT_TRUE(alive(*old_window)) << "a closed window's process stays for the release delay";
        }
        auto before = instance_call(home.path(), "update_state");
        ASSERT_TRUE(before);
        EXPECT_EQ((*before)["result"]["version"], "0.8.2");
        std::set<std::string> old_sockets = sockets_of(app.pid());

        // The check never answers when the update installs: the connection ends with the old run.
        EXPECT_FALSE(instance_call(home.path(), "check_updates", Json::object(), 60s)) << app.log();

        Json after;
        ASSERT_TRUE(eventually([&] {
            auto a = instance_call(home.path(), "update_state");
            if (a) after = (*a)["result"];
            return a && after["version"] == "0.9.0";
        }, 30s)) << app.log();
        EXPECT_TRUE(app.child().running());
        EXPECT_EQ(fs::read_symlink(fs::path("/proc") / std::to_string(app.pid()) / "exe"),
                  apps / "zelk-bridge-connect" / "zelk-bridge-connect.bin");
        std::vector<std::string> expected{exe.string()};
        expected.insert(expected.end(), c.restarted_with.begin(), c.restarted_with.end());
        EXPECT_EQ(arguments_of(app.pid()), expected);
        EXPECT_EQ(read_file(apps / "zelk-bridge-connect" / "bundle.json"),
                  R"({"application":"zelk-bridge-connect","version":"0.9.0","platform":"linux-x86_64"})");
        EXPECT_FALSE(fs::exists(apps / ".zelk-bridge-connect.update")) << "the new run clears the old bundle";

        // The tray icon is back, once: the old run's display connection ended with it.
        std::optional<std::string> icon;
        EXPECT_TRUE(eventually([&] { return (icon = embedded_icon(display)).has_value(); }, 30s));
        EXPECT_EQ(tray_icons(display), 1);

        // The window as it was: the new run decides it before its tray icon shows.
        if (c.restarted_with.back() == "--hidden") {
            EXPECT_FALSE(window_process(app.pid())) << "the window was hidden and stays hidden";
            // The new run's icon answers a click.
            ASSERT_TRUE(icon);
            click(display, *icon, 1);
            EXPECT_TRUE(eventually([&] { return !visible_windows(display, "zelk-bridge-connect-window").empty(); }, 30s));
        } else {
            EXPECT_TRUE(eventually([&] { return !visible_windows(display, "zelk-bridge-connect-window").empty(); }, 30s));
            auto window = window_process(app.pid());
            ASSERT_TRUE(window);
            Cdp page(app.debug_port());
            ASSERT_TRUE(page.wait_loaded());
            page.open_channel();
            Json state = page.call("update_state");
            EXPECT_EQ(state["ok"], true);
            EXPECT_NE(state["payload"].get<std::string>().find(R"("version":"0.9.0")"), std::string::npos) << state.dump();
        }
        EXPECT_TRUE(gone(*old_window)) << "the old window process " << *old_window << " is left";
        for (int p : old_window_tree) EXPECT_FALSE(alive(p)) << "web engine process " << p << " of the old window";

        // Tunnels started again by the new run; the old ones are gone.
        EXPECT_TRUE(eventually([&] { return recorded_pids(pids).size() == 6; })) << app.log();
        std::vector<int> all = recorded_pids(pids);
        std::set<int> new_tunnels(all.begin() + 3, all.end());
        for (int p : old_tunnels) EXPECT_TRUE(gone(p)) << "tunnel " << p << " of the old run";
        for (int p : new_tunnels) EXPECT_TRUE(alive(p));
        auto window = window_process(app.pid());
        for (int child : children_of(app.pid()))
            EXPECT_TRUE(new_tunnels.contains(child) || (window && child == *window))
                << "process " << child << " (" << command_line(child) << ") is not of the new run";
        for (const auto& s : sockets_of(app.pid())) EXPECT_FALSE(old_sockets.contains(s)) << s << " kept from the old run";

        app.child().kill(SIGTERM);
        EXPECT_EQ(app.child().wait_exit(), 0) << app.log();
        for (int p : new_tunnels) EXPECT_FALSE(alive(p));
    }
}

}  // namespace
}  // namespace zbc::test
