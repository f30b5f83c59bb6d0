/*
 * Covers the tunnel supervisor's rules that can be tested without starting a program: the wording
 * for a missing frpc, the pause before a restart, the text for an exit status and the JSON of a
 * state. Inputs are plain values, so no test waits for real time to pass.
 */
#include "core/runtime/process.hpp"
#include "core/tunnels/supervisor.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

namespace zbc {
namespace supervisor_rules_test {

using namespace std::chrono_literals;

// The flag says whether the build ships frpc and selects the remedy; only the longer text also
// names the path.
TEST(TunnelProgram, ABuildThatShipsFrpcSaysReinstallOneThatShipsNoneSaysWhereToGetIt) {
    const std::string get = "frp 0.61 to 0.70 for this system from https://github.com/fatedier/frp/releases, then put its "
                            "frpc beside the zelk-bridge-connect program or set BRIDGE_CONNECT_FRPC to its path.";
    EXPECT_EQ(frpc_missing_text("/opt/zbc/frpc", true), "frpc is missing from this installation (/opt/zbc/frpc). Reinstall Zelk Bridge Connect.");
    EXPECT_EQ(frpc_advice(true), "Reinstall Zelk Bridge Connect.");
    EXPECT_EQ(frpc_missing_text("/opt/zbc/frpc", false),
              "frpc is missing from this installation (/opt/zbc/frpc). This build comes without it: download " + get);
    EXPECT_EQ(frpc_advice(false), "Download " + get);
}

// Short attempts double the pause from 4 s, and 64 is cut to the cap of 60. An attempt counts as
// long only above 60 s; it earns 2 s and starts the doubling over.
TEST(Backoff, PauseRule) {
    Timings t;
    struct Case {
        const char* name;
        std::vector<Millis> attempts;  // how long each attempt lasted
        std::vector<Millis> pauses;    // the pause after each
    } cases[] = {
        {"failing at once", {0s, 0s, 0s, 0s, 0s, 0s, 0s}, {4s, 8s, 16s, 32s, 60s, 60s, 60s}},
        {"exactly the mark is short", {60s, 60s}, {4s, 8s}},
        {"long attempt", {61s}, {2s}},
        {"short after long starts over", {0s, 0s, 61s, 0s, 0s}, {4s, 8s, 2s, 4s, 8s}},
        {"long at the cap", {0s, 0s, 0s, 0s, 0s, 0s, 61s}, {4s, 8s, 16s, 32s, 60s, 60s, 2s}},
        {"long twice", {61s, 3600s}, {2s, 2s}},
    };
    for (const auto& c : cases) {
        // Backoff carries state between calls, so each case needs a new one.
        Backoff b;
        std::vector<Millis> got;
        for (auto a : c.attempts) got.push_back(b.next(a, t));
        EXPECT_EQ(got, c.pauses) << c.name;
    }
}

TEST(Backoff, FollowsShrunkTimings) {
    Timings t;
    t.restartFirst = 50ms;
    t.restartCap = 150ms;
    t.longAttempt = 1s;
    t.restartAfterLong = 20ms;
    Backoff b;
    std::vector<Millis> got;
    // The third pause would be 200 ms but is capped at 150; 1001 ms is just past the 1 s mark, so
    // 20 follows, then 50 again.
    for (auto a : {0ms, 0ms, 0ms, 0ms, 1001ms, 0ms}) got.push_back(b.next(a, t));
    EXPECT_EQ(got, (std::vector<Millis>{50ms, 100ms, 150ms, 150ms, 20ms, 50ms}));
}

// Takes raw wait statuses. A stopped process has not ended, so its text is empty.
TEST(ExitWording, Cases) {
    struct Case {
        int status;
        std::string text;
    } cases[] = {
        {W_EXITCODE(3, 0), "exit status: 3"},
        {W_EXITCODE(0, 0), "exit status: 0"},
        {W_EXITCODE(255, 0), "exit status: 255"},
        {SIGKILL, "signal: 9 (SIGKILL)"},
        {SIGTERM, "signal: 15 (SIGTERM)"},
        {SIGSEGV | 0x80, "signal: 11 (SIGSEGV) (core dumped)"},
        {W_STOPCODE(SIGSTOP), ""},
    };
    for (const auto& c : cases) EXPECT_EQ(exit_wording(c.status), c.text);
}

TEST(StatusJson, KeysInOrder) {
    Status s{State::CutOff, std::nullopt, TimePoint{} + 1'700'000'000s};
    EXPECT_EQ(status_to_json(s).dump(), R"({"state":"cutOff","message":null,"since":"2023-11-14T22:13:20Z"})");
    // Milliseconds are written only when they are not zero, padded to three digits.
    s = Status{State::Error, "x", TimePoint{} + 1'700'000'000s + 5ms};
    EXPECT_EQ(status_to_json(s).dump(), R"({"state":"error","message":"x","since":"2023-11-14T22:13:20.005Z"})");
}

}  // namespace supervisor_rules_test
}  // namespace zbc
