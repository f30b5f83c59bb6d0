/*
 * Checks how a list of connections becomes what the tray shows, and when a change in it is worth a
 * notice. `entry` builds the JSON of one connection, read_glance reduces a list to an overall
 * state, a tooltip and lines, and Notices::update takes such a reading with a time and returns the
 * notices now due. Notices remembers earlier readings, so the updates of one test go to the same
 * object in time order. The time is handed in rather than read from a clock, which lets a minute
 * pass without waiting.
 */
#include "core/connections/glance.hpp"

#include <gtest/gtest.h>

namespace zbc {
namespace glance_test {

using namespace std::chrono_literals;

// A list_connections entry as the instance answers it.
Json entry(const std::string& id, const std::string& customer, const char* state, bool share = false,
           const std::string& message = "") {
    // The kind decides the wording: a share is called "server" and is "Sharing" or "Stopped",
    // where a database is "Connected" or "Cut off".
    Json kind = share ? Json{{"type", "share"}, {"user", "u"}} : Json{{"type", "database"}, {"port", 14333}, {"db", "postgres"}};
    // A null `state` gives a null status, which is read as connecting. An empty `message` becomes
    // a JSON null, which makes a notice fall back to its general body.
    Json status = state == nullptr ? Json(nullptr)
                                   : Json{{"state", state}, {"message", message.empty() ? Json(nullptr) : Json(message)},
                                          {"since", "2026-01-01T00:00:00Z"}};
    return Json{{"id", id}, {"kind", kind}, {"customerName", customer}, {"pcName", "PC"}, {"status", status}};
}

// Trouble outweighs connecting, and connecting outweighs connected. The tooltip counts the
// troubled connections against the total and names the kind of trouble, or both kinds when they
// are mixed. Entries that cannot be read do not count: of three with one readable, the result is
// still "all connected". An empty customer name is shown as "A connection".
TEST(Glance, TheWholeAndEachLine) {
    struct Case {
        const char* name;
        Json list;
        Overall overall;
        std::string tooltip;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {"nothing set up", Json::array(), Overall::Empty, "Zelk Bridge Connect — nothing set up", {}},
        {"all connected",
         Json::array({entry("a", "Head Office", "connected"), entry("b", "Branch", "connected", true)}),
         Overall::Connected,
         "Zelk Bridge Connect — all connected",
         {"Head Office database — Connected", "Branch server — Sharing"}},
        {"one still without a status",
         Json::array({entry("a", "Head Office", "connected"), entry("b", "Branch", nullptr)}),
         Overall::Connecting,
         "Zelk Bridge Connect — connecting",
         {"Head Office database — Connected", "Branch database — Connecting…"}},
        {"a cut-off outweighs one connecting",
         Json::array({entry("a", "Head Office", "connecting"), entry("b", "Branch", "cutOff", true)}),
         Overall::Trouble,
         "Zelk Bridge Connect — 1 of 2 cut off",
         {"Head Office database — Connecting…", "Branch server — Stopped"}},
        {"an error",
         Json::array({entry("a", "Head Office", "error"), entry("b", "Branch", "connected")}),
         Overall::Trouble,
         "Zelk Bridge Connect — 1 of 2 not connected",
         {"Head Office database — Not connected", "Branch database — Connected"}},
        {"both kinds of trouble",
         Json::array({entry("a", "Head Office", "error"), entry("b", "Branch", "cutOff")}),
         Overall::Trouble,
         "Zelk Bridge Connect — 2 of 2 cut off or not connected",
         {"Head Office database — Not connected", "Branch database — Cut off"}},
        {"entries it cannot read are left out",
         Json::array({Json("x"), Json{{"id", 3}}, entry("a", "", "connected")}),
         Overall::Connected,
         "Zelk Bridge Connect — all connected",
         {"A connection database — Connected"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Glance g = read_glance(c.list);
        EXPECT_EQ(g.overall, c.overall);
        EXPECT_EQ(g.tooltip(), c.tooltip);
        EXPECT_EQ(g.lines(), c.lines);
    }
}

// One step of a connection's life as the tray sees it: its state, the time, the notice titles due.
struct Step {
    const char* state;
    // Counted from the start of the case, not from the step before.
    std::chrono::milliseconds at;
    std::vector<std::string> titles;
};

// A cut-off is told at once, a failure only after 60s without a connection. Connecting does not
// restart that wait: an error at 0s, connecting at 30s and an error at 59s stay silent, and the
// error at 60s is told. Being connected does restart it, so an error at 1s, connected at 50s and
// an error at 70s say nothing. After a cut-off the wait runs from the first connecting step, here
// from 1s to 61s. A return is told only if trouble was told before it.
TEST(Notices, AtMostOnePerConnectionPerChange) {
    struct Case {
        const char* name;
        bool share;
        std::vector<Step> steps;
    };
    const std::vector<Case> cases = {
        {"connected from the start says nothing", false, {{"connecting", 0ms, {}}, {"connected", 1s, {}}}},
        {"a cut-off at once, once, and its return",
         false,
         {{"connected", 0ms, {}},
          {"cutOff", 1s, {"Head Office database is cut off"}},
          {"cutOff", 2s, {}},
          {"connected", 3s, {"Head Office database is connected again"}},
          {"connected", 4s, {}}}},
        {"a share's words", true,
         {{"cutOff", 0ms, {"Head Office server has stopped"}}, {"connected", 1s, {"Head Office server is sharing again"}}}},
        {"a failure only after the minute, across retries, once",
         false,
         {{"error", 0ms, {}},
          {"connecting", 30s, {}},
          {"error", 59s, {}},
          {"error", 60s, {"Head Office database is not connected"}},
          {"connecting", 90s, {}},
          {"error", 200s, {}},
          {"connected", 201s, {"Head Office database is connected again"}}}},
        {"a short failure that recovers says nothing", false,
         {{"connected", 0ms, {}}, {"error", 1s, {}}, {"connected", 50s, {}}, {"error", 70s, {}}}},
        {"a cut-off that then fails again tells both",
         false,
         {{"cutOff", 0ms, {"Head Office database is cut off"}},
          {"connecting", 1s, {}},
          {"error", 61s, {"Head Office database is not connected"}},
          {"cutOff", 62s, {"Head Office database is cut off"}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new object for each case, since what it remembers would otherwise carry over under the
        // same id.
        Notices n(60s);
        const auto start = Notices::Clock::time_point{} + 1000h;
        for (const auto& s : c.steps) {
            SCOPED_TRACE(s.state);
            // The id stays "a" through all steps, which is what makes them the life of one
            // connection.
            auto due = n.update(read_glance(Json::array({entry("a", "Head Office", s.state, c.share, "why")})), start + s.at);
            std::vector<std::string> titles;
            for (const auto& d : due) titles.push_back(d.title);
            EXPECT_EQ(titles, s.titles);
        }
    }
}

TEST(Notices, NextDueAndWhatTheyCarry) {
    Notices n(60s);
    const auto t0 = Notices::Clock::time_point{} + 1000h;
    EXPECT_EQ(n.next_due(), std::nullopt);
    auto list = [](const char* a, const char* b) {
        return read_glance(Json::array({entry("a", "Head Office", a, false, "The relay refused the key."),
                                        entry("b", "Branch", b)}));
    };
    EXPECT_TRUE(n.update(list("error", "connected"), t0).empty());
    EXPECT_EQ(n.next_due(), t0 + 60s);
    // Branch leaves connected here, so its own wait ends at 10s + 60s = 70s, behind Head Office at
    // 60s.
    EXPECT_TRUE(n.update(list("error", "connecting"), t0 + 10s).empty());
    EXPECT_EQ(n.next_due(), t0 + 60s) << "the earliest of the two";
    // The limit itself already counts as due. Once told, Head Office no longer has a due time,
    // which leaves Branch's 70s as the next.
    auto due = n.update(list("error", "connecting"), t0 + 60s);
    ASSERT_EQ(due.size(), 1u);
    EXPECT_EQ(due[0].id, "a");
    EXPECT_EQ(due[0].body, "The relay refused the key.");
    EXPECT_EQ(n.next_due(), t0 + 70s);
    due = n.update(list("error", "connecting"), t0 + 70s);
    ASSERT_EQ(due.size(), 1u);
    EXPECT_EQ(due[0].body, "Zelk Bridge Connect keeps trying.") << "no message of its own";
    EXPECT_EQ(n.next_due(), std::nullopt);
    // A removed connection is forgotten: back under the same id, it starts afresh.
    EXPECT_TRUE(n.update(read_glance(Json::array({entry("b", "Branch", "connecting")})), t0 + 80s).empty());
    // Head Office had been told as not connected, so had it been remembered, this step would bring
    // a "connected again" notice. Its absence from the list at 80s is what cleared it.
    EXPECT_TRUE(n.update(list("connected", "connecting"), t0 + 81s).empty()) << "nothing was told of it";
}

}  // namespace glance_test
}  // namespace zbc
