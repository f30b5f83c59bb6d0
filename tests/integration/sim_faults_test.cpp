// Faults injected in the bridge simulator, met by the real program headless: each gives its plain
// message, spends no code and changes nothing stored, a running share rides them out, and the program
// keeps answering.
#include <gtest/gtest.h>

#include "support/program_run.hpp"
#include "support/support.hpp"

namespace zbc::test {
namespace sim_faults_test {

using namespace std::chrono_literals;

constexpr int limit_ms = 1500;  // the program's time limit for one service call here

Headless::Options pc(const BridgeSim& sim) {
    Headless::Options o;
    o.env["BRIDGE_URL"] = sim.url();
    o.env["BRIDGE_CONNECT_FRPC"] = double_path("frpc-relay").string();
    o.env["ZBC_TEST_DOOR"] = Json{{"timings", {{"serviceTotal", limit_ms}, {"sharePass", 300}, {"restartFirst", 200}}}}.dump();
    return o;
}

struct Fault {
    std::string name;
    std::string setting;  // the simulator's fault verb argument
    std::string text;     // the message, whole or its start
    bool whole;
};

void expect_text(const std::string& got, const Fault& f, const std::string& after = "") {
    if (f.whole) EXPECT_EQ(got, f.text + after) << f.name;
    else EXPECT_TRUE(got.starts_with(f.text) && got.ends_with(after) && got.size() > f.text.size() + after.size())
        << f.name << ": " << got;
}

Json stored(Json list) {
    for (auto& c : list)
        for (const char* live : {"status", "share", "check"}) c.erase(live);
    return list;
}

TEST(SimulatorFaults, EachGivesItsPlainMessageLosesNothingAndTheProgramGoesOn) {
    BridgeSim sim;
    Headless app(pc(sim));
    const std::string unreachable = "Could not reach Zelk Bridge (" + sim.url() + "). Check this PC's internet connection. (";
    const Fault faults[] = {
        {"a delay beyond the time limit", "delay=" + std::to_string(limit_ms + 1000), unreachable + "Operation timed out with ", false},
        {"HTTP 500", "status=500", "Zelk Bridge refused (HTTP 500).", true},
        {"garbage", "garbage", "Zelk Bridge sent an answer this app cannot read: expected value at line 1 column 1", true},
        {"a reset connection", "reset", unreachable + "Empty reply from server)", true},
    };
    sim.admin({"room", "hq", "dbKind=postgres", "dbPort=" + std::to_string(free_port())});

    // Pairing. A call that ran out of time may still be carried out by the service later (its code is
    // spent then, and the program learns nothing of it); every other fault spends no code, which then
    // works once the service is well again.
    struct Pairing {
        std::string command, path, room_code;
    };
    const Pairing pairings[] = {{"add_share", "/api/activate", "server"}, {"add_database", "/api/remote/activate", "client"}};
    // A client code needs a shared PC in its room: the share of the first round.
    for (const auto& p : pairings) {
        auto args_with = [&](const std::string& code) {
            Json args = {{"code", code}};
            if (p.command == "add_database") args["port"] = free_port();
            return args;
        };
        const Json before = stored(app.call("list_connections")["result"]);
        const std::string late_code = sim.admin({"code", p.room_code, "hq"});
        const std::string code = sim.admin({"code", p.room_code, "hq"});
        for (const auto& f : faults) {
            const bool late = f.setting.starts_with("delay");
            sim.admin({"fault", p.path, f.setting});
            auto start = std::chrono::steady_clock::now();
            auto r = app.call(p.command, args_with(late ? late_code : code));
            auto took = std::chrono::steady_clock::now() - start;
            sim.admin({"fault", p.path, "off"});
            EXPECT_EQ(r["ok"], false) << p.command << ", " << f.name;
            expect_text(r.value("error", ""), f);
            if (late) {
                EXPECT_GE(took, std::chrono::milliseconds(limit_ms)) << p.command;
                EXPECT_TRUE(eventually([&] { return Json::parse(sim.admin({"show"}))["codes"][late_code]["used"] == true; },
                                       std::chrono::milliseconds(4 * limit_ms)))
                    << "the service carries out the late request";
            }
            EXPECT_EQ(stored(app.call("list_connections")["result"]), before) << p.command << ", " << f.name;
        }
        auto r = app.call(p.command, args_with(code));
        ASSERT_EQ(r["ok"], true) << p.command << ": " << r.dump();
        const std::string id = r["result"]["id"];
        ASSERT_TRUE(eventually([&] { return app.state(id) == "connected"; }, 20s)) << app.connection(id).dump();
    }
    const std::string hq_share = app.call("list_connections")["result"][0]["id"];

    // The link configuration: a new share with nothing saved says why and keeps trying, and comes up by
    // itself once the fault is off; the running share keeps its tunnel from its saved configuration.
    int n = 0;
    for (const auto& f : faults) {
        const std::string room = "branch-" + std::to_string(++n);
        sim.admin({"room", room, "dbKind=postgres", "dbPort=" + std::to_string(free_port())});
        sim.admin({"fault", "/api/link/config", f.setting});
        auto added = app.call("add_share", {{"code", sim.admin({"code", "server", room})}});
        ASSERT_EQ(added["ok"], true) << added.dump();
        const std::string id = added["result"]["id"];
        ASSERT_TRUE(eventually([&] { return app.state(id) == "error"; }, 20s)) << f.name << ": " << app.connection(id).dump();
        expect_text(app.connection(id)["status"]["message"].get<std::string>(), f, " It keeps trying.");
        EXPECT_EQ(app.state(hq_share), "connected") << f.name;
        sim.admin({"fault", "/api/link/config", "off"});
        EXPECT_TRUE(eventually([&] { return app.state(id) == "connected"; }, 20s)) << f.name << ": " << app.connection(id).dump();
        ASSERT_EQ(app.call("remove_connection", {{"id", id}})["ok"], true);
    }

    EXPECT_EQ(app.wait_exit(0ms), -1000) << "the program is still running: " << app.error_text();
    EXPECT_EQ(app.call("list_connections")["result"].size(), 2u);
}

}  // namespace sim_faults_test
}  // namespace zbc::test
