// The command line against a real running instance, as a separate process with the same folders.
#include <gtest/gtest.h>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/program_run.hpp"
#include "support/raw_server.hpp"
#include "support/support.hpp"
#include "support/test_service.hpp"

namespace zbc::test {
namespace cli_test {

using Outcome = Ran;

// Runs `argv` in the folders of `home`, as Headless sets them, with `env` on top.
Outcome run_in(const fs::path& home, const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {}) {
    // Assigning through `all[k]` lets an entry of `env` replace the one from `home_env`. An insert
    // would keep the old value, and a test that passes its own XDG_RUNTIME_DIR would silently run
    // with the default one.
    auto all = home_env(home);
    for (const auto& [k, v] : env) all[k] = v;
    return run_capture(argv, all);
}

// Runs the program with `args` in the folders of `home`.
Outcome run_cli(const fs::path& home, std::vector<std::string> args) {
    // `args` is taken by value, so putting the program in front as argv[0] leaves the caller's
    // vector alone; tables of cases can still print `args[0]` as the command word.
    args.insert(args.begin(), program().string());
    return run_in(home, args);
}

// Walks the entries of PATH in order and returns the first `name` that may be executed, or
// nothing. With "/a:/b" the first pass takes positions 0 to 2, the second 3 to 5, and `at` then
// becomes 6, past the size of 5, which ends the loop.
std::optional<fs::path> on_path(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    // `<=` rather than `<`, so that an empty last entry gets its turn too. It yields the bare
    // name, which is looked up in the current folder.
    for (std::size_t at = 0; at <= dirs.size();) {
        // The last entry has no colon after it and `find` returns npos. Without the `min`, `end +
        // 1` would wrap round to 0 and the search would start over for ever.
        std::size_t end = std::min(dirs.find(':', at), dirs.size());
        fs::path p = fs::path(dirs.substr(at, end - at)) / name;
        if (::access(p.c_str(), X_OK) == 0) return p;
        at = end + 1;
    }
    return std::nullopt;
}

// Puts the same questions to the instance directly and through the command line, and compares the
// two. The expected list and the refusal's text come from the instance, so rewording a message
// does not break this test.
TEST(CommandLine, ListJsonIsTheInstancesListAndRefusalsCarryItsText) {
    Headless app;
    Json listed = app.call("list_connections");
    ASSERT_EQ(listed["ok"], true) << listed.dump();

    auto list = run_cli(app.home(), {"list", "--json"});
    EXPECT_EQ(list.status, 0) << list.err;
    // Compared as parsed JSON, so spacing and line breaks in the printed text do not matter.
    EXPECT_EQ(Json::parse(list.out), listed["result"]);

    auto human = run_cli(app.home(), {"status"});
    EXPECT_EQ(human.status, 0) << human.err;
    EXPECT_EQ(human.out, "No connections.\n");

    // The instance's own refusal is kept so that the command line can be held to its exact words:
    // status 1, the text plus one newline on standard error, and nothing on standard output.
    Json refused = app.call("check_database", {{"id", "no-such-id"}});
    ASSERT_EQ(refused["ok"], false);
    auto remove = run_cli(app.home(), {"check", "no-such-id"});
    EXPECT_EQ(remove.status, 1);
    EXPECT_EQ(remove.err, refused["error"].get<std::string>() + "\n");
    EXPECT_EQ(remove.out, "");
}

// Client connections stored as a hostile service could have made them before their texts were bounded.
void store_clients(const fs::path& data, const std::vector<std::pair<std::string, std::string>>& names) {
    // Writes `connections.json` by hand, going round the checks an instance makes when it adds a
    // connection. Call it before the Headless that is to load the file is started. The IDs and
    // ports follow the order of `names`: the second entry gets c00000000001 and port 15101. More
    // than ten entries would make the later IDs one character longer, and the table tests count on
    // twelve.
    fs::create_directories(data);
    Json list = Json::array();
    int n = 0;
    for (const auto& [customer, pc] : names) {
        list.push_back({{"id", "c0000000000" + std::to_string(n)},
                        {"kind", {{"type", "database"}, {"port", 15100 + n}}},
                        {"customerName", customer},
                        {"pcName", pc},
                        {"server", "acme.relay.example"},
                        {"createdAt", "2026-01-02T03:04:05Z"}});
        ++n;
    }
    write_file(data / "connections.json", list.dump(2));
}

// Seeds three connections whose customer names are three million bytes each, so a single list
// answer passes nine million bytes. It must come through whole as JSON and as text, while a client
// that does not read its answers must still be dropped.
TEST(CommandLine, NamesOfMegabytesAreListed) {
#if defined(__SANITIZE_THREAD__)
    // Sizes, not threads: the same threads carry every small list here, and nine megabytes through the
    // thread sanitizer take over a minute. The normal and address builds run it.
    GTEST_SKIP() << "sizes are the normal and address builds' to test";
#endif
    TempDir home;
    // Together past what the instance queues for a connection besides one answer.
    const std::size_t megabytes = std::size_t{3} * 1000 * 1000;
    std::vector<std::pair<std::string, std::string>> names;
    // A different letter for each name, so that swapped or mixed entries show up in the
    // comparison.
    for (char c : {'a', 'b', 'c'}) names.emplace_back(std::string(megabytes, c), std::string(1, c) + "-pc");
    store_clients(home / "data/com.zelk.bridge-connect", names);
    // The instance gets the folder seeded above; with a home of its own it would list nothing.
    Headless app(Headless::Options{.env = {}, .args = {}, .home = home.path(), .program = std::nullopt});
    // As long as the command line waits: a sanitizer build reads and writes these lists slowly.
    ASSERT_EQ(app.call("list_connections", Json::object(), std::chrono::minutes(2))["ok"], true) << app.error_text();

    auto json = run_cli(app.home(), {"list", "--json"});
    ASSERT_EQ(json.status, 0) << json.err;
    Json got = Json::parse(json.out);
    // Has to stop the test on a mismatch, since the loop below indexes `got` by the size of
    // `names`.
    ASSERT_EQ(got.size(), names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(got[i]["customerName"], names[i].first) << i;
        EXPECT_EQ(got[i]["pcName"], names[i].second) << i;
    }
    for (std::string word : {"list", "status"}) {
        auto human = run_cli(app.home(), {word});
        EXPECT_EQ(human.status, 0) << word << ": " << human.err;
        // The three customer names are equally wide, so no padding is added and exactly two spaces
        // separate a name from its PC.
        for (const auto& [customer, pc] : names) EXPECT_NE(human.out.find(customer + "  " + pc), std::string::npos) << word;
    }

    // A peer that asks again and never reads is still cut off: one long answer may wait, not two.
    fs::path socket;
    // The socket's file name is not spelled out here; it is found by its extension in the
    // instance's runtime folder.
    for (const auto& e : fs::directory_iterator(app.home() / "run"))
        if (e.path().extension() == ".sock") socket = e.path();
    ASSERT_FALSE(socket.empty());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // Copies at most one byte less than the field holds. The structure was zeroed above, so the
    // path stays terminated.
    std::strncpy(a.sun_path, socket.c_str(), sizeof a.sun_path - 1);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // Two requests in one write, each ended by its newline. The first answer alone is over nine
    // million bytes and is never read here, so the second has to queue behind it.
    const std::string asks = R"({"id":1,"command":"list_connections","args":{}})" "\n"
                             R"({"id":2,"command":"list_connections","args":{}})" "\n";
    // MSG_NOSIGNAL turns a write to a closed connection into an error return. Otherwise SIGPIPE
    // would end the whole test process.
    ASSERT_EQ(::send(fd, asks.data(), asks.size(), MSG_NOSIGNAL), static_cast<ssize_t>(asks.size()));
    // POLLIN is left out on purpose: unread answer bytes are waiting and would wake the poll at
    // once. Only the other side's closing counts, and POLLHUP is reported without being asked for.
    pollfd p{fd, POLLRDHUP, 0};
    EXPECT_EQ(::poll(&p, 1, 20'000), 1);
    EXPECT_NE(p.revents & (POLLRDHUP | POLLHUP), 0) << "the connection is closed";
    ::close(fd);
    // Cutting off the greedy client must not cost the others: a new one still gets the full list.
    EXPECT_EQ(run_cli(app.home(), {"list", "--json"}).status, 0);
}

// What the instance holds may come from a hostile service: printed for a person, a terminal's
// escape sequences in it show as text, never act.
TEST(CommandLine, ControlCharactersInTextsAreShownEscaped) {
    // Two ways in for such text: names already stored in the instance's file, and an error message
    // that the service sends back during an activation.
    TempDir home;
    // `clear` is written as two literals because a hex escape takes as many hex digits as follow:
    // in one piece, `\x9b1` would be read as a single, too large value. The bytes c2 9b are U+009B
    // in UTF-8, the one-character form of ESC [.
    const std::string title = "Acme\x1b]0;owned\x07", clear = "PC\x1b[2J\xc2\x9b" "1m";
    store_clients(home / "data/com.zelk.bridge-connect", {{title, clear}});
    TestService service;
    service.on("/api/remote/activate", Reply::json(400, {{"error", "Bad code\x1b[2J\x1b[H\n\rgone"}}));
    Headless app(Headless::Options{.env = {{"BRIDGE_URL", service.origin()},
                                           {"BRIDGE_CONNECT_FRPC", double_path("frpc-standin").string()}},
                                   .args = {}, .home = home.path(),
                                   .program = std::nullopt});
    ASSERT_EQ(app.call("list_connections")["ok"], true) << app.error_text();

    for (std::string word : {"list", "status"}) {
        auto r = run_cli(app.home(), {word});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("Acme\\x1b]0;owned\\x07  PC\\x1b[2J\\u009b1m"), std::string::npos) << r.out;
        // The line above proves that the escaped form is there; these two prove that no raw copy
        // is printed anywhere else in the output.
        EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << word;
        EXPECT_EQ(r.out.find("\xc2\x9b"), std::string::npos) << word;
    }
    // The same texts as JSON stay as they are, JSON-escaped.
    auto json = run_cli(app.home(), {"list", "--json"});
    // Parsing must give back the original bytes. The terminal escaping belongs to the output for
    // people and would corrupt data if it were applied to JSON as well.
    EXPECT_EQ(Json::parse(json.out)[0]["customerName"], title);
    EXPECT_EQ(json.out.find('\x1b'), std::string::npos);

    // The port is a free one, so that the refusal comes from the service's 400 reply and not from
    // a clash on this machine.
    auto refused = run_cli(app.home(), {"add-database", "TQ-AAAA-BBBB-CCCC", "--port", std::to_string(free_port())});
    EXPECT_EQ(refused.status, 1) << refused.err;
    // The line feed and carriage return inside the message are escaped too, so a service cannot
    // forge further lines. Only the final newline is real.
    EXPECT_EQ(refused.err, "Bad code\\x1b[2J\\x1b[H\\x0a\\x0dgone\n");
}

// Status 3 is kept for "no instance", so a script can tell it from a refusal (1) and a usage error
// (2). All three argument lists are well formed, which leaves the missing instance as the only
// thing to report.
TEST(CommandLine, WithNoInstanceSaysSoAndStartsNone) {
    TempDir home;
    fs::create_directories(home.path() / "run");
    ::chmod((home.path() / "run").c_str(), 0700);
    for (std::vector<std::string> args : {std::vector<std::string>{"list"}, {"status", "--json"}, {"add-database", "X", "--port", "15000"}}) {
        auto r = run_cli(home.path(), args);
        EXPECT_EQ(r.status, 3) << args[0];
        EXPECT_NE(r.err.find("Zelk Bridge Connect is not running. Start it first"), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
    // It made no data folder: nothing started.
    EXPECT_FALSE(fs::exists(home.path() / "data" / "zelk-bridge-connect" / "connections.json"));
}

// The exit statuses tested here and elsewhere: 0 for done, 1 for refused or failed, 2 for a usage
// error, 3 for no running instance.
TEST(CommandLine, UsageErrorsExitTwoBeforeAnyInstanceIsAsked) {
    TempDir home;  // no instance: a usage error must win over "not running"
    struct Case {
        std::vector<std::string> args;
        std::string says;
    };
    // The two bad ports fail for different reasons: 70000 is a number above 65535, and `12x`
    // starts with digits but does not end with them, so the whole word has to be checked. `--port`
    // is known to `add-database` and not to `add-share`, so options are judged per command.
    std::vector<Case> cases{
        {{"remove"}, "the connection ID is missing"},
        {{"add-share"}, "the code is missing"},
        {{"list", "extra"}, "unexpected argument `extra`"},
        {{"check", "a", "b"}, "unexpected argument `b`"},
        {{"add-database", "C", "--port"}, "--port needs a number"},
        {{"add-database", "C", "--port", "70000"}, "`70000` is not a port"},
        {{"add-database", "C", "--port", "12x"}, "`12x` is not a port"},
        {{"add-share", "C", "--port", "1"}, "unknown option --port"},
        {{"status", "--bogus"}, "unknown option --bogus"},
    };
    for (const auto& c : cases) {
        auto r = run_cli(home.path(), c.args);
        EXPECT_EQ(r.status, 2) << c.args[0] << " " << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }
    // Help comes before both other checks: `remove --help` gives no ID and no instance is running,
    // yet the status is 0, not 2 or 3.
    for (std::string word : {"list", "status", "add-share", "add-database", "remove", "reconnect", "check"}) {
        auto r = run_cli(home.path(), {word, "--help"});
        EXPECT_EQ(r.status, 0) << word;
        EXPECT_NE(r.out.find("Usage: zelk-bridge-connect " + word), std::string::npos) << r.out;
    }
}

// No display either: a launch that slipped through to the desktop would fail otherwise, not hang.
const std::map<std::string, std::string> no_display{{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"QT_QPA_PLATFORM", ""}};

// Runs without a display and with a fresh home for each case, so a leftover from one case cannot
// hide or cause a failure in the next.
TEST(CommandLine, WordsOutOfPlaceAreUsageErrorsAndStartNothing) {
    struct Case {
        std::vector<std::string> args;
        std::string says;
    };
    // The newline after `frobnicate`'s full stop is part of the match: a "Did you mean" behind it
    // would fail the case. `Status` shows that commands are case-sensitive, though the suggestion
    // looks past the case.
    const std::vector<Case> cases{
        {{"stauts"}, "zelk-bridge-connect: `stauts` is not a command. Did you mean `status`?\n"},
        {{"lsit", "--json"}, "`lsit` is not a command. Did you mean `list`?\n"},
        {{"frobnicate"}, "`frobnicate` is not a command.\n"},
        {{"Status"}, "`Status` is not a command. Did you mean `status`?\n"},
        {{"--serve"}, "--serve runs the background service without a window and needs --headless"},
        {{"--hidden", "--serve"}, "needs --headless: `zelk-bridge-connect --headless --serve`"},
        {{"--json"}, "--json belongs after a command, as in `zelk-bridge-connect list --json`."},
        {{"--json", "list"}, "--json belongs after a command"},
        {{"--headless", "--json"}, "--json belongs after a command"},
        {{"--hidden", "--bundle", "b.tar"}, "--bundle belongs after a command, as in `zelk-bridge-connect doctor --bundle FILE`."},
        {{"help", "nope"}, "`nope` is not a command."},
    };
    for (const auto& c : cases) {
        TempDir home;
        // Goes through `run_in` because `run_cli` takes no environment. The lambda builds the
        // argument list in place, since `c.args` is const and lacks the program's path.
        auto r = run_in(home.path(), [&] {
            std::vector<std::string> argv{program().string()};
            argv.insert(argv.end(), c.args.begin(), c.args.end());
            return argv;
        }(), no_display);
        SCOPED_TRACE(c.args[0]);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("Commands: list, status, add-share, add-database, remove, reconnect, check, history, doctor, help.\n"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(r.out, "");
        // Nothing started: no data folder, no instance socket.
        EXPECT_FALSE(fs::exists(home / "data")) << r.err;
        // The runtime folder may exist as long as it is empty. `is_empty` throws for a path that
        // is not there, so `exists` has to be asked first.
        EXPECT_FALSE(fs::exists(home / "run") && !fs::is_empty(home / "run")) << r.err;
    }
}

// Both forms of help must work with neither a display nor an instance, and must leave no data
// folder behind.
TEST(CommandLine, HelpWordsPrintTheHelpOrACommandsUsage) {
    TempDir home;
    for (std::string word : {"help", "-h", "--help"}) {
        auto r = run_in(home.path(), {program().string(), word}, no_display);
        EXPECT_EQ(r.status, 0) << word << ": " << r.err;
        // `rfind(text, 0) == 0` means "starts with": the search is allowed to match at position 0
        // only. The same test is used further down for usage lines and error prefixes.
        EXPECT_EQ(r.out.rfind("Zelk Bridge Connect \xE2\x80\x94 reach a Head Office's database through Zelk Bridge\n", 0), 0u)
            << word;
        for (std::string listed : {"  list [--json]", "  add-database CODE [--port N] [--json]", "  check ID [--json]",
                                   "  doctor [--json] [--bundle FILE]", "  help [COMMAND]", "--headless --serve"})
            EXPECT_NE(r.out.find(listed), std::string::npos) << word << ": " << listed;
    }
    for (std::string word : {"status", "remove", "doctor"}) {
        auto r = run_in(home.path(), {program().string(), "help", word}, no_display);
        EXPECT_EQ(r.status, 0) << word << ": " << r.err;
        // The space after the word makes sure the command's name ends there and that something
        // follows it in the usage line.
        EXPECT_EQ(r.out.rfind("Usage: zelk-bridge-connect " + word + " ", 0), 0u) << r.out;
    }
    EXPECT_FALSE(fs::exists(home / "data"));
}

TEST(CommandLine, WithNoDisplayTheDesktopSaysWhatToRunInstead) {
    // The first list is written out as a vector because the type of the elements is deduced from
    // it; a bare `{"--hidden"}` has no type to offer.
    for (std::vector<std::string> args : {std::vector<std::string>{}, {"--hidden"}, {"--hidden=1"}}) {
        TempDir home;
        args.insert(args.begin(), program().string());
        auto r = run_in(home.path(), args, no_display);
        // Status 1, not 2: the arguments are valid and it is the start of the desktop that fails.
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(r.err.rfind("error while building Zelk Bridge Connect: ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find("run `zelk-bridge-connect --headless`"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("`zelk-bridge-connect --headless --serve`"), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

// The desktop is a module the program opens when the desktop starts; a copy of the program without it,
// or with a broken one, says so in a sentence and what to run instead.
TEST(CommandLine, ADesktopModuleThatIsMissingOrBrokenIsASentence) {
    // Without the module in the build there is no desktop to take away, and the messages expected
    // below would not apply.
    if (!fs::exists(desktop_module())) GTEST_SKIP() << "this build has no desktop shell";
    struct Case {
        std::string name;
        std::optional<std::string> beside;  // what lies where the copy looks first
        std::string says;
    };
    const std::vector<Case> cases{
        {"missing", std::nullopt, "its desktop module is missing (looked for "},
        {"not a library", "not a library\n", "desktop.so cannot be loaded ("},
    };
    // `home` holds the folders of the run and `apps` an installation made for the case, so the
    // real module next to the built program is not found by accident.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir home, apps;
        const fs::path bin = apps / "bin";  // and nothing in apps/lib, where it looks next
        fs::create_directories(bin);
        fs::copy_file(program(), bin / "zelk-bridge-connect");
        // Without a value nothing is written, which is the "missing" case. Otherwise a plain text
        // file takes the module's name, so it is found but cannot be loaded.
        if (c.beside) write_file(bin / "desktop.so", *c.beside);
        auto r = run_in(home.path(), {(bin / "zelk-bridge-connect").string()}, no_display);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(r.err.rfind("error while building Zelk Bridge Connect: ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("run `zelk-bridge-connect --headless`"), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(fs::exists(home / "data")) << r.err;
    }
}

// The unknown ID has the same shape as a stored one and differs only in its last digit, so it is
// refused for not being found and not for its form.
TEST(CommandLine, RemoveOfAnUnknownIdIsNotFoundAndAStoredOneGoes) {
    TempDir home;
    store_clients(home / "data/com.zelk.bridge-connect", {{"Acme", "Till 2"}});
    Headless app(Headless::Options{.env = {}, .args = {}, .home = home.path(), .program = std::nullopt});
    ASSERT_EQ(app.call("list_connections")["ok"], true) << app.error_text();

    auto unknown = run_cli(app.home(), {"remove", "c00000000009"});
    EXPECT_EQ(unknown.status, 1) << unknown.err;
    EXPECT_EQ(unknown.err, "Connection not found.\n");
    EXPECT_EQ(unknown.out, "");
    // The failed removal must leave the stored connection in place.
    EXPECT_EQ(app.call("list_connections")["result"].size(), 1u);

    auto known = run_cli(app.home(), {"remove", "c00000000000"});
    EXPECT_EQ(known.status, 0) << known.err;
    EXPECT_EQ(known.out, "Removed c00000000000.\n");
    // Asked of the instance itself, so this checks that the connection is gone there and not just
    // that the command line said so. The result must be an empty array, not null.
    EXPECT_EQ(app.call("list_connections")["result"], Json::array());
}

// Two stored connections, one with a fake SQL Server behind its tunnel and one with nothing. The
// server's answer is built with an explicit length of 20 because it contains zero bytes, at which
// a plain C string would end.
TEST(CommandLine, CheckSaysInASentenceWhetherTheDatabaseAnswered) {
    // SQL Server's answer to the prelogin packet: version 15 (2019).
    RawServer sql(RawServer::answer_after(
        47, std::string("\x04\x01\x00\x14\x00\x00\x01\x00\x00\x00\x06\x00\x06\xff\x0f\x00\x07\xd0\x00\x00", 20)));
    TempDir home;
    const fs::path data = home / "data/com.zelk.bridge-connect";
    store_clients(data, {{"Acme", "Till 2"}, {"Bolt", "Till 3"}});
    // The first tunnel passes its port on to the server; the second runs, but nothing answers behind it.
    Json list = Json::parse(read_file(data / "connections.json"));
    const unsigned short to_sql = free_port();
    list[0]["kind"]["port"] = to_sql;
    list[1]["kind"]["port"] = free_port();
    write_file(data / "connections.json", list.dump(2));
    write_file(data / "frpc-c00000000000.toml", "forward " + std::to_string(to_sql) + " " + std::to_string(sql.port()) + "\nhang\n");
    write_file(data / "frpc-c00000000001.toml", "hang\n");
    Headless app(Headless::Options{.env = {{"BRIDGE_CONNECT_FRPC", double_path("frpc-standin").string()}},
                                   .args = {}, .home = home.path(), .program = std::nullopt});
    // The instance starts the tunnel in its own time. Checking before the port accepts would
    // report a failure that has nothing to do with the database.
    ASSERT_TRUE(eventually([&] { return accepts(to_sql); })) << app.error_text();

    auto answered = run_cli(app.home(), {"check", "c00000000000"});
    EXPECT_EQ(answered.status, 0) << answered.err;
    EXPECT_EQ(answered.out, "The server's SQL Server 2019 answered.\n");

    // Two different `ok` values: the outer one says that the command ran, the inner one whether
    // the database answered. A silent database is a result and not a refused command.
    Json refused = app.call("check_database", {{"id", "c00000000001"}});
    ASSERT_EQ(refused["ok"], true) << refused.dump();
    ASSERT_EQ(refused["result"]["ok"], false) << refused.dump();
    const std::string problem = refused["result"]["problem"];
    // In both forms the status is 1 and the problem goes to standard output, because it is the
    // answer that was asked for.
    for (bool json : {false, true}) {
        std::vector<std::string> args{"check", "c00000000001"};
        if (json) args.emplace_back("--json");
        auto silent = run_cli(app.home(), args);
        EXPECT_EQ(silent.status, 1) << json << silent.err;
        if (json) EXPECT_EQ(Json::parse(silent.out)["problem"], problem);
        else EXPECT_EQ(silent.out, problem + "\n");
    }
}

TEST(CommandLine, AddDatabaseSaysWhereToConnect) {
    TestService service;
    // One port is used in three places: in the service's reply, after `--port`, and in the address
    // the command line prints at the end.
    const unsigned short port = free_port();
    service.on("/api/remote/activate",
               Reply::json(200, {{"customerName", "Acme"}, {"pcName", "Till 2"}, {"server", "acme.relay:14333"},
                                 {"visitor", {{"bindPort", port}, {"config", "hang\n"}}}}));
    Headless app(Headless::Options{.env = {{"BRIDGE_URL", service.origin()},
                                           {"ZBC_TEST_DOOR", service.door().dump()},
                                           {"BRIDGE_CONNECT_FRPC", double_path("frpc-standin").string()}},
                                   .args = {}, .home = std::nullopt, .program = std::nullopt});
    ASSERT_EQ(app.call("list_connections")["ok"], true) << app.error_text();
    auto added = run_cli(app.home(), {"add-database", "TQ-AAAA-BBBB-CCCC", "--port", std::to_string(port)});
    ASSERT_EQ(added.status, 0) << added.err;
    // The new connection's ID is not known beforehand, so it is read back from the instance to
    // build the expected sentence.
    const Json list = app.call("list_connections")["result"];
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(added.out, "Database connection added: " + list[0]["id"].get<std::string>() + ".\nConnect to 127.0.0.1:" +
                             std::to_string(port) + " from this PC.\n");
}

TEST(CommandLine, TablesLineUpByTheColumnsATerminalDraws) {
    TempDir home;
    // A Japanese name is twice as wide as its letters, an accent made of two code points takes one column.
    store_clients(home / "data/com.zelk.bridge-connect",
                  {{"\xe6\x9d\xb1\xe4\xba\xac\xe5\x95\x86\xe4\xba\x8b", "pc-1"}, {"Cafe\xcc\x81", "pc-2"}, {"Acme", "pc-3"}});
    Headless app(Headless::Options{.env = {}, .args = {}, .home = home.path(), .program = std::nullopt});
    ASSERT_EQ(app.call("list_connections")["ok"], true) << app.error_text();
    // The customer column is 8 wide. The Japanese name has 4 characters in 12 bytes and fills all
    // 8 columns, so only the two-space gap follows. `Cafe` with its combining accent has 6 bytes
    // but takes 4 columns, so it gets 4 spaces of padding plus the gap, like `Acme`. Counting
    // bytes or code points would shift the PC column.
    const std::vector<std::string> want{
        "ID            KIND                      CUSTOMER  PC",
        "c00000000000  database 127.0.0.1:15100  \xe6\x9d\xb1\xe4\xba\xac\xe5\x95\x86\xe4\xba\x8b  pc-1",
        "c00000000001  database 127.0.0.1:15101  Cafe\xcc\x81      pc-2",
        "c00000000002  database 127.0.0.1:15102  Acme      pc-3",
    };
    auto list = run_cli(app.home(), {"list"});
    EXPECT_EQ(list.status, 0) << list.err;
    std::string joined;
    for (const auto& l : want) joined += l + "\n";
    // The whole text is compared, which also rules out trailing spaces after the last column.
    EXPECT_EQ(list.out, joined);
    // status adds its columns after the same ones.
    auto status = run_cli(app.home(), {"status"});
    EXPECT_EQ(status.status, 0) << status.err;
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < status.out.size();) {
        std::size_t end = status.out.find('\n', at);
        lines.push_back(status.out.substr(at, end - at));
        at = end + 1;
    }
    ASSERT_EQ(lines.size(), want.size()) << status.out;
    // The two spaces after each expected row require a gap before the columns that `status` adds.
    for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(lines[i].rfind(want[i] + "  ", 0), 0u) << lines[i];
}

// Follows one service from start to end: it answers on its socket, ignores standard input, and
// leaves with status 0 on SIGTERM.
TEST(CommandLine, ServeAnswersTheSocketAndStopsOnSigterm) {
    Headless app(Headless::Options{.env = {}, .args = {"--serve"}, .home = std::nullopt, .program = std::nullopt});
    Outcome list;
    // Only status 3 means "not up yet". Any other outcome ends the wait and is kept in `list`, so
    // a real error shows in the checks below and not as a timeout.
    ASSERT_TRUE(eventually([&] {
        list = run_cli(app.home(), {"list", "--json"});
        return list.status != 3;
    })) << app.error_text();
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_EQ(Json::parse(list.out), Json::array());
    // Standard input is not read: a request there goes unanswered, and its end does not stop it.
    app.send_line(R"({"id": 7, "command": "list_connections", "args": {}})");
    app.close_input();
    // Nothing may come back, so the full wait is spent whenever this passes; hence the short time.
    EXPECT_FALSE(app.answer(7, std::chrono::milliseconds(300)).has_value());
    EXPECT_EQ(run_cli(app.home(), {"list"}).status, 0);
    app.kill(SIGTERM);
    EXPECT_EQ(app.wait_exit(), 0) << app.error_text();
    // Back to status 3: once stopped, the service must not be mistaken for a running one.
    EXPECT_EQ(run_cli(app.home(), {"list"}).status, 3);
}

// Another user who can reach the socket file is still refused by the instance's check of who calls, and
// the command line run as that user never talks to this user's instance.
TEST(CommandLine, AnotherUserIsRefusedByThePeerCheck) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as another user; root itself ignores file modes";
    auto setpriv = on_path("setpriv");
    if (!setpriv) GTEST_SKIP() << "setpriv (util-linux) is missing";
    const uid_t other = 65534;
    // Puts setpriv in front of a command. `--clear-groups` drops root's extra groups, which could
    // otherwise still open files, and `--` ends setpriv's own options so that those of the command
    // reach it untouched.
    auto as_other = [&](std::vector<std::string> argv) {
        argv.insert(argv.begin(), {setpriv->string(), "--reuid=" + std::to_string(other),
                                   "--regid=" + std::to_string(other), "--clear-groups", "--"});
        return argv;
    };
    Headless app;
    // A successful list shows that the socket exists and is served, which the search for its file
    // below depends on.
    ASSERT_TRUE(eventually([&] { return run_cli(app.home(), {"list"}).status == 0; })) << app.error_text();
    fs::path socket;
    for (const auto& e : fs::directory_iterator(app.home() / "run"))
        if (e.path().extension() == ".sock") socket = e.path();
    ASSERT_FALSE(socket.empty());
    // For this test only: the other user may reach the socket file, so the peer check alone stands.
    ASSERT_EQ(::chmod(app.home().c_str(), 0711), 0);
    // 0711 lets others pass through a folder without listing it, and 0666 below gives the write
    // permission that connecting to a socket file needs.
    ASSERT_EQ(::chmod((app.home() / "run").c_str(), 0711), 0);
    ASSERT_EQ(::chmod(socket.c_str(), 0666), 0);

    const std::string probe = double_path("socket-probe").string();
    const std::string request = R"({"id": 1, "command": "list_connections", "args": {}})";
    // The control run: the same probe and request get an answer for the instance's own user, so a
    // different outcome below can only come from who is calling.
    auto mine = run_in(app.home(), {probe, socket.string(), request});
    EXPECT_EQ(mine.status, 1) << mine.out << mine.err;
    EXPECT_EQ(mine.out, "answered: {\"id\":1,\"ok\":true,\"result\":[]}\n\n");
    auto theirs = run_in(app.home(), as_other({probe, socket.string(), request}));
    // Status 0 is the one that proves the check. A 2 would mean that the file modes stopped the
    // probe before the instance ever saw it.
    EXPECT_EQ(theirs.status, 0) << "2: could not connect; 1: answered; 3: left open\n" << theirs.out << theirs.err;
    EXPECT_EQ(theirs.out, "closed unanswered\n");

    // The command line as that user, led to this socket from a runtime folder of its own, will not talk
    // to another user's instance.
    TempDir their_run;
    // The folder has to belong to the other user, to pass as that user's own runtime folder. Only
    // the socket it leads to is foreign.
    ASSERT_EQ(::chown(their_run.path().c_str(), other, other), 0);
    // The link keeps the socket's file name, since that is the name the program looks for in its
    // runtime folder.
    const fs::path led = their_run / socket.filename().string();
    fs::create_symlink(socket, led);
    auto pointed = run_in(app.home(), as_other({program().string(), "list"}), {{"XDG_RUNTIME_DIR", their_run.path().string()}});
    EXPECT_EQ(pointed.status, 1) << pointed.err;
    EXPECT_EQ(pointed.err, "The instance socket " + led.string() + " belongs to another user.\n");
    EXPECT_EQ(pointed.out, "");

    // With this user's folders it finds no instance of its own: another user's runtime folder is never used.
    const fs::path their_tmp = "/tmp/zelk-bridge-connect-" + std::to_string(other);
    // Noted before the run, so that the clean-up removes only a folder this run made. `fs::remove`
    // does not delete a folder with something in it, and the error code keeps such a failure from
    // throwing.
    const bool had_tmp = fs::exists(their_tmp);
    auto own = run_in(app.home(), as_other({program().string(), "list", "--json"}));
    if (!had_tmp) {
        std::error_code ec;
        fs::remove(their_tmp, ec);
    }
    EXPECT_EQ(own.status, 3) << own.err;
    EXPECT_NE(own.err.find("Zelk Bridge Connect is not running. Start it first"), std::string::npos) << own.err;

    // Its own user is served as before, once the folder is its own alone again.
    ASSERT_EQ(::chmod((app.home() / "run").c_str(), 0700), 0);
    auto list = run_cli(app.home(), {"list", "--json"});
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_EQ(list.out, "[]\n");
}

}  // namespace cli_test
}  // namespace zbc::test
