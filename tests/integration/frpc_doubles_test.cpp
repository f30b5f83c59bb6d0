// The stand-in tunnel programs print what frpc 0.70 prints, byte for byte where it is known: its log
// format on standard output only, and its plain lines for a refused file and a failed first login.
#include <gtest/gtest.h>

#include <regex>

#include "support/db_servers.hpp"
#include "support/program_run.hpp"
#include "support/raw_server.hpp"
#include "support/support.hpp"

namespace zbc::test {
namespace frpc_doubles_test {

// A log line: the level's colour, the time to the millisecond, the level, the source place, then the
// text; the colour reset comes after the line feed.
std::string log_line(char level, const std::string& text_pattern) {
    const char* colour = level == 'E' ? "1;31" : level == 'W' ? "1;33" : "1;34";
    return std::string("\x1b\\[") + colour + "m\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} \\[" + level +
           "\\] \\[[a-z_/]+\\.go:\\d+\\] " + text_pattern + "\n\x1b\\[0m";
}

const std::string run_id = "\\[[0-9a-f]{16}\\] ";

struct Case {
    const char* name;
    std::string config;  // the file after "-c"; "{relay}" stands for a port nothing listens on
    std::vector<std::string> args;  // before "-c FILE"
    int status;
    std::string out_pattern;
};

void expect_runs(const fs::path& program, const Case& c, const fs::path& file) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv{program.string()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    argv.push_back("-c");
    argv.push_back(file.string());
    Ran r = run_capture(argv);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_TRUE(std::regex_match(r.out, std::regex(c.out_pattern))) << r.out;
    EXPECT_EQ(r.err, "");
}

std::string with_port(std::string text, unsigned short port) {
    return std::regex_replace(text, std::regex("\\{relay\\}"), std::to_string(port));
}

TEST(FrpcDoubles, TheRelayingStandInRefusesAndFailsAsFrpcDoes) {
    TempDir dir;
    const unsigned short closed = free_port();
    const std::string visitor = "serverAddr = \"127.0.0.1\"\nserverPort = {relay}\nuser = \"pc-b\"\n\n[[visitors]]\n"
                                "name = \"db-visitor\"\ntype = \"stcp\"\nserverName = \"db\"\nsecretKey = \"k\"\n"
                                "bindAddr = \"127.0.0.1\"\nbindPort = 1\n";
    const std::string share = "serverAddr = \"127.0.0.1\"\nserverPort = {relay}\nuser = \"room-user\"\n\n[[proxies]]\n"
                              "name = \"db\"\ntype = \"stcp\"\nlocalIP = \"127.0.0.1\"\nlocalPort = 1\nsecretKey = \"k\"\n";
    const std::string refused_login =
        log_line('I', "try to connect to server\\.\\.\\.") +
        log_line('W', "connect to server error: dial tcp 127\\.0\\.0\\.1:" + std::to_string(closed) +
                          ": connect: connection refused") +
        "login to the server failed: dial tcp 127\\.0\\.0\\.1:" + std::to_string(closed) +
        ": connect: connection refused\\. With loginFailExit enabled, no additional retries will be attempted\n";
    const Case cases[] = {
        {"unknown visitor key", with_port(visitor, closed) + "serverUsr = \"x\"\n", {}, 1,
         "decode visitor at index 0: unmarshal VisitorConfig error: json: unknown field \"serverUsr\"\n"},
        {"unknown proxy key", with_port(share, closed) + "localAddr = \"x\"\n", {}, 1,
         "decode proxy at index 0: unmarshal ProxyConfig error: json: unknown field \"localAddr\"\n"},
        {"unknown common key", "serverAdr = \"127.0.0.1\"\n" + with_port(share, closed), {}, 1,
         "json: unknown field \"serverAdr\"\n"},
        {"verified", with_port(share, closed), {"verify"}, 0, "frpc: the configuration file .*/frpc\\.toml syntax is ok\n"},
        {"verify refuses", with_port(visitor, closed) + "serverUsr = \"x\"\n", {"verify"}, 1,
         "decode visitor at index 0: unmarshal VisitorConfig error: json: unknown field \"serverUsr\"\n"},
        {"share's first login", with_port(share, closed), {}, 1, refused_login},
        {"visitor's first login", with_port(visitor, closed), {}, 1, refused_login},
    };
    for (const auto& c : cases) {
        fs::path file = dir / "frpc.toml";
        write_file(file, c.config);
        expect_runs(double_path("frpc-relay"), c, file);
    }
}

// After one login, a lost relay never ends frpc: it logs in again by itself.
TEST(FrpcDoubles, TheRelayingStandInLogsInAgainAfterALostRelay) {
    // A relay that takes the share's login and then hangs up, every time.
    RawServer relay(RawServer::answer_after_and_close(std::string("SERVE room-user db k\n").size(), "OK\n"));
    TempDir dir;
    write_file(dir / "frpc.toml", "serverAddr = \"127.0.0.1\"\nserverPort = " + std::to_string(relay.port()) +
                                      "\nuser = \"room-user\"\n\n[[proxies]]\nname = \"db\"\ntype = \"stcp\"\n"
                                      "localIP = \"127.0.0.1\"\nlocalPort = 1\nsecretKey = \"k\"\n");
    ServerProcess frpc({double_path("frpc-relay").string(), "-c", (dir / "frpc.toml").string()}, dir / "out.log");
    ASSERT_TRUE(relay.wait_done(3));
    EXPECT_TRUE(frpc.alive());
    frpc.stop();
    const std::string once = log_line('I', "try to connect to server\\.\\.\\.") +
                             log_line('I', run_id + "login to server success, get run id \\[[0-9a-f]{16}\\]") +
                             log_line('I', run_id + "\\[db\\] start proxy success");
    std::string out = read_file(dir / "out.log");
    EXPECT_TRUE(std::regex_search(out, std::regex("^" + once + once))) << out;
}

// A visitor whose port is taken goes on running, as frpc does, to try it again.
TEST(FrpcDoubles, TheRelayingStandInKeepsRunningOnAPortInUse) {
    RawServer relay(RawServer::answer_after(std::string("LOGIN pc-b\n").size(), "OK\n"));
    RawServer holder(RawServer::silent());
    TempDir dir;
    write_file(dir / "frpc.toml", "serverAddr = \"127.0.0.1\"\nserverPort = " + std::to_string(relay.port()) +
                                      "\nuser = \"pc-b\"\n\n[[visitors]]\nname = \"db-visitor\"\ntype = \"stcp\"\n"
                                      "serverName = \"db\"\nsecretKey = \"k\"\nbindAddr = \"127.0.0.1\"\nbindPort = " +
                                      std::to_string(holder.port()) + "\n");
    ServerProcess frpc({double_path("frpc-relay").string(), "-c", (dir / "frpc.toml").string()}, dir / "out.log");
    const std::string want = log_line('W', run_id + "start error: listen tcp 127\\.0\\.0\\.1:" + std::to_string(holder.port()) +
                                               ": bind: address already in use");
    ASSERT_TRUE(eventually([&] { return std::regex_search(read_file(dir / "out.log"), std::regex(want)); }))
        << read_file(dir / "out.log");
    EXPECT_TRUE(frpc.alive());
}

TEST(FrpcDoubles, TheScriptedStandInWritesFrpcsFormat) {
    TempDir dir;
    const Case cases[] = {
        {"a log line", "log I client/service.go:331 login to server success, get run id [ab12cd34ef56ab12]\n", {}, 0,
         log_line('I', run_id + "login to server success, get run id \\[ab12cd34ef56ab12\\]")},
        {"levels", "log W client/control.go:1 warned\nlog E client/control.go:2 failed\n", {}, 0,
         log_line('W', run_id + "warned") + log_line('E', run_id + "failed")},
        {"first login fails", "loginfail dial tcp 127.0.0.1:7000: i/o timeout\n", {}, 1,
         log_line('I', "try to connect to server\\.\\.\\.") +
             log_line('W', "connect to server error: dial tcp 127\\.0\\.0\\.1:7000: i/o timeout") +
             "login to the server failed: dial tcp 127\\.0\\.0\\.1:7000: i/o timeout\\. With loginFailExit enabled, no "
             "additional retries will be attempted\n"},
    };
    for (const auto& c : cases) {
        fs::path file = dir / "script";
        write_file(file, c.config);
        fs::remove(dir / "script.attempts");
        expect_runs(double_path("frpc-standin"), c, file);
    }
}

}  // namespace frpc_doubles_test
}  // namespace zbc::test
