// The supervisor with real stand-in processes, driven directly so each status change can be seen.
#include "core/tunnels/supervisor.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <csignal>
#include <set>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>

#include "tunnel_rig.hpp"

namespace zbc {
namespace supervisor_test {

using namespace std::chrono_literals;
using test::eventually;
namespace fs = std::filesystem;

// The wording shown for a relay timeout, kept in one place because two tests compare against it
// exactly.
const std::string relay = "Cannot reach the Zelk relay. Check this PC's internet connection; it keeps trying.";

// Short restart and stop pauses let a test see several attempts within its polling time. The
// remaining timings keep their defaults.
Timings quick() {
    Timings t;
    t.restartFirst = 30ms;
    t.restartCap = 60ms;
    t.stopPause = 100ms;
    return t;
}

// A status without its start time, which differs from run to run, so that whole histories can be
// compared with ==.
struct Seen {
    State state;
    std::optional<std::string> message;
    bool operator==(const Seen&) const = default;
};

// Lets GoogleTest print a failed comparison as text, such as "Connecting/-" in form, where the
// dash marks an absent message.
std::ostream& operator<<(std::ostream& os, const Seen& s) {
    return os << state_text(s.state) << "/" << s.message.value_or("-");
}

// Both counts come from /proc: one entry for an open descriptor, one for a thread. They are meant
// for comparing before and after, not as exact totals.
int fd_count() { return test::count_entries("/proc/self/fd"); }
int thread_count() { return test::count_entries("/proc/self/task"); }

// Joins a store in a temporary folder, a runtime and a supervisor, and records what the supervisor
// announces. Tests write a script with client(), start it, then read now() for the current status
// or seen() for the history.
class Rig {
public:
    // The timings are set before the supervisor exists, so that its first attempt already uses
    // them. The callback captures this, so the Rig must not move or go away while the supervisor
    // can still announce.
    explicit Rig(fs::path frpc = test::standin(), Timings t = quick()) {
        set_timings(t);
        store_ = std::make_shared<const Store>(*Store::open(dir_ / "data"));
        sup_ = std::make_unique<Supervisor>(runtime_, std::move(frpc), store_, [this] { noted(); });
    }
    // Tunnels are stopped while the runtime can still run the stopping task, then the supervisor
    // goes, then the runtime. After shutdown() the first step is skipped, since the runtime could
    // no longer run it, and runtime_.shutdown() is called a second time.
    ~Rig() {
        if (!shut_) stop_all();
        sup_.reset();
        runtime_.shutdown();
    }

    Supervisor& sup() { return *sup_; }
    Runtime& runtime() { return runtime_; }
    // Ends the runtime with every task still waiting where it is.
    void shutdown() {
        // Tells the destructor not to send stop_all to a runtime that has ended.
        shut_ = true;
        runtime_.shutdown();
    }
    const Store& store() { return *store_; }
    fs::path config(const std::string& id) { return store_->config_path(id); }
    fs::path dir(const std::string& name) { return dir_ / name; }

    Connection client(const std::string& id, const std::string& script, std::uint16_t port = 3307) {
        test::write_file(config(id), script);
        Connection c;
        c.id = id;
        c.kind = DatabaseKind{port, DbKind::MySql};
        c.customerName = "Head Office";
        return c;
    }

    void stop_all() { runtime_.run_sync<void>([this]() { return sup_->stop_all(); }); }
    void stop_and_wait(const std::string& id) {
        // Blocks the test thread until the stopping task is done. The id is captured by value, so
        // the task does not depend on the caller's string.
        runtime_.run_sync<void>([this, id]() { return sup_->stop_and_wait(id); });
    }

    // Every status the change callback saw for `watch`, in order.
    std::vector<Seen> seen() {
        // The copy is made under the lock because the callback may be adding entries from a
        // runtime thread.
        std::lock_guard lock(m_);
        return seen_;
    }
    int notes() {
        std::lock_guard lock(m_);
        return notes_;
    }
    // Choose the id before starting its tunnel, or its first statuses go unrecorded. The default
    // is "a1".
    void watch(const std::string& id) {
        std::lock_guard lock(m_);
        watch_ = id;
    }
    // Asks the supervisor directly instead of the recorded history. An id with no status gives
    // nullopt, which compares unequal to a Seen.
    std::optional<Seen> now(const std::string& id) {
        auto s = sup_->status(id);
        if (!s) return std::nullopt;
        return Seen{s->state, s->message};
    }

private:
    // The announcement carries no data, so the watched id's status is looked up afterwards. An
    // announcement about another id therefore adds the watched status again, unchanged. A watched
    // id without a status adds nothing, though the note is still counted.
    void noted() {
        std::string id;
        {
            std::lock_guard lock(m_);
            ++notes_;
            id = watch_;
        }
        // The supervisor is called with m_ released, so this lock is not held while the supervisor
        // takes its own. The null check covers an announcement that comes while sup_ is not set.
        auto s = sup_ ? sup_->status(id) : std::nullopt;
        std::lock_guard lock(m_);
        if (s) seen_.push_back(Seen{s->state, s->message});
    }

    // Destroyed after the other members, so the folder is still there while they shut down.
    test::TempDir dir_;
    // AStopSentBeforeTheTaskLooksIsNotLost blocks the task threads with two posted waits. If the
    // number of those threads changes here, its loop must change with it.
    Runtime runtime_{2, 2};
    std::shared_ptr<const Store> store_;
    std::unique_ptr<Supervisor> sup_;
    std::mutex m_;
    std::string watch_ = "a1";
    bool shut_ = false;
    std::vector<Seen> seen_;
    int notes_ = 0;
};

// Follows one normal start from status to log to process. The success line comes twice, once in
// colour, yet Connected is announced once and both lines are logged without the colour codes.
TEST(Supervisor, ConnectsLogsAndStartsTheProgramExactly) {
    Rig rig;
    rig.sup().start(rig.client("a1", "out \\e[1;32mstart visitor success\\e[0m\nout start visitor success\nhang\n"));
    EXPECT_TRUE(rig.sup().is_running("a1"));
    fs::path log = rig.store().log_path("a1");
    ASSERT_TRUE(eventually([&] { return test::read_file(log) == "start visitor success\nstart visitor success\n"; }));
    EXPECT_EQ(rig.seen(), (std::vector<Seen>{{State::Connecting, {}}, {State::Connected, {}}}));
    auto run = test::run_record(rig.config("a1"), 1);
    ASSERT_TRUE(run);
    EXPECT_EQ((*run)["args"], (test::Json{"-c", rig.config("a1").string()}));
    EXPECT_EQ((*run)["stdin"], "");
    // The input is empty and already at its end, so a program that reads from it gets an end of
    // file instead of waiting.
    EXPECT_TRUE((*run)["stdinEnded"].get<bool>());
    // Just the three standard descriptors. Another number here would mean that a pipe or socket of
    // this process leaked into the tunnel program.
    EXPECT_EQ((*run)["fds"], (test::Json{0, 1, 2}));
}

TEST(Supervisor, TheProgramStartsWithDefaultSignalHandling) {
    // Whatever this program ignores or blocks, the tunnel program must not inherit it.
    auto old_handler = std::signal(SIGUSR1, SIG_IGN);
    // Blocking and ignoring are separate inherited states, so each gets its own signal: SIGUSR1 is
    // ignored and SIGUSR2 blocked.
    sigset_t block, old_mask;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR2);
    ::pthread_sigmask(SIG_BLOCK, &block, &old_mask);
    {
        Rig rig;  // its spawner thread inherits the mask
        rig.sup().start(rig.client("a1", "hang\n"));
        ASSERT_TRUE(eventually([&] { return test::run_record(rig.config("a1"), 1).has_value(); }));
        auto run = *test::run_record(rig.config("a1"), 1);
        // The masks are in hexadecimal, with signal n at bit n - 1. Where SIGUSR1 is 10, an
        // inherited ignore would set bit 9 and the text would end in 200 instead of zeros.
        EXPECT_EQ(run["sigIgn"], "0000000000000000");
        EXPECT_EQ(run["sigBlk"], "0000000000000000");
    }
    ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    // Signal settings belong to the whole process, so both are put back for the tests that follow,
    // after the Rig has gone.
    std::signal(SIGUSR1, old_handler);
}

// A start that finds no descriptor left says so in a sentence with the limit, not in the system's words.
TEST(Supervisor, AStartWithNoDescriptorLeftSaysSoPlainly) {
    Rig r;  // its spawner has raised the limit already, once for this process
    Connection c = r.client("a1", "out start visitor success\nhang\n");
    rlimit was{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &was), 0);
    // The lowest limit that leaves three numbers free: /dev/null and one pipe, not the second pipe.
    std::set<int> open;
    // Collects the numbers in use by name, because the limit bounds the highest descriptor number
    // and not how many are open. Gaps between open numbers therefore count as free ones.
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) open.insert(std::stoi(e.path().filename().string()));
    int limit = 0;
    // The limit ends one past the third free number. With 0 to 9 open, 10, 11 and 12 are counted
    // as free and the loop leaves limit at 13.
    for (int free = 0; free < 3; ++limit)
        if (!open.contains(limit)) ++free;
    // The soft limit alone is lowered. Keeping the hard limit as it was is what allows the process
    // to raise the soft one again without privileges.
    rlimit tight{static_cast<rlim_t>(limit), was.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    r.sup().start(c);
    const Seen sentence{State::Error,
                        "There are not enough open files left to start this tunnel: this program may have " +
                            std::to_string(limit) +
                            " open at once, and each tunnel takes four. Stop some connections, or raise the limit of "
                            "open files (ulimit -n) and start the program again. It tries again after a pause."};
    // The result is kept and checked later, so that the limit is restored first. A failure
    // reported under the tight limit could itself run out of descriptors.
    bool said = eventually([&] { return r.now("a1") == sentence; });
    ::setrlimit(RLIMIT_NOFILE, &was);
    EXPECT_TRUE(said) << r.now("a1").value_or(Seen{State::Connecting, "none"});
    // With the limit back, the next attempt runs.
    EXPECT_TRUE(eventually([&] { return r.now("a1") == Seen{State::Connected, std::nullopt}; }));
}

// Covers both ways a process can end, by exit code and by signal, since the message words them
// differently.
TEST(Supervisor, ExitWhileConnectedSaysHowAndRestartsWithAFreshLog) {
    struct Case {
        std::string end;
        std::string wording;
    } cases[] = {{"exit 3", "exit status: 3"}, {"kill 15", "signal: 15 (SIGTERM)"}};
    for (const auto& c : cases) {
        Rig rig;
        fs::path go = rig.dir("go");
        // The first run connects and then waits for the go file, so the test sees Connected before
        // it lets the program end. The second run prints an ordinary line and stays.
        rig.sup().start(rig.client("a1", "@1 out start visitor success\n@1 waitfile " + go.string() + "\n@1 " + c.end +
                                             "\n@2 out second attempt\n@2 hang\n"));
        ASSERT_TRUE(eventually([&] { return rig.now("a1") == Seen{State::Connected, {}}; }));
        test::write_file(go, "");
        fs::path log = rig.store().log_path("a1");
        // The log holds the second run's line alone, which shows that the restart emptied it.
        ASSERT_TRUE(eventually([&] { return test::read_file(log) == "second attempt\n"; })) << test::read_file(log);
        ASSERT_TRUE(eventually([&] { return rig.seen().size() >= 4; }));
        // After the "restarting" message, the second run's first line brings back a plain
        // Connecting without text.
        EXPECT_EQ(rig.seen(), (std::vector<Seen>{{State::Connecting, {}},
                                                 {State::Connected, {}},
                                                 {State::Connecting, "The tunnel stopped (" + c.wording + "); restarting."},
                                                 {State::Connecting, {}}}));
    }
}

// The timeout line sets the relay error, and the exit that follows must not cover it with the less
// useful "tunnel stopped" message. The second run prints nothing, so here the new attempt itself
// clears the error.
TEST(Supervisor, ExitAfterATimeoutKeepsTheRelayMessage) {
    Rig rig;
    rig.sup().start(rig.client("a1", "@1 out start visitor success\n@1 out dial tcp 1.2.3.4:7000: i/o timeout\n@1 exit 1\n@2 hang\n"));
    ASSERT_TRUE(eventually([&] { return test::runs(rig.config("a1")) == 2 && rig.seen().size() >= 4; }));
    EXPECT_EQ(rig.seen(), (std::vector<Seen>{{State::Connecting, {}},
                                             {State::Connected, {}},
                                             {State::Error, relay},
                                             {State::Connecting, {}}}));
}

// A program that ends before saying anything that counts (a configuration it refuses) is an error
// carrying its last line, never endless progress.
TEST(Supervisor, EndingWhileConnectingIsAnErrorWithTheLastLine) {
    const std::string refusal = "decode visitor at index 0: unmarshal VisitorConfig error: json: unknown field \"serverUsr\"";
    // Each message built by the supervisor for such an ending closes with this sentence. The relay
    // message already says that it keeps trying, so it comes without it.
    const std::string tail = ". It tries again after a pause.";
    // Longer than the message may quote: of the 400 characters the first 300 are kept and an
    // ellipsis takes the place of the rest.
    const std::string long_line(400, 'x');
    // The scripts end in different ways before connecting. In the colour case the reset code
    // follows the last newline, so the final piece is empty once the code is stripped and the line
    // before it must be quoted.
    struct Case {
        std::string name, script;
        Seen want;
    } cases[] = {
        {"refusal", "@1 out " + refusal + "\n@1 exit 1\n",
         {State::Error, "The tunnel program stopped before it connected (exit status: 1): \"" + refusal + "\"" + tail}},
        {"colour reset after the last line", "@1 outraw \\e[1;34mlast words\\n\\e[0m\n@1 exit 1\n",
         {State::Error, "The tunnel program stopped before it connected (exit status: 1): \"last words\"" + tail}},
        {"silent", "@1 exit 2\n",
         {State::Error, "The tunnel program stopped before it connected (exit status: 2) without saying why" + tail}},
        {"killed", "@1 out last words\n@1 kill 9\n",
         {State::Error, "The tunnel program stopped before it connected (signal: 9 (SIGKILL)): \"last words\"" + tail}},
        {"long line", "@1 out " + long_line + "\n@1 exit 1\n",
         {State::Error, "The tunnel program stopped before it connected (exit status: 1): \"" + std::string(300, 'x') +
                            "\u2026\"" + tail}},
        {"a message already said", "@1 out login to the server failed: dial tcp: i/o timeout\n@1 exit 1\n",
         {State::Error, relay}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.sup().start(rig.client("a1", c.script + "@2+ hang\n"));
        // The second run begins only after the first one's end has been judged.
        ASSERT_TRUE(eventually([&] { return test::runs(rig.config("a1")) == 2; }));
        auto seen = rig.seen();
        // Entry 0 is the first Connecting and entry 1 the verdict on the first run. Later entries
        // depend on the second run and are not compared.
        ASSERT_GE(seen.size(), 2u);
        EXPECT_EQ(seen[1], c.want);
    }
}

// The error stands through a next attempt that says nothing, and gives way at the first line of one.
TEST(Supervisor, TheEndingErrorIsKeptUntilTheNextProgramSpeaks) {
    // Three runs: one that says why it ends, one that ends silently, and one that waits before
    // speaking. The silent one must not replace the useful message with "without saying why".
    Rig rig;
    fs::path go = rig.dir("go");
    rig.sup().start(rig.client("a1", "@1 out refused\n@1 exit 1\n@2 exit 1\n@3 waitfile " + go.string() +
                                         "\n@3 out second words\n@3 hang\n"));
    Seen refused{State::Error, "The tunnel program stopped before it connected (exit status: 1): \"refused\". It tries "
                               "again after a pause."};
    // Once the third run has started, the second has ended and been judged, so the status read
    // next has already survived a silent failure.
    ASSERT_TRUE(eventually([&] { return test::runs(rig.config("a1")) == 3; }));
    EXPECT_EQ(rig.now("a1"), refused);
    test::write_file(go, "");
    ASSERT_TRUE(eventually([&] { return rig.now("a1") == Seen{State::Connecting, {}}; }));
    // Exactly three entries, so the silent second run announced nothing at all.
    EXPECT_EQ(rig.seen(), (std::vector<Seen>{{State::Connecting, {}}, refused, {State::Connecting, {}}}));
}

TEST(Supervisor, PortHeldByAnotherProgram) {
    int held = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(held, 1), 0);
    socklen_t len = sizeof a;
    ::getsockname(held, reinterpret_cast<sockaddr*>(&a), &len);
    auto port = ntohs(a.sin_port);
    Rig rig;
    // The port is given twice: to the script, which tries to listen on it, and to the connection,
    // whose port the message has to name.
    rig.sup().start(rig.client("a1", "listen " + std::to_string(port) + "\nhang\n", port));
    std::string want = "Port " + std::to_string(port) +
                       " is in use by another program on this PC. Remove this connection and add it again on another port.";
    EXPECT_TRUE(eventually([&] { return rig.now("a1") == Seen{State::Error, want}; }));
    ::close(held);
}

// Starting an id that already runs must end the old process and discard what it still has to say,
// even with a great deal of its output unread.
TEST(Supervisor, StartAgainReplacesTheTaskAndTheOldOneSetsNothing) {
    Rig rig;
    fs::path go = rig.dir("go");
    // The first run floods success lines; once replaced, none of them may show.
    std::string script = "@1 flood 200000 start visitor success\n@1 hang\n@2 waitfile " + go.string() + "\n@2 hang\n";
    auto c = rig.client("a1", script);
    rig.sup().start(c);
    ASSERT_TRUE(eventually([&] { return rig.now("a1") == Seen{State::Connected, {}}; }));
    int first = (*test::run_record(rig.config("a1"), 1))["pid"];
    rig.sup().start(c);
    // Waits for both halves of the replacement: the second run has begun and the first process is
    // gone.
    ASSERT_TRUE(eventually([&] { return test::runs(rig.config("a1")) == 2 && !test::alive(first); }));
    // The go file is not created in this test, so the second run stays silent. A Connected here
    // could come only from the first run's leftover lines.
    EXPECT_EQ(rig.now("a1"), (Seen{State::Connecting, {}}));
    EXPECT_TRUE(rig.sup().is_running("a1"));
    int second = (*test::run_record(rig.config("a1"), 2))["pid"];
    EXPECT_TRUE(test::alive(second));
}

// halt() sets a final status while the process may still be printing success lines. Those lines
// must not turn the status back to Connected.
TEST(Supervisor, HaltKeepsItsStatusOverADyingProcess) {
    Rig rig;
    rig.sup().start(rig.client("a1", "flood 200000 start visitor success\nhang\n"));
    ASSERT_TRUE(eventually([&] { return rig.now("a1") == Seen{State::Connected, {}}; }));
    int pid = (*test::run_record(rig.config("a1"), 1))["pid"];
    rig.sup().halt("a1", State::CutOff, "Cut off.");
    // Reported as not running at once, before the process is known to be dead. The next check
    // waits for that.
    EXPECT_FALSE(rig.sup().is_running("a1"));
    ASSERT_TRUE(eventually([&] { return !test::alive(pid); }));
    EXPECT_EQ(rig.now("a1"), (Seen{State::CutOff, "Cut off."}));
}

// Stopping an unknown id still announces once, so whoever listens gets a note for each stop. After
// a real stop the id has no status left, unlike after halt().
TEST(Supervisor, StopForgetsAndAlwaysAnnounces) {
    Rig rig;
    rig.sup().stop("nothing");
    EXPECT_EQ(rig.notes(), 1);
    rig.sup().start(rig.client("a1", "out start visitor success\nhang\n"));
    ASSERT_TRUE(eventually([&] { return rig.now("a1") == Seen{State::Connected, {}}; }));
    int pid = (*test::run_record(rig.config("a1"), 1))["pid"];
    // Taken after Connected has been seen, so that exactly one further note can be put down to the
    // stop.
    int before = rig.notes();
    rig.stop_and_wait("a1");
    EXPECT_FALSE(test::alive(pid));  // killed and reaped before the wait ended
    EXPECT_EQ(rig.notes(), before + 1);
    EXPECT_FALSE(rig.sup().status("a1"));
    EXPECT_FALSE(rig.sup().is_running("a1"));
}

// Setting the same state and message again must neither announce nor restart the status's time.
// Dropping the message counts as a change, and so does a new state: 1 + 1 + 1 = 3 notes.
TEST(Supervisor, SetAnnouncesOnlyChanges) {
    Rig rig;
    rig.sup().set("x", State::Error, "a");
    auto first = rig.sup().status("x")->since;
    rig.sup().set("x", State::Error, "a");
    EXPECT_EQ(rig.notes(), 1);
    EXPECT_EQ(rig.sup().status("x")->since, first);
    rig.sup().set("x", State::Error, std::nullopt);
    rig.sup().set("x", State::Connected, std::nullopt);
    EXPECT_EQ(rig.notes(), 3);
}

TEST(Supervisor, AStopSentBeforeTheTaskLooksIsNotLost) {
    Rig rig;
    // Hold the runtime's task threads so the new task cannot look before the stop is sent.
    std::promise<void> release;
    // A shared future, because both posted waits have to be released by the one promise.
    auto held = release.get_future().share();
    for (int i = 0; i < 2; ++i) asio::post(rig.runtime().context(), [held] { held.wait(); });
    // With the task threads blocked, start and stop are both sent before the new task can take its
    // first step. The stop has to be remembered, not just signalled to a task that is already
    // waiting.
    rig.sup().start(rig.client("a1", "hang\n"));
    rig.sup().stop("a1");
    release.set_value();
    // A second tunnel, started after the release, marks the time: once it has run, the first one
    // has had its chance, and its count must still be 0.
    rig.sup().start(rig.client("b2", "hang\n"));
    ASSERT_TRUE(eventually([&] { return test::runs(rig.config("b2")) == 1; }));
    EXPECT_EQ(test::runs(rig.config("a1")), 0);
}

// The id would lead out of the data folder if it were pasted into a file name. The script is
// written under "a1" and the id changed afterwards, so the test itself builds no path from the bad
// id.
TEST(Supervisor, AnUnsafeIdNamesNoFile) {
    Rig rig;
    Connection c = rig.client("a1", "hang\n");
    c.id = "../escape";
    // Recording has to follow the new id, because the Rig watches "a1" by default.
    rig.watch(c.id);
    rig.sup().start(c);
    ASSERT_TRUE(eventually([&] { return rig.now(c.id) == Seen{State::Error, "Could not start frpc: unsafe connection id"}; }));
    EXPECT_FALSE(fs::exists(rig.dir("escape.log")));
    EXPECT_FALSE(fs::exists(rig.dir("frpc-../escape.log")));
    EXPECT_EQ(rig.seen().size(), 2u);
}

// Sends numbered lines on both streams together with awkward ones: a byte that is not UTF-8, a
// very long line, a Windows line ending and a last line without a newline.
TEST(Supervisor, ReadsEveryLineOfBothStreamsInOrder) {
    Timings t;  // no restart during the test: it would empty the log
    Rig rig(test::standin(), t);
    std::string long_line(20'000, 'x');
    rig.sup().start(rig.client("a1", "floodboth 20000 n\nout bad \\xff byte\nout " + long_line +
                                         "\nout windows line\\r\nerr start visitor success\nerrraw last words\nexit 0\n"));
    fs::path log_path = rig.store().log_path("a1");
    // The last line was sent without a newline, yet the log ends with one, so the unfinished rest
    // is written too once the stream closes. The longer limit allows for 40,000 numbered lines.
    ASSERT_TRUE(eventually([&] { return test::read_file(log_path).ends_with("\nlast words\n"); }, 30s));
    std::istringstream log(test::read_file(log_path));
    std::string line;
    // One counter per stream: order is required within a stream, while lines of the two streams
    // may mix freely.
    long next_out = 1, next_err = 1;
    bool bad = false, longer = false, crlf = false, last = false;
    while (std::getline(log, line)) {
        // Must be tested before the "n " prefix, which these lines also have. There, std::stol
        // would be given "err ..." and throw.
        if (line.starts_with("n err ")) {
            EXPECT_EQ(std::stol(line.substr(6)), next_err++);
        } else if (line.starts_with("n ")) {
            EXPECT_EQ(std::stol(line.substr(2)), next_out++);
        } else if (line == "bad \xEF\xBF\xBD byte") {
            // The lone 0xFF byte is replaced by U+FFFD, whose UTF-8 form is the three bytes EF BF
            // BD.
            bad = true;
        } else if (line == long_line) {
            longer = true;
        } else if (line == "windows line") {
            // The carriage return is gone, so a Windows ending leaves no trace in the log.
            crlf = true;
        } else if (line == "start visitor success" || line == "last words") {
            last = true;
        } else {
            ADD_FAILURE() << "unexpected line of " << line.size() << " bytes";
        }
    }
    // Each counter stands one past the last number seen. 20001 means that 1 to 20000 all came,
    // with none lost or repeated.
    EXPECT_EQ(next_out, 20001);
    EXPECT_EQ(next_err, 20001);
    EXPECT_TRUE(bad && longer && crlf && last);
}

// Later tests reach real databases through the stand-in's forwarding.
TEST(Supervisor, TheStandInForwardsItsPortBothWays) {
    int server = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::listen(server, 4);
    socklen_t len = sizeof a;
    ::getsockname(server, reinterpret_cast<sockaddr*>(&a), &len);
    // A small echo server for a single connection: it returns what one read gives it, then closes.
    std::thread echo([server] {
        int c = ::accept(server, nullptr, nullptr);
        char buf[64];
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n > 0) ::write(c, buf, static_cast<std::size_t>(n));
        ::close(c);
    });
    auto local = test::free_port();
    Rig rig;
    rig.sup().start(rig.client("a1", "forward " + std::to_string(local) + " " + std::to_string(ntohs(a.sin_port)) +
                                         "\nout start visitor success\nhang\n", local));
    ASSERT_TRUE(eventually([&] { return rig.now("a1") == Seen{State::Connected, {}}; }));
    int c = ::socket(AF_INET, SOCK_STREAM, 0);
    a.sin_port = htons(local);
    ASSERT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::write(c, "ping", 4), 4);
    char buf[8] = {};
    std::size_t got = 0;
    // TCP may deliver the four bytes in several pieces. An early end or an error leaves got short,
    // and the comparison below then fails instead of the loop hanging.
    while (got < 4) {
        ssize_t n = ::read(c, buf + got, 4 - got);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    EXPECT_EQ(std::string(buf, got), "ping");
    ::close(c);
    // The thread still uses the listening socket, so it is joined before that socket is closed.
    echo.join();
    ::close(server);
}

TEST(Supervisor, LogModeFollowsTheCreationMask) {
    // The log is created with mode 0666 less the mask: a mask of 0 gives 0666, and 027 gives 0640.
    for (mode_t mask : {mode_t{0}, mode_t{027}}) {
        // The mask belongs to the whole process. It is set before the Rig creates its files and
        // restored after the Rig is gone.
        mode_t old = ::umask(mask);
        {
            Rig rig;
            rig.sup().start(rig.client("a1", "out hello\nhang\n"));
            fs::path log = rig.store().log_path("a1");
            EXPECT_TRUE(eventually([&] { return test::read_file(log) == "hello\n"; }));
            EXPECT_EQ(test::file_mode(log), 0666u & ~mask);
        }
        ::umask(old);
    }
}

TEST(Supervisor, RunsWithoutALogWhenItCannotBeCreated) {
    Rig rig;
    // A folder at the log's path makes creating the log fail while the rest of the data folder
    // stays usable.
    fs::create_directories(rig.store().log_path("a1"));
    int before = rig.notes();
    rig.sup().start(rig.client("a1", "out start visitor success\nhang\n"));
    EXPECT_TRUE(eventually([&] { return rig.now("a1") == Seen{State::Connected, {}}; }));
    // Two notes, Connecting and Connected: the missing log is not announced as an error and does
    // not hold up the tunnel.
    EXPECT_EQ(rig.notes(), before + 2);
    EXPECT_TRUE(fs::is_directory(rig.store().log_path("a1")));
}

TEST(Supervisor, AnAttemptThatCannotRunLeavesTheLastLog) {
    test::TempDir bin;
    fs::path frpc = bin / "frpc";
    fs::copy_file(test::standin(), frpc);
    Rig rig(frpc);
    fs::path go = rig.dir("go");
    rig.sup().start(rig.client("a1", "out first\nwaitfile " + go.string() + "\nexit 1\n"));
    fs::path log = rig.store().log_path("a1");
    ASSERT_TRUE(eventually([&] { return test::read_file(log) == "first\n"; }));
    // Linux lets the file of a running program be removed. The first run carries on, and the next
    // attempt finds nothing to start.
    fs::remove(frpc);
    test::write_file(go, "");
    std::string missing = "frpc is missing from this installation (" + frpc.string() + "). " + test::without_frpc;
    ASSERT_TRUE(eventually([&] { return rig.now("a1") == Seen{State::Error, missing}; }));
    // The log must be emptied only when a new program really starts, or the last words of the
    // previous run would be lost to a failed attempt.
    EXPECT_EQ(test::read_file(log), "first\n");
}

// The pause doubles from 100 ms until the cap: 100, 200, then 250 twice, where doubling would have
// given 400 and 800.
TEST(Supervisor, PausesGrowBetweenFailingAttempts) {
    Timings t;
    t.restartFirst = 100ms;
    t.restartCap = 250ms;
    Rig rig(test::standin(), t);
    rig.sup().start(rig.client("a1", "exit 1\n"));
    ASSERT_TRUE(eventually([&] { return test::runs(rig.config("a1")) >= 5; }));
    rig.sup().stop("a1");
    std::vector<long long> starts;
    for (int n = 1; n <= 5; ++n) starts.push_back((*test::run_record(rig.config("a1"), n))["startedNs"]);
    const long long at_least_ms[] = {100, 200, 250, 250};
    // Nanoseconds are divided down to milliseconds. The bounds are lower ones only, because a busy
    // machine can lengthen a gap but must not see it shortened.
    for (std::size_t i = 0; i < 4; ++i) EXPECT_GE((starts[i + 1] - starts[i]) / 1'000'000, at_least_ms[i]) << i;
}

TEST(Supervisor, StopAllWaitsThePauseWhenAnythingRan) {
    Timings t = quick();
    t.stopPause = 300ms;
    Rig rig(test::standin(), t);
    auto began = std::chrono::steady_clock::now();
    rig.stop_all();
    rig.sup().start(rig.client("a1", "out start visitor success\nhang\n"));
    ASSERT_TRUE(eventually([&] { return rig.now("a1") == Seen{State::Connected, {}}; }));
    // The clock is reset here so that the time taken to connect does not count towards the pause.
    began = std::chrono::steady_clock::now();
    rig.stop_all();
    EXPECT_GE(std::chrono::steady_clock::now() - began, 300ms);
    EXPECT_FALSE(rig.sup().is_running("a1"));
    EXPECT_EQ(rig.now("a1"), (Seen{State::Connected, {}}));  // statuses stay
}

// Takes a baseline after a warm-up, runs many restarts and replacements, then expects children,
// descriptors and threads to be back where they were.
TEST(Supervisor, StormsLeaveNoProcessDescriptorOrThread) {
    Timings t;
    t.restartFirst = 1ms;
    t.restartCap = 2ms;
    Rig rig(test::standin(), t);
    // Running one tunnel through a restart first creates whatever is set up once on first use, so
    // that it is not mistaken for a leak later.
    rig.sup().start(rig.client("warm", "exit 0\n"));
    ASSERT_TRUE(eventually([&] { return test::runs(rig.config("warm")) >= 2; }));
    rig.stop_and_wait("warm");
    // The baseline is taken once the warm-up's process is reaped and its descriptors closed.
    ASSERT_TRUE(eventually([] { return test::children_of(::getpid()).empty(); }, 30s));
    int fds = fd_count(), threads = thread_count();
    // Hundreds of quick restarts...
    for (int i = 0; i < 4; ++i) rig.sup().start(rig.client("q" + std::to_string(i), "exit 0\n"));
    // Counts the runs of the four tunnels together, so it does not matter if one restarts faster
    // than another.
    ASSERT_TRUE(eventually([&] {
        int n = 0;
        for (int i = 0; i < 4; ++i) n += test::runs(rig.config("q" + std::to_string(i)));
        return n >= 400;
    }, 60s));
    // ...and start/stop storms, some on tunnels that ignore SIGTERM and hang.
    for (int round = 0; round < 200; ++round) {
        // Five ids are shared by 200 rounds, so from the sixth round on a start usually meets an
        // earlier tunnel of the same id. The script ignores SIGTERM, so ending it takes a stronger
        // signal.
        auto c = rig.client("s" + std::to_string(round % 5), "ignoreterm\nout start visitor success\nhang\n");
        rig.sup().start(c);
        // The remainders mix the orders: round 21 starts, stops and starts again, round 3 starts
        // and stops, and round 7 starts twice.
        if (round % 3 == 0) rig.sup().stop(c.id);
        if (round % 7 == 0) rig.sup().start(c);
    }
    rig.stop_all();
    // stop_all has already ended the tunnels. Waiting for each id as well leaves no stopping task
    // unfinished before the counts are taken.
    for (int i = 0; i < 5; ++i) rig.stop_and_wait("s" + std::to_string(i));
    for (int i = 0; i < 4; ++i) rig.stop_and_wait("q" + std::to_string(i));
    // Sanitizer builds start each stand-in slowly: give the reaper time, never a fixed sleep.
    EXPECT_TRUE(eventually([] { return test::children_of(::getpid()).empty(); }, 30s));
    EXPECT_TRUE(eventually([&] { return fd_count() == fds; }, 30s)) << fd_count() << " vs " << fds;
    // Compared at once, without polling: restarts and stops must not have added a thread, not even
    // a short-lived one that is still ending.
    EXPECT_EQ(thread_count(), threads);
}

// The runtime ends while the tunnel's task is still waiting, so no ordinary stop takes place.
// Destroying the dropped task has to kill the process and collect its exit.
TEST(Supervisor, DroppedTasksStillKillAndReap) {
    int pid = 0;
    {
        Rig rig;
        rig.sup().start(rig.client("a1", "ignoreterm\nout start visitor success\nhang\n"));
        ASSERT_TRUE(eventually([&] { return rig.now("a1") == Seen{State::Connected, {}}; }));
        pid = (*test::run_record(rig.config("a1"), 1))["pid"];
        // This also makes the Rig's destructor skip stop_all, which would otherwise end the
        // process in the normal way and prove nothing.
        rig.shutdown();
    }
    // Checked directly, with no waiting, so both the kill and the reaping must be over when the
    // Rig's destructor returns. An unreaped child would still be listed by children_of.
    EXPECT_FALSE(test::alive(pid));
    EXPECT_TRUE(test::children_of(::getpid()).empty());
}

}  // namespace supervisor_test
}  // namespace zbc
