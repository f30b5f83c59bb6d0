// The self-update of the real program, run headless from a bundle made of the built executable, with
// the feed, key and CA given through the test door.
#include <csignal>
#include <sstream>
#include <gtest/gtest.h>

#include "core/store/store.hpp"

#include "support/support.hpp"
#include "support/update_kit.hpp"

namespace zbc::test {
namespace update_headless_test {

using namespace std::chrono_literals;

class UpdateHeadless : public ::testing::Test {
protected:
    std::string door(const Json& timings, const Json& fault = nullptr) const {
        Json d = {{"timings", timings.is_null() ? Json::object() : timings},
                  {"updateFeed", server.url(feed_path)},
                  {"updateKey", release.key_setting()},
                  {"caFile", pki.ca.string()}};
        if (!fault.is_null()) d["fault"] = fault;
        return d.dump();
    }
    Headless::Options options(const Json& timings, const Json& fault = nullptr) const {
        Headless::Options o;
        o.env["ZBC_TEST_DOOR"] = door(timings, fault);
        o.program = exe;
        o.home = home.path();
        return o;
    }
    // Publishes a new-version bundle under /pkg and a feed offering it.
    void publish(const NewBundle& b, bool hold = false) {
        fs::path package = make_package(tmp.path(), b);
        FeedServer::Reply reply;
        reply.body = read_file(package);
        reply.hold = hold;
        server.serve("/pkg/bundle.tar.gz", reply);
        server.serve_feed(feed_json("0.9.0", server.url("/pkg/bundle.tar.gz"), fs::file_size(package),
                                    release.sign(package)));
    }
    std::string installed_version() const { return sh(exe.string() + " --version"); }
    // One client connection whose tunnel is a stand-in that records its process id; gives that record.
    fs::path with_one_tunnel(Headless::Options& o) const {
        fs::path pids = tmp / "pids";
        fs::path frpc = tmp / "frpc";
        write_file(frpc, "#!/bin/sh\necho $$ >> '" + pids.string() + "'\nexec sleep 600\n");
        fs::permissions(frpc, fs::perms::owner_all);
        o.env["BRIDGE_CONNECT_FRPC"] = frpc.string();
        auto store = Store::open(home.path() / "data" / "com.zelk.bridge-connect");
        EXPECT_TRUE(store);
        Connection c{"0123456789ab", DatabaseKind{free_port(), DbKind::Postgres}, "Acme", "HQ", "relay.example",
                     now_utc()};
        EXPECT_TRUE(store && store->add(c, "serverAddr = \"127.0.0.1\"\n", std::nullopt));
        return pids;
    }
    static std::vector<int> recorded(const fs::path& pids) {
        std::vector<int> out;
        std::istringstream in(read_file(pids));
        for (int pid; in >> pid;) out.push_back(pid);
        return out;
    }
    // Sanitizer builds of the program report on its standard error.
    static void expect_clean(const Headless& h) {
        EXPECT_EQ(h.error_text().find("Sanitizer"), std::string::npos) << h.error_text();
    }

    TempDir tmp;
    TempDir home;
    Pki pki{tmp / "pki", "good"};
    FeedServer server{pki};
    Signer release{tmp / "keys", "release"};
    fs::path exe = make_bundle(tmp / "apps");
    fs::path work = tmp / "apps" / ".zelk-bridge-connect.update";
    fs::path record = tmp / "record";
};

TEST_F(UpdateHeadless, StartsIdleAndChecksOnlyAfterTheFirstDelay) {
    server.serve_feed(feed_json("0.8.2", server.url("/pkg/x.tar.gz"), 10, "unused"));
    const auto first = 1500ms;
    auto started = std::chrono::steady_clock::now();
    Headless h(options({{"updateFirst", first.count()}}));
    Json state = h.call("update_state");
    auto answered = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(state["result"].dump(),
              R"({"version":"0.8.2","checking":false,"installing":null,"message":null,"checkedAt":null,"updates":"self"})");
    if (answered < first) EXPECT_EQ(server.total_hits(), 0) << "the feed was read before the first delay";

    ASSERT_TRUE(server.wait_hits(feed_path, 1));
    EXPECT_GE(std::chrono::steady_clock::now() - started, first);
    ASSERT_TRUE(eventually([&] { return h.call("update_state")["result"]["message"] == "Up to date."; }));
    // The record can show a change a moment before its event is read.
    EXPECT_TRUE(h.wait_events(2));
    EXPECT_EQ(h.events(), 2) << "one event for each change of the record";
    Json after = h.call("update_state")["result"];
    EXPECT_EQ(after["checking"], false);
    EXPECT_TRUE(after["checkedAt"].is_string());

    Json manual = h.call("check_updates");
    EXPECT_EQ(manual["ok"], true);
    EXPECT_EQ(manual["result"], "Up to date.");
    EXPECT_TRUE(h.wait_events(4));
    EXPECT_EQ(h.events(), 4);
    EXPECT_EQ(server.hits("/pkg/x.tar.gz"), 0);
    EXPECT_EQ(count_lines(h.error_text(), "update: "), 0) << h.error_text();
    expect_clean(h);
}

TEST_F(UpdateHeadless, TheLoopReportsFailuresAndGoesOn) {
    // No feed is served: every check meets a 404.
    Headless h(options({{"updateFirst", 50}, {"updatePeriod", 200}}));
    const std::string text = "Could not check for updates: the update server answered with HTTP status 404.";
    ASSERT_TRUE(eventually([&] { return count_lines(h.error_text(), "update: " + text) >= 2; })) << h.error_text();
    Json manual = h.call("check_updates");
    EXPECT_EQ(manual["ok"], false);
    EXPECT_EQ(manual["error"], text);
    EXPECT_EQ(h.call("list_connections")["ok"], true);
    expect_clean(h);
}

TEST_F(UpdateHeadless, ABadUpdateSettingNeverStopsStartUp) {
    // The built program outside a bundle, with a key that is no key.
    Headless::Options o;
    o.env["ZBC_TEST_DOOR"] = Json{{"updateFeed", server.url(feed_path)}, {"updateKey", "bm8ga2V5"}}.dump();
    Headless h(o);
    EXPECT_EQ(h.call("list_connections")["result"], Json::array());
    Json manual = h.call("check_updates");
    EXPECT_EQ(manual["ok"], false);
    EXPECT_EQ(manual["error"], "Updates are not available: the signature key is not the Base64 of a minisign public key file.");
    EXPECT_EQ(h.call("update_state")["result"]["message"], manual["error"]);
    EXPECT_EQ(server.total_hits(), 0);
}

TEST_F(UpdateHeadless, AGoodUpdateRestartsTheSameProcessIntoTheNewVersion) {
    publish({.record = record}, /*hold=*/true);
    Headless::Options o = options({});
    o.args = {"--hidden"};
    Headless h(o);
    h.send_line(R"({"id":"check","command":"check_updates","args":{}})");
    ASSERT_TRUE(server.wait_hits("/pkg/bundle.tar.gz", 1));
    Json during = h.call("update_state")["result"];
    EXPECT_EQ(during["installing"], "0.9.0");
    EXPECT_EQ(during["checking"], true);
    server.release();
    // A request sent around the restart is answered by the old version or read by the new one, never lost.
    h.send_line(R"({"id":"late","command":"update_state","args":{}})");

    ASSERT_TRUE(eventually([&] { return read_file(record).ends_with("\n"); })) << h.error_text();
    EXPECT_EQ(read_file(record), std::to_string(h.pid()) + " --headless --hidden\n");
    EXPECT_EQ(installed_version(), "0.9.0\n");
    h.close_input();
    EXPECT_EQ(h.wait_exit(), 0);
    bool answered = false;
    for (const auto& line : h.lines()) answered = answered || line.find(R"("id":"late")") != std::string::npos;
    EXPECT_TRUE(answered || read_file(record.string() + ".stdin").find(R"("id":"late")") != std::string::npos);
    for (const auto& line : h.lines()) EXPECT_EQ(line.find(R"("id":"check")"), std::string::npos) << line;
    expect_clean(h);
}

TEST_F(UpdateHeadless, ABrokenBundleLeavesTheOldVersionRunning) {
    publish({.printed = "0.9.1", .record = record});
    Headless h(options({}));
    Json manual = h.call("check_updates");
    EXPECT_EQ(manual["error"], "Could not install version 0.9.0: the new executable says it is version 0.9.1, not 0.9.0.");
    EXPECT_EQ(h.call("update_state")["result"]["message"], manual["error"]);
    EXPECT_EQ(installed_version(), "0.8.2\n");
    EXPECT_FALSE(fs::exists(work));
    EXPECT_FALSE(fs::exists(record));
    expect_clean(h);
}

TEST_F(UpdateHeadless, AFailedRestartPutsTheOldBundleBackAndStartsTheTunnelsAgain) {
    publish({.record = record});
    Headless::Options o = options({}, {{"updateExecFails", true}});
    fs::path pids = with_one_tunnel(o);
    Headless h(o);
    if (!eventually([&] { return recorded(pids).size() == 1; }, 5s))
        GTEST_SKIP() << "no tunnel process started in this build: " << h.call("list_connections")["result"].dump();
    int first = recorded(pids)[0];
    Json manual = h.call("check_updates");
    EXPECT_EQ(manual["error"], "Could not install version 0.9.0: the new version could not be started (a test fault).");
    EXPECT_EQ(installed_version(), "0.8.2\n");
    EXPECT_FALSE(fs::exists(work));
    EXPECT_EQ(h.call("update_state")["result"]["version"], "0.8.2");
    // Stopped for the install and again before the exec; started again once the exec failed.
    ASSERT_TRUE(eventually([&] { return recorded(pids).size() == 2; })) << h.error_text();
    EXPECT_TRUE(eventually([&] { return ::kill(first, 0) != 0; })) << "the old tunnel was not stopped";
    EXPECT_EQ(::kill(recorded(pids)[1], 0), 0) << "the tunnel did not come back";
    expect_clean(h);
}

TEST_F(UpdateHeadless, KilledAtAnyInstallStepTheBundleRunsTheOldOrTheNewVersion) {
    publish({.record = record});
    struct Case {
        const char* step;
        const char* version;
    } cases[] = {{"downloaded", "0.8.2\n"}, {"stopped", "0.8.2\n"}, {"unpacked", "0.8.2\n"},
                 {"checked", "0.8.2\n"},    {"swapped", "0.9.0\n"}, {"restarting", "0.9.0\n"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.step);
        fs::remove_all(tmp / "apps");
        exe = make_bundle(tmp / "apps");
        {
            Headless h(options({}, {{"updateKill", c.step}}));
            h.send_line(R"({"id":1,"command":"check_updates","args":{}})");
            EXPECT_EQ(h.wait_exit(20s), -9) << h.error_text();
        }
        EXPECT_EQ(installed_version(), c.version);
        if (std::string(c.version) == "0.8.2\n") {
            // The next start clears what the killed update left.
            Headless again(options({}));
            EXPECT_EQ(again.call("update_state")["ok"], true);
            EXPECT_FALSE(fs::exists(work));
        }
    }
}

// The stand-in tunnel program records its process id and waits to be stopped.
TEST_F(UpdateHeadless, TunnelsSurviveABadDownloadAndComeBackAfterAFailedInstall) {
    Headless::Options o = options({});
    fs::path pids = with_one_tunnel(o);
    Headless h(o);
    auto lines = [&] { return recorded(pids); };
    auto alive = [](int pid) { return ::kill(pid, 0) == 0; };
    if (!eventually([&] { return lines().size() == 1; }, 5s)) {
        Json list = h.call("list_connections")["result"];
        GTEST_SKIP() << "no tunnel process started in this build: " << list.dump();
    }
    int first = lines()[0];

    // Signed by nobody we trust: the tunnel keeps running.
    fs::path package = make_package(tmp.path(), {.printed = "0.9.1", .record = record});
    Signer stranger(tmp / "keys", "stranger");
    FeedServer::Reply reply;
    reply.body = read_file(package);
    server.serve("/pkg/bundle.tar.gz", reply);
    server.serve_feed(
        feed_json("0.9.0", server.url("/pkg/bundle.tar.gz"), fs::file_size(package), stranger.sign(package)));
    EXPECT_TRUE(h.call("check_updates")["error"].get<std::string>().starts_with("Could not download version 0.9.0: "));
    EXPECT_EQ(lines(), std::vector<int>{first});
    EXPECT_TRUE(alive(first));

    // Rightly signed but broken: stopped for the install, started again after it failed.
    publish({.printed = "0.9.1", .record = record});
    EXPECT_TRUE(h.call("check_updates")["error"].get<std::string>().starts_with("Could not install version 0.9.0: "));
    ASSERT_TRUE(eventually([&] { return lines().size() == 2; }));
    EXPECT_TRUE(eventually([&] { return !alive(first); })) << "the old tunnel was not stopped";
    EXPECT_TRUE(alive(lines()[1]));
    expect_clean(h);
}

}  // namespace update_headless_test
}  // namespace zbc::test
