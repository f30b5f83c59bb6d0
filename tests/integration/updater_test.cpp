// The update facility in process: a real HTTPS feed server, real minisign signatures, a bundle folder
// and counting stand-ins for the tunnels' stop_all and start_all.
#include <atomic>
#include <cstdlib>

#include <gtest/gtest.h>

#include "core/base/timings.hpp"
#include "core/update/updater.hpp"
#include "support/support.hpp"
#include "support/update_kit.hpp"

namespace zbc {
namespace updater_test {

using test::FeedServer;
using test::Pki;
using test::Signer;
namespace fs = std::filesystem;

// Drives the self-updater through its check, download and install steps against an HTTPS server on
// the loopback interface. A test publishes a feed and perhaps a signed package, builds a
// SelfUpdate from settings that name the test CA, the release key and a bundle in a temporary
// folder, and runs a check. It then compares the outcome with the shared Updates state, the
// server's hit counts and the bundle on disk. Stopping the tunnels appends S to a shared string
// and starting them appends s, so "Ss" stands for one stop followed by one start. New versions
// offered to a working bundle fail on purpose, because a successful install would replace the
// bundle and restart the program.
class UpdaterTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* proxy : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
            ::unsetenv(proxy);
        // These limits apply to the whole process. They are short so that a stalled download ends
        // within seconds, and TearDown puts the defaults back for the tests that follow.
        Timings t;
        t.updateConnect = Millis(2000);
        t.updateFeedTotal = Millis(5000);
        t.updatePackageTotal = Millis(10000);
        t.updateLowSpeedWindow = Millis(1000);
        set_timings(t);
        exe = test::make_bundle(tmp / "apps");
        root = exe.parent_path();
        // The updater's private folder is a sibling of the bundle folder, not inside it. Tests
        // look here both for the download in progress and for leftovers.
        work = tmp / "apps" / ".zelk-bridge-connect.update";
    }
    void TearDown() override { set_timings(Timings{}); }

    // An empty url selects the fixture server's feed, so a test that needs settings without a feed
    // has to clear feed_url on the result.
    UpdateSettings settings(std::string url = {}) const {
        UpdateSettings s;
        s.feed_url = url.empty() ? server.url(test::feed_path) : url;
        s.public_key = release.key_setting();
        s.ca_file = pki.ca.string();
        s.executable = exe;
        return s;
    }

    // The callbacks capture the fixture, so the returned object must not be used after the test
    // ends. Each object made here reports to the same Updates state and the same sequence string.
    SelfUpdate make(UpdateSettings s) {
        Tunnels tunnels{[this]() -> Awaitable<void> {
                            sequence_add('S');
                            co_return;
                        },
                        [this] { sequence_add('s'); }};
        return SelfUpdate(runtime, updates, std::move(s), tunnels);
    }

    // Blocks the test thread until the check has its outcome. The coroutine works on a copy of u,
    // which is enough because copies share the install in progress.
    Outcome check(const SelfUpdate& u) {
        return runtime.run_sync<Outcome>([u]() -> Awaitable<Outcome> { co_return co_await u.check_and_install(); });
    }

    // Publishes a package under /pkg/<name> and a feed offering it as `version`.
    void publish(const fs::path& package, const std::string& minisig, const std::string& version = "0.9.0",
                 std::uintmax_t size = 0, FeedServer::Reply reply = {}) {
        // The body is always the package file, so callers use reply for behaviour such as stall or
        // hold.
        reply.body = test::read_file(package);
        server.serve("/pkg/bundle.tar.gz", reply);
        // A size of 0 means the file's real size. Any other value is declared as it stands, which
        // lets a test announce one byte too few or too many.
        server.serve_feed(test::feed_json(version, server.url("/pkg/bundle.tar.gz"),
                                          size != 0 ? size : fs::file_size(package), minisig));
    }

    // The lock is needed because the callbacks run in tasks of the runtime while the test thread
    // reads the string.
    std::string sequence() {
        std::lock_guard lock(m);
        return seq;
    }
    void sequence_add(char c) {
        std::lock_guard lock(m);
        seq += c;
    }

    // Call this after a check has returned, since the private folder does exist during a download.
    // Running the executable shows that the program itself is still the old one, which the marker
    // file alone would not prove.
    void expect_bundle_unchanged() {
        EXPECT_EQ(test::read_file(root / "bundle.json"),
                  R"({"application":"zelk-bridge-connect","version":"0.8.2","platform":"linux-x86_64"})");
        EXPECT_EQ(test::sh(exe.string() + " --version"), "0.8.2\n");
        EXPECT_FALSE(fs::exists(work)) << "the private folder was left behind";
    }

    // Declaration order matters here: pki and release get folders inside tmp, server is built from
    // pki, and events has to exist before the callback in updates can count into it.
    test::TempDir tmp;
    Pki pki{tmp / "pki", "good"};
    FeedServer server{pki};
    Signer release{tmp / "keys", "release"};
    Runtime runtime;
    std::atomic<int> events{0};
    std::shared_ptr<Updates> updates = std::make_shared<Updates>("0.8.2", [this] { ++events; });
    fs::path exe, root, work;
    std::mutex m;
    std::string seq;
};

TEST_F(UpdaterTest, SameOlderOrPreReleaseVersionIsUpToDate) {
    // The running version is 0.8.2. In semantic versioning 0.8.2-rc.1 ranks below 0.8.2, and build
    // metadata such as +build.9 does not count in the comparison, so none of these is newer.
    for (const char* offered : {"0.8.2", "0.8.1", "0.8.2-rc.1", "0.8.2+build.9"}) {
        SCOPED_TRACE(offered);
        // The Updates object lives through all passes; without the reset the second pass would
        // count 4 events instead of 2.
        events = 0;
        server.serve_feed(test::feed_json(offered, server.url("/pkg/x.tar.gz"), 10, "sig"));
        // Taken before the check so that a checked_at left by the previous pass cannot satisfy the
        // comparison below.
        auto before = now_utc();
        Outcome o = check(make(settings()));
        EXPECT_FALSE(o.failed);
        EXPECT_EQ(o.text, "Up to date.");
        UpdateState s = updates->get();
        EXPECT_EQ(s.message, "Up to date.");
        EXPECT_FALSE(s.checking);
        ASSERT_TRUE(s.checked_at);
        EXPECT_GE(*s.checked_at, before);
        // One event for the start and one for the end. A check that goes on to an install
        // announces a third in between.
        EXPECT_EQ(events, 2);
        EXPECT_EQ(server.hits("/pkg/x.tar.gz"), 0);
    }
    EXPECT_EQ(sequence(), "");
}

TEST_F(UpdaterTest, FailedChecksSayWhyAndLeaveTheTunnelsAlone) {
    // The settings trust the fixture's CA, not this one. The feed behind it is valid and offers
    // the running version, so a check that ignored the certificate would report "Up to date." and
    // fail the case.
    Pki other(tmp / "pki", "other");
    FeedServer untrusted(other);
    untrusted.serve_feed(test::feed_json("0.8.2", untrusted.url("/x"), 1, "s"));
    server.serve("/redirect", FeedServer::Reply{302, "", false, false, "http://127.0.0.1:9/latest.json"});
    server.serve("/loop", FeedServer::Reply{302, "", false, false, server.url("/loop")});
    // One byte over the limit: 1048577 spaces against 1048576. The expected message is about size,
    // so the limit has to act before the body is parsed.
    server.serve("/big", FeedServer::Reply{200, std::string(feed_limit + 1, ' ')});
    // The outer brace is left open, which makes this a JSON syntax error. The next reply is
    // well-formed JSON whose version breaks the rule against leading zeros.
    server.serve("/bad", FeedServer::Reply{200, R"({"version":"0.9.0","packages":{})"});
    server.serve("/badversion", FeedServer::Reply{200, R"({"version":"0.9.00","packages":{}})"});
    server.serve("/noplatform", FeedServer::Reply{200, test::feed_json("0.9.0", server.url("/p"), 1, "s", "macos-arm64")});
    std::string closed = "https://127.0.0.1:" + std::to_string(test::free_port()) + "/latest.json";
    struct Case {
        std::string url;
        std::string error;
    } cases[] = {
        {closed, "the update server could not be reached ("},
        {server.url("/missing.json"), "the update server answered with HTTP status 404."},
        {server.url("/bad"), "the update feed is not valid: "},
        {server.url("/big"), "the update feed is larger than 1048576 bytes."},
        {server.url("/badversion"), "the update feed's version is not a semantic version."},
        {server.url("/noplatform"), "the update feed has no package for linux-x86_64."},
        {untrusted.url(test::feed_path), "the update server's certificate is not trusted ("},
        {"http://127.0.0.1:" + std::to_string(server.port()) + test::feed_path,
         "the update feed is not on an HTTPS address."},
        {server.url("/redirect"), "the update feed is not on an HTTPS address ("},
        {server.url("/loop"), "the update server redirected too many times."},
    };
    // Errors are compared as prefixes. Those that end in an open parenthesis are followed by a
    // detail that the test does not pin down.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        Outcome o = check(make(settings(c.url)));
        EXPECT_TRUE(o.failed);
        EXPECT_TRUE(o.text.starts_with("Could not check for updates: " + c.error)) << o.text;
        EXPECT_EQ(updates->get().message, o.text);
        EXPECT_FALSE(updates->get().checking);
    }
    EXPECT_EQ(sequence(), "");
    EXPECT_EQ(untrusted.total_hits(), 0) << "the untrusted server was sent a request";
}

TEST_F(UpdaterTest, BadDownloadsAreNeverInstalledAndNeverStopTheTunnels) {
    // A bundle that would fail its own checks, so a download that wrongly passes cannot restart the test.
    auto package = test::make_package(tmp.path(), {.printed = "0.9.1", .record = tmp / "record"});
    std::string good = release.sign(package, "good release");
    Signer stranger(tmp / "keys", "stranger");
    std::string foreign = stranger.sign(package);
    std::string tampered_comment = good;
    // Both texts are 12 characters long, so the signature keeps its layout and just the trusted
    // comment differs. Minisign's global signature covers that comment, which is how the change is
    // noticed.
    tampered_comment.replace(tampered_comment.find("good release"), 12, "evil release");
    std::string tampered_global = good;
    // A 64-byte signature in base64 ends in two padding signs, so the fifth character from the end
    // carries data with or without a final newline. Swapping between A and B always changes it and
    // keeps the base64 valid.
    tampered_global[tampered_global.size() - 5] = tampered_global[tampered_global.size() - 5] == 'A' ? 'B' : 'A';
    std::string flipped = test::read_file(package);
    // Flipping one bit leaves the length as it was, so the size check passes and the signature has
    // to catch the change.
    flipped[flipped.size() / 2] ^= 1;
    fs::path tampered = tmp / "tampered.tar.gz";
    test::write_file(tampered, flipped);
    auto size = fs::file_size(package);

    struct Case {
        const char* name;
        fs::path served;
        std::string minisig;
        std::uintmax_t size;
        bool stall;
        std::string error;
    } cases[] = {
        {"another key", package, foreign, 0, false, "the package is signed with another key ("},
        {"tampered package", tampered, good, 0, false, "the package does not match its signature."},
        {"tampered trusted comment", package, tampered_comment, 0, false,
         "the signature's trusted comment does not match its signature."},
        {"tampered global signature", package, tampered_global, 0, false,
         "the signature's trusted comment does not match its signature."},
        {"not a signature", package, "garbage", 0, false, "the signature is not a minisign signature."},
        {"larger than declared", package, good, size - 1, false, "the package is larger than "},
        {"smaller than declared", package, good, size + 1, false, "the package is smaller than its declared size"},
        {"stalled", package, good, 0, true, "the package stalled or took too long ("},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FeedServer::Reply reply;
        reply.stall = c.stall;
        // Every case replaces the same feed and package path, so nothing served for one case
        // remains for the next.
        publish(c.served, c.minisig, "0.9.0", c.size, reply);
        Outcome o = check(make(settings()));
        EXPECT_TRUE(o.failed);
        EXPECT_TRUE(o.text.starts_with("Could not download version 0.9.0: " + c.error)) << o.text;
        EXPECT_EQ(updates->get().message, o.text);
        EXPECT_FALSE(updates->get().installing);
        expect_bundle_unchanged();
    }
    EXPECT_EQ(sequence(), "") << "a bad download stopped the tunnels";
}

// These packages are correctly signed, so they pass the download stage and fail in the install
// stage, after the tunnels have stopped. The old bundle must survive and the tunnels must start
// again.
TEST_F(UpdaterTest, BrokenBundlesStopAndRestartTheTunnelsAndKeepTheOldOne) {
    struct Case {
        const char* name;
        test::NewBundle bundle;
        bool legacy;
        std::string error;
    } cases[] = {
        {"no executable", {.has_executable = false}, false, "the new bundle has no executable zelk-bridge-connect."},
        {"another version printed", {.printed = "0.9.1"}, false,
         "the new executable says it is version 0.9.1, not 0.9.0."},
        {"marker of another version", {.version = "0.9.1", .printed = "0.9.0"}, true,
         "the new bundle is for zelk-bridge-connect 0.9.1 on linux-x86_64, not zelk-bridge-connect 0.9.0"},
    };
    // The sequence string is not reset between cases, so the expectation grows with it: "Ss" after
    // the first case, "SsSs" after the second.
    std::string expected;
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.bundle.record = tmp / "record";
        auto package = test::make_package(tmp.path(), c.bundle);
        // The last case sets the legacy flag for signing, so signatures made either way have to
        // get past verification to reach the expected error.
        publish(package, release.sign(package, "t", c.legacy));
        Outcome o = check(make(settings()));
        EXPECT_TRUE(o.failed);
        EXPECT_TRUE(o.text.starts_with("Could not install version 0.9.0: " + c.error)) << o.text;
        expect_bundle_unchanged();
        expected += "Ss";
        EXPECT_EQ(sequence(), expected) << "the tunnels were not stopped and started again";
    }
    EXPECT_FALSE(fs::exists(tmp / "record")) << "a bundle that failed its checks was started";
}

TEST_F(UpdaterTest, NoBundleOrBadKeyMeansUpdatesAreNotAvailable) {
    server.serve_feed(test::feed_json("0.9.0", server.url("/p"), 1, "s"));
    UpdateSettings bad_key = settings();
    bad_key.public_key = "bm90IGEga2V5";
    UpdateSettings no_feed = settings();
    // Passing an empty url to settings() would bring back the default feed, so the field is
    // cleared afterwards.
    no_feed.feed_url.clear();
    for (const auto& s : {bad_key, no_feed}) {
        Outcome o = check(make(s));
        EXPECT_TRUE(o.failed);
        EXPECT_TRUE(o.text.starts_with("Updates are not available: ")) << o.text;
    }
    // A newer version is on offer, yet nothing was requested: unusable settings are refused before
    // any network access.
    EXPECT_EQ(server.total_hits(), 0);
}

// A copy that is no bundle says where its updates come from, in words, not with the marker's name.
TEST_F(UpdaterTest, ABuildOrAPackageSaysWhereItsUpdatesComeFrom) {
    server.serve_feed(test::feed_json("0.9.0", server.url("/p"), 1, "s"));
    // Without its marker file the executable no longer counts as a bundle, although it has not
    // moved.
    fs::remove(root / "bundle.json");
    // The package's layout: the program in usr/bin, its desktop entry in usr/share/applications.
    const fs::path packaged = tmp / "unpacked" / "usr" / "bin" / "zelk-bridge-connect";
    fs::create_directories(packaged.parent_path());
    fs::copy_file(exe, packaged);
    fs::create_directories(tmp / "unpacked/usr/share/applications");
    test::write_file(tmp / "unpacked/usr/share/applications/com.zelk.bridge-connect.desktop", "[Desktop Entry]\n");
    const struct {
        fs::path executable;
        UpdateSource source;
        std::string text;
    } cases[] = {
        {exe, UpdateSource::Build, "Updates come with a new build."},
        {packaged, UpdateSource::Package, "Updates come from your package manager."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(update_source_of(c.executable), c.source) << c.executable;
        UpdateSettings s = settings();
        s.executable = c.executable;
        Outcome o = check(make(s));
        EXPECT_TRUE(o.failed);
        EXPECT_EQ(o.text, c.text);
    }
    // A fresh bundle with its marker in place is the counterpart: it updates itself.
    EXPECT_EQ(update_source_of(test::make_bundle(tmp / "again")), UpdateSource::Self);
    EXPECT_EQ(server.total_hits(), 0);
}

TEST_F(UpdaterTest, WhileTheNewVersionDownloadsTheStateShowsIt) {
    auto package = test::make_package(tmp.path(), {.printed = "0.9.1", .record = tmp / "record"});
    FeedServer::Reply held;
    // The server holds the package back until release(), which keeps the download open while the
    // test inspects the folder and the state.
    held.hold = true;
    publish(package, release.sign(package), "0.9.0", 0, held);
    SelfUpdate u = make(settings());
    std::atomic<bool> finished{false};
    Outcome outcome;
    Task t = runtime.spawn([&, u]() -> Awaitable<void> {
        outcome = co_await u.check_and_install();
        finished = true;
    });
    // Once the request has arrived the install is known to be under way, so the checks below do
    // not race with its start.
    ASSERT_TRUE(server.wait_hits("/pkg/bundle.tar.gz", 1));
    // The package lands in a folder of this user's only, in a file of this user's only.
    EXPECT_EQ(test::file_mode(work), 0700u);
    EXPECT_EQ(test::file_mode(work / "package.tar.gz"), 0600u);
    EXPECT_EQ(work.parent_path(), root.parent_path()) << "the download goes beside the bundle";
    UpdateState during = updates->get();
    EXPECT_TRUE(during.checking);
    EXPECT_EQ(during.installing, "0.9.0");
    EXPECT_EQ(during.message, std::nullopt) << "the previous outcome is cleared when the check starts";
    EXPECT_EQ(events, 2);
    server.release();
    // The task writes outcome through a reference, so it may be read only after this join.
    t.join_blocking();
    EXPECT_TRUE(outcome.text.starts_with("Could not install version 0.9.0: ")) << outcome.text;
    UpdateState after = updates->get();
    EXPECT_FALSE(after.checking);
    EXPECT_FALSE(after.installing);
    EXPECT_EQ(after.message, outcome.text);
    EXPECT_EQ(events, 3);
}

// Checks may overlap; installs never do. A check that finds an install under way waits for it and
// reports its outcome: one download, the tunnels stopped and started once.
TEST_F(UpdaterTest, OverlappingChecksShareOneInstall) {
    auto package = test::make_package(tmp.path(), {.printed = "0.9.1", .record = tmp / "record"});
    FeedServer::Reply held;
    held.hold = true;
    publish(package, release.sign(package), "0.9.0", 0, held);
    SelfUpdate u = make(settings());
    constexpr int checks = 3;
    std::mutex om;
    std::vector<Outcome> outcomes;
    std::vector<Task> tasks;
    for (int i = 0; i < checks; ++i)
        tasks.push_back(runtime.spawn([u, &om, &outcomes]() -> Awaitable<void> {
            Outcome o = co_await u.check_and_install();
            std::lock_guard lock(om);
            outcomes.push_back(o);
        }));
    // Each check announces "checking" and then "installing" right before it asks for the install.
    ASSERT_TRUE(test::eventually([&] { return events == 2 * checks; })) << events;
    ASSERT_TRUE(server.wait_hits("/pkg/bundle.tar.gz", 1));
    server.release();
    for (const auto& t : tasks) t.join_blocking();

    EXPECT_EQ(server.hits("/pkg/bundle.tar.gz"), 1) << "a second install started while one ran";
    EXPECT_EQ(sequence(), "Ss");
    ASSERT_EQ(outcomes.size(), std::size_t{checks});
    for (const auto& o : outcomes) {
        EXPECT_TRUE(o.failed);
        EXPECT_EQ(o.text, "Could not install version 0.9.0: the new executable says it is version 0.9.1, not 0.9.0.");
    }
    UpdateState after = updates->get();
    EXPECT_FALSE(after.checking);
    EXPECT_FALSE(after.installing);
    EXPECT_EQ(events, 3 * checks) << "every check still announces its start, its version and its end";
    expect_bundle_unchanged();

    // The finished install let go: the next check installs again.
    server.serve("/pkg/bundle.tar.gz", FeedServer::Reply{200, test::read_file(package)});
    EXPECT_TRUE(check(u).failed);
    EXPECT_EQ(server.hits("/pkg/bundle.tar.gz"), 2);
    EXPECT_EQ(sequence(), "SsSs");
}

// An install whose task is aborted mid-download (the program exiting) lets go too, and a check that
// waited for it ends with it.
TEST_F(UpdaterTest, AnAbortedInstallNeverBlocksTheNextOne) {
    auto package = test::make_package(tmp.path(), {.printed = "0.9.1", .record = tmp / "record"});
    FeedServer::Reply held;
    held.hold = true;
    publish(package, release.sign(package), "0.9.0", 0, held);
    SelfUpdate u = make(settings());
    std::atomic<bool> first_ended{false};
    Outcome waited;
    Task first = runtime.spawn([u, &first_ended]() -> Awaitable<void> {
        co_await u.check_and_install();
        first_ended = true;
    });
    // Waiting for the request makes the first task the owner of the install before the second one
    // is spawned.
    ASSERT_TRUE(server.wait_hits("/pkg/bundle.tar.gz", 1));
    Task second = runtime.spawn([u, &waited]() -> Awaitable<void> { waited = co_await u.check_and_install(); });
    // Two events from each of the two checks: by now the second has announced the version as well,
    // and the abort hits an install that it wants to share.
    ASSERT_TRUE(test::eventually([&] { return events == 4; }));
    first.abort();
    // The download runs on a worker until the server lets it go; its result is dropped.
    server.release();
    first.join_blocking();
    second.join_blocking();
    // The flag is set after the awaited call, so it stays false if the abort ended the coroutine
    // at that point.
    EXPECT_FALSE(first_ended) << "the aborted check ran on";
    EXPECT_TRUE(waited.failed);
    EXPECT_EQ(waited.text, "Could not install version 0.9.0: the program is closing.");
    EXPECT_EQ(sequence(), "") << "an aborted install stopped the tunnels";

    server.serve("/pkg/bundle.tar.gz", FeedServer::Reply{200, test::read_file(package)});
    // The same updater gets as far as the version check of the new executable, which shows that
    // the aborted install no longer holds its place.
    Outcome next = check(u);
    EXPECT_TRUE(next.text.starts_with("Could not install version 0.9.0: the new executable says")) << next.text;
    EXPECT_EQ(sequence(), "Ss");
}

}  // namespace updater_test
}  // namespace zbc
