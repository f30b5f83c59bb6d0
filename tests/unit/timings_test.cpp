/*
 * Pins the default durations one by one, then checks that a JSON object can override them by field
 * name and that a document which breaks a rule is refused.
 */
#include "core/base/timings.hpp"

#include <gtest/gtest.h>

namespace zbc {
namespace timings_test {

using namespace std::chrono_literals;

// The system's own durations; production never changes them.
TEST(Timings, DefaultsArePinned) {
    Timings t;
    EXPECT_EQ(t.restartFirst, 4s);
    EXPECT_EQ(t.restartCap, 60s);
    EXPECT_EQ(t.longAttempt, 60s);
    EXPECT_EQ(t.restartAfterLong, 2s);
    EXPECT_EQ(t.stopPause, 500ms);
    EXPECT_EQ(t.sharePass, 60s);
    EXPECT_EQ(t.listenConnect, 500ms);
    EXPECT_EQ(t.watcherFirst, 20s);
    EXPECT_EQ(t.watcherPeriod, 280s);
    EXPECT_EQ(t.sleepCheck, 30s);
    EXPECT_EQ(t.wakeSettle, 500ms);
    EXPECT_EQ(t.serviceTotal, 30s);
    EXPECT_EQ(t.sqlSetupWait, 5s);
    EXPECT_EQ(t.updateFirst, 60s);
    EXPECT_EQ(t.updatePeriod, 21'600s);
    EXPECT_EQ(t.failNotice, 60s);
}

TEST(Timings, OverridesApplyByNameAndRejectUnknownOrBadValues) {
    Timings t;
    // Bare numbers count as milliseconds, so 50 replaces the 60s default by 50ms. Zero is
    // accepted, and a field that is not named keeps its default.
    auto ok = parse_json(R"({"sharePass": 50, "stopPause": 0})");
    ASSERT_TRUE(t.apply(*ok));
    EXPECT_EQ(t.sharePass, 50ms);
    EXPECT_EQ(t.stopPause, 0ms);
    EXPECT_EQ(t.restartFirst, 4s);
    for (const char* bad : {R"({"nope": 1})", R"({"sharePass": "1"})", R"({"sharePass": -1})", "[]"}) {
        Timings u;
        auto doc = parse_json(bad);
        // The text must parse first, so that the refusal below comes from apply and not from the
        // JSON reader.
        ASSERT_TRUE(doc);
        EXPECT_FALSE(u.apply(*doc)) << bad;
    }
}

}  // namespace timings_test
}  // namespace zbc
