// The command line against a real running instance, as a separate process with the same folders.
#include <gtest/gtest.h>
#include <csignal>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/support.hpp"

extern char** environ;

namespace zbc::test {
namespace {

struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs the program with `args` in the folders of `home`, as Headless sets them.
Outcome run_cli(const fs::path& home, std::vector<std::string> args) {
    TempDir io;
    std::vector<std::string> env_strings;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string kv(*e);
        if (kv.starts_with("HOME=") || kv.starts_with("XDG_")) continue;
        env_strings.push_back(kv);
    }
    env_strings.push_back("HOME=" + home.string());
    env_strings.push_back("XDG_DATA_HOME=" + (home / "data").string());
    env_strings.push_back("XDG_CONFIG_HOME=" + (home / "config").string());
    env_strings.push_back("XDG_RUNTIME_DIR=" + (home / "run").string());
    std::vector<char*> envp;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    args.insert(args.begin(), program().string());
    std::vector<char*> argv;
    for (auto& s : args) argv.push_back(s.data());
    argv.push_back(nullptr);
    fs::path out = io.path() / "out", err = io.path() / "err";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    if (::posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) throw std::runtime_error("spawn failed");
    posix_spawn_file_actions_destroy(&fa);
    int st = 0;
    ::waitpid(pid, &st, 0);
    return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, read_file(out), read_file(err)};
}

TEST(CommandLine, ListJsonIsTheInstancesListAndRefusalsCarryItsText) {
    Headless app;
    Json listed = app.call("list_connections");
    ASSERT_EQ(listed["ok"], true) << listed.dump();

    auto list = run_cli(app.home(), {"list", "--json"});
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_EQ(Json::parse(list.out), listed["result"]);

    auto human = run_cli(app.home(), {"status"});
    EXPECT_EQ(human.status, 0) << human.err;
    EXPECT_EQ(human.out, "No connections.\n");

    Json refused = app.call("check_database", {{"id", "no-such-id"}});
    ASSERT_EQ(refused["ok"], false);
    auto remove = run_cli(app.home(), {"check", "no-such-id"});
    EXPECT_EQ(remove.status, 1);
    EXPECT_EQ(remove.err, refused["error"].get<std::string>() + "\n");
    EXPECT_EQ(remove.out, "");
}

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

TEST(CommandLine, UsageErrorsExitTwoBeforeAnyInstanceIsAsked) {
    TempDir home;  // no instance: a usage error must win over "not running"
    struct Case {
        std::vector<std::string> args;
        std::string says;
    };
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
    for (std::string word : {"list", "status", "add-share", "add-database", "remove", "reconnect", "check"}) {
        auto r = run_cli(home.path(), {word, "--help"});
        EXPECT_EQ(r.status, 0) << word;
        EXPECT_NE(r.out.find("Usage: zelk-bridge-connect " + word), std::string::npos) << r.out;
    }
}

TEST(CommandLine, ServeAnswersTheSocketAndStopsOnSigterm) {
    Headless app(Headless::Options{.env = {}, .args = {"--serve"}, .home = std::nullopt, .program = std::nullopt});
    Outcome list;
    ASSERT_TRUE(eventually([&] {
        list = run_cli(app.home(), {"list", "--json"});
        return list.status != 3;
    })) << app.error_text();
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_EQ(Json::parse(list.out), Json::array());
    // Standard input is not read: a request there goes unanswered, and its end does not stop it.
    app.send_line(R"({"id": 7, "command": "list_connections", "args": {}})");
    app.close_input();
    EXPECT_FALSE(app.answer(7, std::chrono::milliseconds(300)).has_value());
    EXPECT_EQ(run_cli(app.home(), {"list"}).status, 0);
    app.kill(SIGTERM);
    EXPECT_EQ(app.wait_exit(), 0) << app.error_text();
    EXPECT_EQ(run_cli(app.home(), {"list"}).status, 3);
}

}  // namespace
}  // namespace zbc::test
