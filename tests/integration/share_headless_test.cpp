// A shared PC followed by the real program, driven headless: the test service answers the link's
// configuration, the stand-in tunnel program runs what the configuration says.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <thread>

#include "core/base/timefmt.hpp"
#include "support/program_run.hpp"
#include "support/support.hpp"
#include "support/share_fixtures.hpp"
#include "support/test_service.hpp"

namespace zbc::test {
namespace share_headless_test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Handed to the program through door() as its sharePass timing, in milliseconds. Tests also
// measure with it: a sleep of 3 * pass_ms is 750 ms, and ReconnectLeavesOneKeeperAndRestartsOnce
// takes it as the smallest gap allowed between two requests.
constexpr auto pass_ms = 250;
// Expected with the cutOff state after a 403 answer. The history test looks for the same words in
// the line of the cut.
constexpr auto disabled_text =
    "This server's link is disabled in Zelk Bridge. It comes back by itself when it is enabled again.";
// Expected after a 401. Both refusals end in cutOff, so the message is what tells them apart.
constexpr auto not_server_text =
    "This PC is not the server any more: its server code was used on another PC or in the Zelk Sync App. "
    "Remove this and enter a new server code to share this PC again.";

// A way in to the test service on a port of its own that the test opens and closes: while closed,
// nothing listens there and the service cannot be reached.
class Gateway {
public:
    // The port is chosen here but nothing is bound to it until open(), so origin() can be given to
    // the program while the service is still out of reach.
    explicit Gateway(unsigned short to) : to_(to), port_(free_port()) {}
    ~Gateway() { close(); }
    [[nodiscard]] std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

    void open() {
        // The listener and the wake pipe must both be in place before the thread starts, because
        // serve() uses them at once and without a lock.
        listener_.emplace(port_);
        ::pipe(wake_);
        thread_ = std::thread([this] { serve(); });
    }
    // One byte goes into the wake pipe and nobody reads it, so the pipe stays readable and the
    // single write ends serve() and each running pipe() thread alike.
    void close() {
        // A joinable thread stands for an open gateway. This makes the call harmless on a gateway
        // that was never opened, and on a second call such as the destructor's after an explicit
        // close.
        if (!thread_.joinable()) return;
        ::write(wake_[1], "x", 1);
        // The accepting thread has to end first, since it is the one that appends to pipes_; after
        // the join the vector can be walked without a lock. The wake pipe is closed last because
        // the other threads poll it until they leave.
        thread_.join();
        for (auto& t : pipes_) t.join();
        pipes_.clear();
        listener_.reset();
        ::close(wake_[0]);
        ::close(wake_[1]);
    }

private:
    // Accepts connections one after another and gives each its own thread, which relays between
    // the caller and a new connection to the service on to_.
    void serve() {
        while (true) {
            pollfd fds[2] = {{listener_->fd(), POLLIN, 0}, {wake_[0], POLLIN, 0}};
            ::poll(fds, 2, -1);
            // Checked before accept4: when only the wake pipe is ready no caller is waiting, and
            // accept4 on the blocking listener would hang and keep close() from joining.
            if (fds[1].revents) return;
            int in = ::accept4(listener_->fd(), nullptr, nullptr, SOCK_CLOEXEC);
            if (in < 0) continue;
            int out = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(to_);
            // If the service itself does not take the connection, the caller is hung up on and the
            // gateway goes on listening.
            if (::connect(out, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
                ::close(in);
                ::close(out);
                continue;
            }
            // The descriptors are captured by value because the loop reuses its locals. From here
            // on the new thread owns both and closes them at the end of pipe().
            pipes_.emplace_back([this, in, out] { pipe(in, out); });
        }
    }
    // Copies bytes both ways on one thread until one side ends, a read or write fails, or close()
    // wakes it. Both sockets are then closed together.
    void pipe(int a, int b) {
        char buf[8192];
        while (true) {
            pollfd fds[3] = {{a, POLLIN, 0}, {b, POLLIN, 0}, {wake_[0], POLLIN, 0}};
            ::poll(fds, 3, -1);
            if (fds[2].revents) break;
            // When both sides are readable, a goes first. Nothing of b is lost, since poll reports
            // it again in the next round.
            int from = fds[0].revents ? a : b, to = from == a ? b : a;
            ssize_t n = ::read(from, buf, sizeof buf);
            // A read of 0 is the end of the stream and a negative one an error. A write that takes
            // fewer bytes than were read, say 4096 of 8192, ends the relay too, as the rest is not
            // sent again.
            if (n <= 0 || ::write(to, buf, static_cast<std::size_t>(n)) != n) break;
        }
        ::close(a);
        ::close(b);
    }

    unsigned short to_;
    unsigned short port_;
    // Empty while the gateway is closed; resetting it is what makes the port stop listening.
    std::optional<Listener> listener_;
    // The threads poll the first end, close() writes to the second. open() makes a new pair each
    // time, so a byte left from an earlier close cannot end the next run.
    int wake_[2] = {-1, -1};
    std::thread thread_;
    // Appended to by serve() while it runs and read by close() after serve() has been joined,
    // which is why it has no lock.
    std::vector<std::thread> pipes_;
};

// Settings passed to the program in ZBC_TEST_DOOR to shorten its waits. Tests that need something
// else change the returned copy before dumping it, by adding a fault, lowering a limit or erasing
// one.
Json door() {
    // The local probe of a silent listener waits out its reads; keep them short.
    return {{"timings",
             {{"sharePass", pass_ms},
              {"restartFirst", 100},
              {"stopPause", 50},
              {"serviceTotal", 5000},
              {"probeReadLocal", 200},
              {"probeRetryReadLocal", 100}}}};
}

Headless::Options options(const std::string& origin, std::optional<fs::path> home = std::nullopt) {
    return Headless::Options{.env = {{"BRIDGE_URL", origin},
                                     {"BRIDGE_CONNECT_FRPC", double_path("frpc-standin").string()},
                                     {"ZBC_TEST_DOOR", door().dump()}},
                             .home = std::move(home)};
}

// Gives an empty optional when the program lists no such connection. Tests that go straight
// through the arrow therefore wait for a state first, which shows that the connection is listed.
std::optional<Json> view_of(Headless& app, const std::string& id) {
    Json c = app.connection(id);
    return c.is_null() ? std::nullopt : std::optional<Json>(std::move(c));
}
// A missing connection, a status that is not an object and a message that is null all come back as
// null. A comparison with nullptr says something only once the expected state has been awaited.
Json message_of(Headless& app, const std::string& id) {
    auto v = view_of(app, id);
    return v && v->at("status").is_object() ? v->at("status")["message"] : Json();
}

// What the stand-in noted about its runs for one configuration file.
int attempts(const fs::path& toml) {
    std::string t = read_file(fs::path(toml.string() + ".attempts"));
    return t.empty() ? 0 : std::stoi(t);
}
// Attempts are numbered from 1. Parsing is told not to throw, so a record that is not valid JSON
// comes back as a discarded value.
Json run_record(const fs::path& toml, int attempt) {
    return Json::parse(read_file(fs::path(toml.string() + ".run" + std::to_string(attempt) + ".json")), nullptr, false);
}
// Signal 0 delivers nothing and only checks that the process exists. ESRCH alone counts as gone:
// EPERM would mean it is there but belongs to someone else, and an ended child that nobody has
// waited for still exists.
bool gone(int pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }
// Tells whether a file was replaced, which its text cannot when the same bytes are written again:
// a file renamed over the old one brings its own inode number. 0 stands for no file.
ino_t inode(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A share stored by hand, as a previous run left it.
void store_share(const fs::path& data, const std::string& id, const std::string& user, std::optional<std::string> config,
                 std::optional<std::string> secret = "s3cret") {
    fs::create_directories(data);
    std::string path = (data / "connections.json").string();
    // Adds to a list that is already there, so a test can store several shares before it starts
    // the program.
    Json list = fs::exists(path) ? Json::parse(read_file(path)) : Json::array();
    list.push_back({{"id", id},
                    {"kind", {{"type", "share"}, {"user", user}}},
                    {"customerName", "Acme"},
                    {"pcName", "PC"},
                    {"server", "acme.relay.example"},
                    {"createdAt", "2026-01-02T03:04:05Z"}});
    write_file(path, list.dump(2));
    // Private files, as the program makes them.
    auto write_private = [](const fs::path& p, const std::string& text) {
        write_file(p, text);
        fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write);
    };
    // No value leaves the file out, while an empty string makes an empty file, the state of a
    // share that has not saved a configuration yet. The tests use both, and a real text for a
    // share that can run from its saved file.
    if (config) write_private(data / ("frpc-" + id + ".toml"), *config);
    if (secret) write_private(data / ("link-" + id + ".secret"), *secret);
}

// The program runs as a separate process, so the tests wait for a state with eventually() before
// they look at files or counts. To show that something does not happen, they let several more
// passes reach the service and then compare the counts.
class ShareHeadless : public ::testing::Test {
protected:
    // As a fixture member it outlives the locals of each test body, so the service is still there
    // while the program and the gateway are being taken down.
    LinkService links_;
};

TEST_F(ShareHeadless, AddedShareWritesItsConfigRunsTheTunnelAndShowsItsFacts) {
    // The answer to the server code given to add_share. Its user and secret must turn up again in
    // the body of the later configuration request.
    links_.activation(Answer::json(200, {{"customerName", "Acme"},
                                                   {"hostname", "acme.relay.example"},
                                                   {"frp", {{"user", "link-user"}, {"secret", "s3cret-marker"}}}}));
    // Connections are taken by the system but nobody accepts or speaks, so the port counts as
    // listening while the database check still fails for want of an answer.
    Listener db;
    // Nothing listens on this port. The app and the Files service both use it, so each check
    // reports that nothing answers, with its own advice.
    unsigned short closed = free_port();
    Json served = link("v1", "sleep 400\nout login to server success\nhang\n",
                       {{"dbAccess", true}, {"dbPort", db.port()}, {"dbKind", "postgres"}, {"appAccess", true},
                        {"appPort", closed}, {"services", {{{"name", "Files"}, {"port", closed}}}}});
    links_.serve(Answer::json(200, served));

    Headless app(options(links_.origin()));
    auto added = app.call("add_share", {{"code", "TQ-AAAA-BBBB-CCCC"}});
    ASSERT_TRUE(added["ok"]) << added.dump();
    std::string id = added["result"]["id"];
    fs::path toml = app.data() / ("frpc-" + id + ".toml");

    // connecting while the stand-in has not logged in yet, then connected.
    EXPECT_TRUE(eventually([&] { return app.state(id) == "connecting"; }));
    EXPECT_TRUE(eventually([&] { return app.state(id) == "connected"; }));
    EXPECT_EQ(read_file(toml), served["config"].get<std::string>());
    EXPECT_EQ(file_mode(toml), 0600u);
    Json run = run_record(toml, 1);
    // The tunnel program gets the path of the file and nothing else on its command line.
    EXPECT_EQ(run["args"], Json::array({"-c", toml.string()}));

    // The facts are awaited on their own, because a connected tunnel does not mean that the local
    // checks have finished.
    ASSERT_TRUE(eventually([&] { return view_of(app, id)->at("share").is_object(); }));
    Json expected = {{"version", "v1"},
                     {"customerName", "Acme"},
                     {"hostname", "acme.relay.example"},
                     {"appAccess", true},
                     {"appPort", closed},
                     {"appHttps", false},
                     {"appRoute", ""},
                     {"appUrl", ""},
                     {"dbAccess", true},
                     {"dbPort", db.port()},
                     {"dbKind", "postgres"},
                     {"remotePCs", 2},
                     {"services", {{{"name", "Files"}, {"port", closed}, {"https", false}, {"public", false}, {"url", ""}}}},
                     {"dbListening", true},
                     {"appListening", false},
                     // What the local checks find: a listener that never speaks, and nothing at all.
                     {"database",
                      {{"ok", false},
                       {"product", nullptr},
                       {"version", nullptr},
                       {"problem", "Something answers on port " + std::to_string(db.port()) +
                                       ", but it is not PostgreSQL (no answer)."},
                       {"found", nullptr}}},
                     {"instances", Json::array()},
                     {"api",
                      {{"ok", false},
                       {"status", nullptr},
                       {"problem", "Nothing answers on port " + std::to_string(closed) +
                                       " on this PC. Start the API, or check its port in Zelk Bridge."}}},
                     {"serviceChecks",
                      {{{"ok", false},
                        {"status", nullptr},
                        {"problem", "Nothing answers on port " + std::to_string(closed) +
                                        " on this PC. Start the program, or check the service's port in Zelk Bridge."}}}}};
    Json share = view_of(app, id)->at("share");
    EXPECT_EQ(share.dump(), expected.dump());  // keys in order too
    // The configuration text is meant for the tunnel alone and must not be listed with the facts.
    EXPECT_EQ(share.dump().find("\"config\""), std::string::npos);
    EXPECT_TRUE(app.wait_events(3));  // connecting, connected, the facts; the view can come before their events

    // The secret travels in the request body only.
    auto body = links_.bodies().front();
    EXPECT_EQ(Json::parse(body).dump(), R"({"secret":"s3cret-marker","sync":false,"user":"link-user"})");
    for (const auto& line : app.lines()) EXPECT_EQ(line.find("s3cret-marker"), std::string::npos) << line;

    // The end of input is the signal to quit. A clean exit also has to take the tunnel process
    // down, which the recorded pid shows.
    app.close_input();
    EXPECT_EQ(app.wait_exit(), 0);
    EXPECT_TRUE(eventually([&] { return gone(run["pid"].get<int>()); }));
    // Looked at after the exit, when the program can write nothing more to its error output.
    EXPECT_EQ(app.error_text().find("s3cret-marker"), std::string::npos);
}

TEST_F(ShareHeadless, SameVersionChangesNothingANewVersionRewritesAndRestartsOnce) {
    TempDir home;
    // The data folder under the given home. A share stored here before the start is found by the
    // program when it launches.
    fs::path data = home / "data/com.zelk.bridge-connect";
    store_share(data, "a1b2c3d4e5f6", "link-user", "");
    fs::path toml = data / "frpc-a1b2c3d4e5f6.toml";
    links_.serve(Answer::json(200, link("v1")));
    Headless app(options(links_.origin(), home.path()));

    ASSERT_TRUE(eventually([&] { return app.state("a1b2c3d4e5f6") == "connected"; }));
    ASSERT_TRUE(eventually([&] { return view_of(app, "a1b2c3d4e5f6")->at("share").is_object(); }));
    // The counts are taken after the facts have been published; taken earlier, the event that
    // announces them would look like an unwanted change.
    std::size_t seen = links_.count();
    int events = app.events();
    ino_t written = inode(toml);
    // When the third further request arrives, the two passes before it are over, so the checks
    // below cover whole passes with an unchanged version.
    ASSERT_TRUE(links_.wait_count(seen + 3));
    EXPECT_EQ(inode(toml), written);  // not written again
    EXPECT_EQ(attempts(toml), 1);     // not restarted
    EXPECT_EQ(app.events(), events);  // nothing to announce

    links_.serve(Answer::json(200, link("v2")));
    ASSERT_TRUE(eventually([&] { return read_file(toml) == link("v2")["config"]; }));
    ASSERT_TRUE(eventually([&] { return view_of(app, "a1b2c3d4e5f6")->at("share")["version"] == "v2"; }));
    seen = links_.count();
    ASSERT_TRUE(links_.wait_count(seen + 3));
    // One run for v1 and one for v2. The later passes that fetched v2 again added none.
    EXPECT_EQ(attempts(toml), 2);
    int first = run_record(toml, 1)["pid"];
    // The tunnel of the old version must end; otherwise two would be running for one share.
    EXPECT_TRUE(eventually([&] { return gone(first); }));
    EXPECT_TRUE(eventually([&] { return app.state("a1b2c3d4e5f6") == "connected"; }));
}

TEST_F(ShareHeadless, HistoryListsTheCutAndTheReturnAlsoAfterARestart) {
    TempDir home;
    fs::path data = home / "data/com.zelk.bridge-connect";
    store_share(data, "a1b2c3d4e5f6", "link-user", "");
    links_.serve(Answer::json(200, link("v1")));
    // Runs the history command as a process of its own on the same home. The caller's arguments go
    // after the id: {"--since", "1h"} becomes history a1b2c3d4e5f6 --since 1h.
    auto history = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {program().string(), "history", "a1b2c3d4e5f6"});
        return run_capture(args, home_env(home.path()));
    };
    // The lines of the human listing that carry `event`, and in which order they came.
    auto lines_with = [](const std::string& out, const std::string& event) {
        // An event counts only with two spaces before it and two spaces or the end of the line
        // after it, so the same word within a message is not taken for an event.
        std::vector<std::string> found;
        std::istringstream in(out);
        for (std::string l; std::getline(in, l);)
            if (l.find("  " + event + "  ") != std::string::npos || l.ends_with("  " + event)) found.push_back(l);
        return found;
    };
    {
        // The surrounding block ends this run, so the later one starts on the same home after this
        // program has gone.
        Headless app(options(links_.origin(), home.path()));
        ASSERT_TRUE(eventually([&] { return app.state("a1b2c3d4e5f6") == "connected"; }));
        // Each answer stays until its state is seen. Switched back sooner, the 403 could fall
        // between two passes and no cut would be recorded.
        links_.serve(Answer::json(403, {{"error", "Link disabled."}}));
        ASSERT_TRUE(eventually([&] { return app.state("a1b2c3d4e5f6") == "cutOff"; }));
        links_.serve(Answer::json(200, link("v1")));
        ASSERT_TRUE(eventually([&] { return app.state("a1b2c3d4e5f6") == "connected"; }));

        Json listed = app.call("connection_history", {{"id", "a1b2c3d4e5f6"}});
        ASSERT_EQ(listed["ok"], true) << listed.dump();
        std::vector<std::string> states;
        for (const auto& e : listed["result"]) {
            ASSERT_TRUE(parse_time(e["at"].get<std::string>())) << e.dump();
            if (e["type"] == "state") states.push_back(e["state"]);
        }
        auto cut = std::find(states.begin(), states.end(), "cutOff");
        ASSERT_NE(cut, states.end()) << listed.dump();
        // The search starts at the cut, because the connected entry from the first start would
        // otherwise satisfy it.
        EXPECT_NE(std::find(cut, states.end(), "connected"), states.end()) << listed.dump();

        Json bad = app.call("connection_history", {{"id", "a1b2c3d4e5f6"}, {"since", "yesterday"}});
        EXPECT_EQ(bad["ok"], false);
        EXPECT_NE(bad["error"].get<std::string>().find("RFC 3339"), std::string::npos) << bad.dump();
        Json unknown = app.call("connection_history", {{"id", "no-such-id"}});
        EXPECT_EQ(unknown["error"], "Connection not found.");
    }
    // Asked of the next run: the file kept both, with their times and messages.
    Headless again(options(links_.origin(), home.path()));
    ASSERT_TRUE(eventually([&] { return again.state("a1b2c3d4e5f6") == "connected"; }));
    auto listed = history({});
    ASSERT_EQ(listed.status, 0) << listed.err;
    auto cuts = lines_with(listed.out, "cut off");
    // A cut gives one line, however many passes were refused while it lasted.
    ASSERT_EQ(cuts.size(), 1u) << listed.out;
    EXPECT_NE(cuts[0].find(disabled_text), std::string::npos) << listed.out;
    // The time is everything before the first space of the line.
    EXPECT_TRUE(parse_time(cuts[0].substr(0, cuts[0].find(' ')))) << cuts[0];
    EXPECT_GE(lines_with(listed.out, "connected").size(), 3u) << listed.out;  // before, after, after the restart
    // The last connected comes after the cut, so the listing runs from old to new.
    EXPECT_LT(listed.out.find("cut off"), listed.out.rfind("connected"));

    auto json = history({"--since", "1h", "--json"});
    ASSERT_EQ(json.status, 0) << json.err;
    EXPECT_TRUE(Json::parse(json.out).is_array());
    // A valid time with nothing after it gets a sentence, whereas a text that is not a time is
    // refused with status 2 and named in the error.
    auto later = history({"--since", "2099-01-01T00:00:00Z"});
    EXPECT_EQ(later.out, "No history in this time.\n");
    auto wrong = history({"--since", "soon"});
    EXPECT_EQ(wrong.status, 2);
    EXPECT_NE(wrong.err.find("`soon` is not a time"), std::string::npos) << wrong.err;

    // Removed with its connection.
    const fs::path file = data / "history-a1b2c3d4e5f6.jsonl";
    // Checked first, so that the file's absence after the removal proves something.
    ASSERT_TRUE(fs::exists(file));
    ASSERT_EQ(again.call("remove_connection", {{"id", "a1b2c3d4e5f6"}})["ok"], true);
    EXPECT_TRUE(eventually([&] { return !fs::exists(file); }));
}

TEST_F(ShareHeadless, AFullDiskCostsTheHistoryEntriesNeverTheTunnel) {
    TempDir home;
    store_share(home / "data/com.zelk.bridge-connect", "a1b2c3d4e5f6", "link-user", "");
    links_.serve(Answer::json(200, link("v1")));
    Json full = door();
    // Makes the program's history writes fail as if the disk were full, while the share's other
    // files are written as usual.
    full["fault"] = {{"historyNoSpace", 1000}};
    auto o = options(links_.origin(), home.path());
    o.env["ZBC_TEST_DOOR"] = full.dump();
    Headless app(o);
    ASSERT_TRUE(eventually([&] { return app.state("a1b2c3d4e5f6") == "connected"; }));
    Json listed = app.call("connection_history", {{"id", "a1b2c3d4e5f6"}});
    ASSERT_EQ(listed["ok"], true) << listed.dump();
    // The loss itself has to be listed: a skipped entry gives the reason. If there are several,
    // the last one decides.
    bool said = false;
    for (const auto& e : listed["result"])
        if (e["type"] == "skipped")
            said = e["message"].get<std::string>().find("No space left on device") != std::string::npos;
    EXPECT_TRUE(said) << listed.dump();
    EXPECT_FALSE(fs::exists(home / "data/com.zelk.bridge-connect/history-a1b2c3d4e5f6.jsonl"));
}

TEST_F(ShareHeadless, RefusedLinkIsCutOffAndComesBackUnasked) {
    TempDir home;
    fs::path data = home / "data/com.zelk.bridge-connect";
    store_share(data, "a1b2c3d4e5f6", "link-user", "");
    fs::path toml = data / "frpc-a1b2c3d4e5f6.toml";
    links_.serve(Answer::json(200, link("v1")));
    Headless app(options(links_.origin(), home.path()));
    ASSERT_TRUE(eventually([&] { return app.state("a1b2c3d4e5f6") == "connected"; }));
    // The run count is followed through the whole test: 1 at the start, 2 when the link returns, 3
    // from the saved file during the 500, 4 once a configuration is fetched again, and still 4
    // after the 401.
    int first = run_record(toml, 1)["pid"];

    links_.serve(Answer::json(403, {{"error", "Link disabled."}}));
    ASSERT_TRUE(eventually([&] { return app.state("a1b2c3d4e5f6") == "cutOff"; }));
    EXPECT_EQ(message_of(app, "a1b2c3d4e5f6"), disabled_text);
    EXPECT_TRUE(eventually([&] { return gone(first); }));
    // The facts of the last good pass stay.
    EXPECT_EQ(view_of(app, "a1b2c3d4e5f6")->at("share")["version"], "v1");

    // The same version as before counts as new after a refusal.
    links_.serve(Answer::json(200, link("v1")));
    ASSERT_TRUE(eventually([&] { return app.state("a1b2c3d4e5f6") == "connected"; }));
    EXPECT_EQ(attempts(toml), 2);

    // After a refusal nothing counts as applied: a service that then fails starts the saved file.
    links_.serve(Answer::json(403, {{"error", "Link disabled."}}));
    ASSERT_TRUE(eventually([&] { return app.state("a1b2c3d4e5f6") == "cutOff"; }));
    // A 500 is a failure and not a refusal, so the share may run from its saved file, where a 403
    // had stopped it.
    links_.serve(Answer::text(500, "<html>down</html>", "text/html"));
    ASSERT_TRUE(eventually([&] { return app.state("a1b2c3d4e5f6") == "connected"; }));
    EXPECT_EQ(message_of(app, "a1b2c3d4e5f6"), nullptr);
    EXPECT_EQ(attempts(toml), 3);
    // Started from the saved file, a fetched configuration is applied afresh.
    links_.serve(Answer::json(200, link("v1")));
    ASSERT_TRUE(eventually([&] { return attempts(toml) == 4; }));

    links_.serve(Answer::json(401, {{"error", "Not the server."}}));
    ASSERT_TRUE(eventually([&] { return app.state("a1b2c3d4e5f6") == "cutOff"; }));
    EXPECT_EQ(message_of(app, "a1b2c3d4e5f6"), not_server_text);
    EXPECT_EQ(attempts(toml), 4);
}

TEST_F(ShareHeadless, ServiceDownRunsFromTheSavedFileUntilItAnswers) {
    // Not opened yet: the service already has its answer ready, but the program cannot reach it.
    Gateway gateway(links_.port());
    TempDir home;
    fs::path data = home / "data/com.zelk.bridge-connect";
    // The comment line in front makes this text differ from the served configuration, so the
    // content of the file shows which of the two is in use.
    const std::string saved = "# saved\n" + std::string(logs_in);
    store_share(data, "a1b2c3d4e5f6", "link-user", saved);
    fs::path toml = data / "frpc-a1b2c3d4e5f6.toml";
    links_.serve(Answer::json(200, link("v1")));
    Headless app(options(gateway.origin(), home.path()));

    ASSERT_TRUE(eventually([&] { return app.state("a1b2c3d4e5f6") == "connected"; }));
    EXPECT_EQ(message_of(app, "a1b2c3d4e5f6"), nullptr);
    EXPECT_EQ(read_file(toml), saved);
    EXPECT_EQ(attempts(toml), 1);
    // The facts come from the service, so a share that runs from its saved file has none to show
    // yet.
    EXPECT_EQ(view_of(app, "a1b2c3d4e5f6")->at("share"), nullptr);
    // The running tunnel is left alone pass after pass.
    std::this_thread::sleep_for(std::chrono::milliseconds(3 * pass_ms));
    EXPECT_EQ(attempts(toml), 1);
    EXPECT_EQ(message_of(app, "a1b2c3d4e5f6"), nullptr);

    gateway.open();
    ASSERT_TRUE(eventually([&] { return read_file(toml) == link("v1")["config"]; }));
    // Further passes are let through before counting, so a second restart with the same version
    // would be noticed.
    std::size_t seen = links_.count();
    ASSERT_TRUE(links_.wait_count(seen + 3));
    EXPECT_EQ(attempts(toml), 2);  // restarted once, from the fetched configuration
    EXPECT_TRUE(eventually([&] { return app.state("a1b2c3d4e5f6") == "connected"; }));
    EXPECT_EQ(view_of(app, "a1b2c3d4e5f6")->at("share")["version"], "v1");
}

TEST_F(ShareHeadless, NoUsableConfigurationShowsWhyAndKeepsTrying) {
    TempDir home;
    fs::path data = home / "data/com.zelk.bridge-connect";
    // A complete answer apart from its configuration text, so the emptiness alone is what gets
    // reported.
    Json empty = link("v1");
    empty["config"] = "";
    // Every case has its own user, by which the service picks the answer, so one run of the
    // program can hold all four shares.
    struct Case {
        std::string id, user;
        std::optional<Answer> reply;
        bool secret;
        std::string starts, ends;  // the whole message when `ends` is empty
    } cases[] = {
        {"aaaaaaaaaaa1", "u500", Answer::text(500, "<html>oops</html>", "text/html"), true,
         "Zelk Bridge refused (HTTP 500). It keeps trying.", ""},
        {"aaaaaaaaaaa2", "unreadable", Answer::json(200, {{"config", "x"}, {"version", "v1"}}), true,
         "Zelk Bridge sent an answer this app cannot read: ", " It keeps trying."},
        {"aaaaaaaaaaa3", "empty", Answer::json(200, empty), true,
         "Zelk Bridge sent an empty config. Update Zelk Bridge Connect. It keeps trying.", ""},
        {"aaaaaaaaaaa4", "nosecret", std::nullopt, false, "read the link secret It keeps trying.", ""},
    };
    for (auto& c : cases) {
        // As a new share leaves it: an empty configuration file.
        store_share(data, c.id, c.user, "", c.secret ? std::optional<std::string>("s") : std::nullopt);
        // The share without a secret gets no answer prepared, because its pass is expected to fail
        // on reading the secret.
        if (c.reply) links_.serve(*c.reply, c.user);
    }
    Headless app(options(links_.origin(), home.path()));
    for (const auto& c : cases) {
        ASSERT_TRUE(eventually([&] { return app.state(c.id) == "error"; })) << c.user;
        std::string m = message_of(app, c.id).get<std::string>();
        // Where the middle of a message holds the reader's own detail, only its start and end are
        // compared.
        if (c.ends.empty()) EXPECT_EQ(m, c.starts) << c.user;
        else {
            EXPECT_TRUE(m.starts_with(c.starts)) << m;
            EXPECT_TRUE(m.ends_with(c.ends)) << m;
        }
        EXPECT_EQ(view_of(app, c.id)->at("share"), nullptr) << c.user;
    }
    // It keeps asking.
    std::size_t seen = links_.count("u500");
    EXPECT_TRUE(links_.wait_count(seen + 2, "u500"));

    // Unreachable, with no saved configuration.
    TempDir other;
    fs::path data2 = other / "data/com.zelk.bridge-connect";
    store_share(data2, "bbbbbbbbbbb1", "link-user", std::nullopt);
    // A free port with no listener, so connecting fails without any service being involved.
    std::string origin = "http://127.0.0.1:" + std::to_string(free_port());
    Headless down(options(origin, other.path()));
    ASSERT_TRUE(eventually([&] { return down.state("bbbbbbbbbbb1") == "error"; }));
    std::string m = message_of(down, "bbbbbbbbbbb1").get<std::string>();
    EXPECT_TRUE(m.starts_with("Could not reach Zelk Bridge (" + origin + "). Check this PC's internet connection. (")) << m;
    EXPECT_TRUE(m.ends_with(" It keeps trying.")) << m;
    EXPECT_FALSE(fs::exists(data2 / "frpc-bbbbbbbbbbb1.toml.attempts"));  // no tunnel was tried
}

// A service that takes the call and never answers fails every pass the same way, however long libcurl
// says it waited: the share stays as it was shown, with nothing announced again.
TEST_F(ShareHeadless, AHaltedShareFailingTheSameWayIsAnnouncedOnce) {
    TempDir home;
    fs::path data = home / "data/com.zelk.bridge-connect";
    store_share(data, "ccccccccccc1", "link-user", std::nullopt);
    // Requests are taken and then kept waiting, so each pass ends by running into its time limit.
    links_.hold();
    Json d = door();
    // With a pause of 50 ms and a limit of 150 ms a failing pass takes about 200 ms, so the six
    // further requests awaited below take a little over a second.
    d["timings"]["sharePass"] = 50;
    d["timings"]["serviceTotal"] = 150;
    Headless::Options o = options(links_.origin(), home.path());
    o.env["ZBC_TEST_DOOR"] = d.dump();
    Headless app(o);
    ASSERT_TRUE(eventually([&] { return app.state("ccccccccccc1") == "error"; }));
    const Json first = view_of(app, "ccccccccccc1")->at("status");
    const std::string m = first["message"];
    EXPECT_TRUE(m.starts_with("Could not reach Zelk Bridge (" + links_.origin() + "). Check this PC's internet connection. (")) << m;
    // The time waited differs a little from pass to pass. Were it part of the message, each
    // failure would look new and be announced again.
    EXPECT_EQ(m.find("millisecond"), std::string::npos) << m;
    const int events = app.events();
    ASSERT_TRUE(links_.wait_count(links_.count() + 6));
    // The pass after the last counted one may still be under way; the status as listed is what stays.
    EXPECT_EQ(view_of(app, "ccccccccccc1")->at("status"), first);
    EXPECT_EQ(app.events(), events);
    links_.release();
}

// The link secret goes with every pass: a redirect may never carry it to another origin.
TEST_F(ShareHeadless, ALinkRedirectedElsewhereNeverSendsTheSecretThere) {
    struct Case {
        const char* name;
        int status;
        bool second_hop;  // the first hop stays within the origin, the second leaves it
    };
    const Case cases[] = {{"307", 307, false}, {"302 on the second hop", 302, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestService svc;
        TestService elsewhere;
        // The other origin would hand out a working configuration, so a program that followed the
        // redirect would end up connected and not in error.
        elsewhere.on("/api/link/config", Reply::json(200, link("v1")));
        const std::string away = elsewhere.origin() + "/api/link/config";
        if (c.second_hop) {
            // This hop stays within the origin and may be followed, so the check has to be made
            // again at the next one and not just on the first redirect.
            svc.on("/api/link/config", Reply::redirect(307, "/api/link/config/moved"));
            svc.on("/api/link/config/moved", Reply::redirect(c.status, away));
        } else {
            svc.on("/api/link/config", Reply::redirect(c.status, away));
        }
        TempDir home;
        const std::string id = "ccccccccccc1";
        store_share(home / "data/com.zelk.bridge-connect", id, "link-user", "", "the-link-s3cret");
        Headless app(options(svc.origin(), home.path()));
        // Waits for repeated passes, since one that refused the redirect only the first time would
        // still give the secret away later.
        ASSERT_TRUE(eventually([&] { return svc.requests("/api/link/config").size() >= 3; })) << "three passes";
        ASSERT_TRUE(eventually([&] { return app.state(id) == "error"; }));
        EXPECT_EQ(message_of(app, id),
                  "Zelk Bridge sent this PC elsewhere (" + elsewhere.origin() + "); nothing was sent there. It keeps trying.");
        // No request at all may arrive there, not even one without the secret. The streamed text
        // is evaluated only on failure, when there is a first request to show.
        EXPECT_TRUE(elsewhere.requests().empty()) << elsewhere.requests().front().body;
        // Shows that the secret really was in the request to the share's own service; without this
        // the check above could pass for want of anything to leak.
        EXPECT_NE(svc.requests("/api/link/config").front().body.find("the-link-s3cret"), std::string::npos);
    }
}

// Quitting never waits out a probe still reading from a database that accepts and never answers:
// the probe's result is dropped.
TEST_F(ShareHeadless, EndOfInputDoesNotWaitForARunningProbe) {
    Listener db;
    links_.serve(Answer::json(200, link("v1", "out login to server success\nhang\n",
                                        {{"dbAccess", true}, {"dbPort", db.port()}, {"dbKind", "postgres"}})));
    TempDir home;
    const std::string id = "ccccccccccc2";
    store_share(home / "data/com.zelk.bridge-connect", id, "link-user", std::nullopt);
    Headless::Options o = options(links_.origin(), home.path());
    // The probe's own read limits, which are seconds long.
    Json quick = door();
    // With the short limits from door() the probe would give up after 200 ms and the exit would be
    // quick even if it did wait, so the test would prove nothing.
    quick["timings"].erase("probeReadLocal");
    quick["timings"].erase("probeRetryReadLocal");
    o.env["ZBC_TEST_DOOR"] = quick.dump();
    Headless app(o);

    // A listening socket turns readable when a caller is waiting, so this returns once the probe
    // has connected, or fails after 20 seconds.
    pollfd p{db.fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 20'000), 1) << "the probe connects";
    // Accepted and kept open without a word, which leaves the probe waiting in its read when the
    // input is closed.
    const int held = ::accept4(db.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(held, 0);
    const auto began = Clock::now();
    app.close_input();
    EXPECT_EQ(app.wait_exit(), 0);
    // The bound tells something only while it is shorter than the probe's own reads; keep it so if
    // those limits change.
    EXPECT_LT(Clock::now() - began, 3s) << "the exit waited for the probe's reads";
    ::close(held);
}

TEST_F(ShareHeadless, AFailedWriteKeepsTheOldFileAndPublishesTheFacts) {
    TempDir home;
    fs::path data = home / "data/com.zelk.bridge-connect";
    store_share(data, "a1b2c3d4e5f6", "link-user", "");
    fs::path toml = data / "frpc-a1b2c3d4e5f6.toml";
    links_.serve(Answer::json(200, link("v1")));
    Headless app(options(links_.origin(), home.path()));
    ASSERT_TRUE(eventually([&] { return app.state("a1b2c3d4e5f6") == "connected"; }));

    // Root can write anywhere, but not a file where a folder stands.
    fs::create_directory(toml.string() + ".tmp");
    links_.serve(Answer::json(200, link("v2")));
    ASSERT_TRUE(eventually([&] { return app.state("a1b2c3d4e5f6") == "error"; }));
    EXPECT_EQ(message_of(app, "a1b2c3d4e5f6"), "Could not save the config: write " + toml.string());
    // The failed write happened beside the configuration, so the file still holds v1 in full.
    EXPECT_EQ(read_file(toml), link("v1")["config"]);
    // The facts follow the service even when the configuration could not be saved, so the view
    // already says v2 while the file says v1.
    EXPECT_TRUE(eventually([&] { return view_of(app, "a1b2c3d4e5f6")->at("share")["version"] == "v2"; }));

    // With the obstacle gone a later pass writes v2, although that version has been seen before: a
    // failed write does not count as applied.
    fs::remove(toml.string() + ".tmp");
    ASSERT_TRUE(eventually([&] { return read_file(toml) == link("v2")["config"]; }));
    EXPECT_TRUE(eventually([&] { return app.state("a1b2c3d4e5f6") == "connected"; }));
    EXPECT_EQ(file_mode(toml), 0600u);
}

TEST_F(ShareHeadless, RemoveMidPassLeavesNothingBehind) {
    TempDir home;
    fs::path data = home / "data/com.zelk.bridge-connect";
    store_share(data, "a1b2c3d4e5f6", "link-user", "");
    fs::path toml = data / "frpc-a1b2c3d4e5f6.toml";
    links_.serve(Answer::json(200, link("v1")));
    Headless app(options(links_.origin(), home.path()));
    ASSERT_TRUE(eventually([&] { return app.state("a1b2c3d4e5f6") == "connected"; }));
    int pid = run_record(toml, 1)["pid"];

    // The next pass is inside the service call, with a new version waiting to be applied.
    links_.serve(Answer::json(200, link("v2")));
    links_.hold();
    // One held request means that a pass is now waiting inside the service call, the moment at
    // which the removal has to work.
    ASSERT_TRUE(eventually([&] { return links_.holding() == 1; }));
    auto removed = app.call("remove_connection", {{"id", "a1b2c3d4e5f6"}});
    EXPECT_EQ(removed["ok"], true);
    EXPECT_EQ(links_.holding(), 1);  // it did not wait for the service
    // Taken before the release, so a pass that went on after the removal would show as a higher
    // count.
    std::size_t seen = links_.count();
    links_.release();

    EXPECT_TRUE(eventually([&] { return gone(pid); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(4 * pass_ms));  // several passes' worth
    EXPECT_EQ(links_.count(), seen);
    EXPECT_FALSE(fs::exists(toml));
    EXPECT_EQ(attempts(toml), 1);
    EXPECT_EQ(view_of(app, "a1b2c3d4e5f6"), std::nullopt);
    app.close_input();
    EXPECT_EQ(app.wait_exit(), 0);
}

TEST_F(ShareHeadless, ReconnectLeavesOneKeeperAndRestartsOnce) {
    TempDir home;
    fs::path data = home / "data/com.zelk.bridge-connect";
    store_share(data, "a1b2c3d4e5f6", "link-user", "");
    fs::path toml = data / "frpc-a1b2c3d4e5f6.toml";
    links_.serve(Answer::json(200, link("v1")));
    Headless app(options(links_.origin(), home.path()));
    ASSERT_TRUE(eventually([&] { return app.state("a1b2c3d4e5f6") == "connected"; }));
    ASSERT_TRUE(eventually([&] { return attempts(toml) == 1; }));

    auto again = app.call("reconnect", {{"id", "a1b2c3d4e5f6"}});
    ASSERT_EQ(again["ok"], true);
    ASSERT_TRUE(eventually([&] { return attempts(toml) == 2; }));
    // Counted after the restart, so the gaps measured below belong to the time when only the new
    // keeper should be asking.
    std::size_t from = links_.count();
    ASSERT_TRUE(links_.wait_count(from + 4));
    EXPECT_EQ(attempts(toml), 2);
    // One keeper: its requests are at least a pause apart.
    auto times = links_.times();
    // Starts at from + 1 so that both requests of every pair came after the reconnect. With from
    // at 5 the first gap is times[6] - times[5]. A second keeper would put its requests between
    // these and bring some gaps below 250 ms.
    for (std::size_t i = from + 1; i < times.size(); ++i)
        EXPECT_GE(times[i] - times[i - 1], std::chrono::milliseconds(pass_ms)) << i;

    app.close_input();
    EXPECT_EQ(app.wait_exit(), 0);
    // The second run is the one the reconnect started, so it is the process that must end with the
    // program.
    int last = run_record(toml, 2)["pid"];
    EXPECT_TRUE(eventually([&] { return gone(last); }));
}

}  // namespace share_headless_test
}  // namespace zbc::test
