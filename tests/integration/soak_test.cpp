// The real program, headless, over tunnels whose program crashes the moment it starts, again and again
// with the shortest pauses, and over a share keeper passing as fast as it can: its descriptors, threads
// and children stay flat, nothing is left a zombie, and a SIGKILL in the middle of the crash storm
// leaves no tunnel process behind.
//
// ZBC_SOAK_CRASHES sets how many crashes (default 200, a few seconds; the long run is 1000 or more),
// ZBC_SOAK_PASSES how many keeper passes (default 100; each is a service call and the local checks).
// The figures are printed.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "support/link_service.hpp"
#include "support/raw_server.hpp"
#include "support/share_fixtures.hpp"
#include "tunnel_rig.hpp"

namespace zbc::test {
namespace soak_test {

using namespace std::chrono_literals;

constexpr int tunnels = 4;

int count_from(const char* name, int fallback) {
    const char* n = std::getenv(name);
    int v = n != nullptr ? std::atoi(n) : 0;
    return v > 0 ? v : fallback;
}
int soak_crashes() { return count_from("ZBC_SOAK_CRASHES", 200); }
int soak_passes() { return count_from("ZBC_SOAK_PASSES", 100); }

int entries(int pid, const char* what) { return count_entries("/proc/" + std::to_string(pid) + "/" + what); }

char state_of(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string all;
    if (!std::getline(in, all)) return '?';
    auto close = all.rfind(')');
    return close != std::string::npos && close + 2 < all.size() ? all[close + 2] : '?';
}

// Live processes (zombies aside) whose command line names `text`, whoever their parent is now.
std::vector<int> processes_naming(const std::string& text) {
    std::vector<int> out;
    for (const auto& e : fs::directory_iterator("/proc")) {
        int pid = std::atoi(e.path().filename().c_str());
        if (pid <= 0 || pid == ::getpid()) continue;
        std::ifstream in(e.path() / "cmdline", std::ios::binary);
        std::string cmd((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (cmd.find(text) != std::string::npos && alive(pid)) out.push_back(pid);
    }
    return out;
}

struct Sample {
    int fds = 0, threads = 0, children = 0, zombies = 0;
};

Sample sample(int pid) {
    Sample s{entries(pid, "fd"), entries(pid, "task"), 0, 0};
    for (int k : children_of(pid)) {
        ++s.children;
        if (state_of(k) == 'Z') ++s.zombies;
    }
    return s;
}

// Four tunnels that wait for `go`, then crash at once on every attempt: by a signal or by an exit status;
// and `hangers` more that connect, ignore SIGTERM and stay.
struct Storm {
    explicit Storm(int hangers = 0) : hangers(hangers) {
        // Crashes by signal must not write core files.
        rlimit none{0, 0};
        ::setrlimit(RLIMIT_CORE, &none);
        data = home.path() / "data" / "com.zelk.bridge-connect";
        std::vector<std::pair<Json, std::string>> list;
        for (int i = 0; i < tunnels; ++i) {
            std::string crash = i % 2 == 0 ? "err panic: runtime error\nkill 11\n" : "err fatal\nexit 1\n";
            list.emplace_back(client_json(id(i), static_cast<unsigned short>(14333 + i)),
                              "waitfile " + (home / "go").string() + "\n" + crash);
        }
        for (int i = 0; i < hangers; ++i)
            list.emplace_back(client_json("hang" + std::to_string(i), static_cast<unsigned short>(14433 + i)),
                              "ignoreterm\nout start visitor success\nhang\n");
        store_connections(data, list);
        Json door = {{"timings", {{"restartFirst", 1}, {"restartCap", 2}, {"stopPause", 50}}}};
        Headless::Options o;
        o.env = {{"BRIDGE_CONNECT_FRPC", standin().string()}, {"ZBC_TEST_DOOR", door.dump()}};
        o.home = home.path();
        app = std::make_unique<Headless>(o);
    }
    static std::string id(int i) { return "soak" + std::to_string(i); }
    fs::path config(int i) const { return data / ("frpc-" + id(i) + ".toml"); }
    int total_runs() const {
        int n = 0;
        for (int i = 0; i < tunnels; ++i) n += runs(config(i));
        return n;
    }
    // Every tunnel waits in one live process: the resting state the counts are taken in.
    bool resting() const {
        auto kids = children_of(app->pid());
        return kids.size() == static_cast<std::size_t>(tunnels + hangers) &&
               std::all_of(kids.begin(), kids.end(), [](int k) { return alive(k); });
    }

    int hangers;
    TempDir home;
    fs::path data;
    std::unique_ptr<Headless> app;
};

TEST(Soak, InstantCrashesKeepDescriptorsThreadsAndChildrenFlat) {
    const int crashes = soak_crashes();
    Storm s;
    ASSERT_TRUE(eventually([&] { return s.total_runs() == tunnels && s.resting(); }));
    const Sample base = sample(s.app->pid());
    // What each stand-in found open when it started: a leak into children would grow this.
    const Json first_fds = (*run_record(s.config(0), 1))["fds"];

    const auto began = std::chrono::steady_clock::now();
    write_file(s.home / "go", "");
    Sample most;
    int samples = 0;
    // A leak of one descriptor or process per crash shows as hundreds; a crash in flight holds at most
    // one child and its pipes per tunnel.
    ASSERT_TRUE(eventually([&] {
        Sample now = sample(s.app->pid());
        most.fds = std::max(most.fds, now.fds);
        most.threads = std::max(most.threads, now.threads);
        most.children = std::max(most.children, now.children);
        most.zombies = std::max(most.zombies, now.zombies);
        ++samples;
        return s.total_runs() >= crashes + tunnels;
    }, std::chrono::milliseconds(std::max(60'000, crashes * 60))));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();

    // The program still answers, and every tunnel shows its crash, not a hang.
    Json list = s.app->call("list_connections");
    ASSERT_TRUE(list["ok"].get<bool>()) << list.dump();
    ASSERT_EQ(list["result"].size(), static_cast<std::size_t>(tunnels));
    for (const auto& v : list["result"]) EXPECT_NE(v["status"]["state"], "connected") << v.dump();

    // Settle every tunnel in a waiting process again: the program holds what it held before.
    for (int i = 0; i < tunnels; ++i) write_file(s.config(i), "hang\n");
    Sample end;
    EXPECT_TRUE(eventually([&] {
        if (!s.resting()) return false;
        end = sample(s.app->pid());
        return end.fds == base.fds && end.zombies == 0;
    }, 30s)) << "descriptors " << end.fds << " (at rest before: " << base.fds << "), zombies " << end.zombies;
    EXPECT_EQ(end.threads, base.threads);
    const int last = runs(s.config(0));
    EXPECT_EQ((*run_record(s.config(0), last))["fds"], first_fds) << "attempt " << last << " inherited more";

    EXPECT_LE(most.children, tunnels);
    EXPECT_LE(most.zombies, tunnels);
    EXPECT_LE(most.fds, base.fds + 2 * tunnels);
    EXPECT_LE(most.threads, base.threads);
    std::printf("soak: %d crashes in %.1f s (%.0f/s), %d samples; at rest %d fds %d threads; during the storm at "
                "most %d fds %d threads %d children %d zombies; after it %d fds %d threads\n",
                s.total_runs() - tunnels, seconds, (s.total_runs() - tunnels) / seconds, samples, base.fds,
                base.threads, most.fds, most.threads, most.children, most.zombies, end.fds, end.threads);

    s.app->close_input();
    EXPECT_EQ(s.app->wait_exit(), 0);
}

TEST(Soak, SigkillInTheMiddleOfTheStormLeavesNoTunnelProcess) {
    Storm s(2);
    ASSERT_TRUE(eventually([&] { return s.total_runs() == tunnels && s.resting(); }));
    ASSERT_GE(processes_naming(s.data.string()).size(), 2u + tunnels) << "the search finds the tunnels it must";
    write_file(s.home / "go", "");
    // Kill it while it forks as fast as it can: no child may slip past its parent's death.
    ASSERT_TRUE(eventually([&] { return s.total_runs() >= tunnels + 40; }, 60s));
    s.app->kill(SIGKILL);
    EXPECT_EQ(s.app->wait_exit(), -SIGKILL);
    std::vector<int> left;
    EXPECT_TRUE(eventually([&] {
        left = processes_naming(s.data.string());
        return left.empty();
    })) << left.size() << " tunnel processes outlived the program, the first " << left.front();
}

TEST(Soak, KeeperPassesKeepDescriptorsThreadsAndChildrenFlat) {
    const int passes = soak_passes();
    RawServer db(RawServer::silent());  // accepts and never speaks: each pass's database check waits out its read
    LinkService links;
    links.activation(Answer::json(200, {{"customerName", "Acme"},
                                        {"hostname", "acme.relay.example"},
                                        {"frp", {{"user", "link-user"}, {"secret", "s3cret"}}}}));
    links.serve(Answer::json(200, link("v1", logs_in,
                                       {{"dbAccess", true}, {"dbPort", db.port()}, {"dbKind", "mysql"},
                                        {"appAccess", true}, {"appPort", free_port()}})));
    Json door = {{"timings",
                  {{"sharePass", 2}, {"restartFirst", 50}, {"stopPause", 50}, {"probeReadLocal", 20},
                   {"probeRetryReadLocal", 10}}}};
    Headless app(Headless::Options{.env = {{"BRIDGE_URL", links.origin()},
                                           {"BRIDGE_CONNECT_FRPC", standin().string()},
                                           {"ZBC_TEST_DOOR", door.dump()}}});
    ASSERT_TRUE(app.call("add_share", {{"code", "TQ-AAAA-BBBB-CCCC"}})["ok"].get<bool>());
    // Counted the same way each time: while a pass waits on its held service call.
    auto held_sample = [&] {
        links.hold();
        EXPECT_TRUE(eventually([&] { return links.holding() == 1; }));
        Sample s = sample(app.pid());
        links.release();
        return s;
    };
    ASSERT_TRUE(links.wait_count(10));
    ASSERT_TRUE(eventually([&] { return children_of(app.pid()).size() == 1; }));
    const Sample base = held_sample();

    const auto began = std::chrono::steady_clock::now();
    const std::size_t start = links.count();
    Sample most;
    ASSERT_TRUE(eventually([&] {
        Sample now = sample(app.pid());
        most.fds = std::max(most.fds, now.fds);
        most.threads = std::max(most.threads, now.threads);
        most.children = std::max(most.children, now.children);
        return links.count() >= start + static_cast<std::size_t>(passes);
    }, std::chrono::milliseconds(std::max(60'000, passes * 100))));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    const Sample end = held_sample();

    EXPECT_EQ(end.fds, base.fds);
    EXPECT_EQ(end.threads, base.threads);
    EXPECT_EQ(end.children, 1);
    EXPECT_EQ(end.zombies, 0);
    // One service call and two local probes at most are open in a pass.
    EXPECT_LE(most.fds, base.fds + 4);
    EXPECT_LE(most.threads, base.threads);
    EXPECT_EQ(most.children, 1) << "the unchanged link restarted its tunnel";
    const int done = static_cast<int>(links.count() - start);
    std::printf("soak: %d keeper passes in %.1f s (%.0f/s); while a call is held %d fds %d threads before, %d fds "
                "%d threads after; at most %d fds %d threads %d children\n",
                done, seconds, done / seconds, base.fds, base.threads, end.fds, end.threads, most.fds, most.threads,
                most.children);
    app.close_input();
    EXPECT_EQ(app.wait_exit(), 0);
}

}  // namespace soak_test
}  // namespace zbc::test
