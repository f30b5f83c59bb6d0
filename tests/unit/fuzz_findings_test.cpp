// Inputs the fuzz targets found, kept as cases (their bytes are also in fuzz/corpus/). Each failed
// before its fix.
#include <gtest/gtest.h>

#include "core/store/store.hpp"
#include "core/base/timefmt.hpp"

namespace fuzz_findings_test {

using namespace std::chrono;
using zbc::TimePoint;

// Found by fuzz-time: a year the nanosecond clock cannot hold overflowed while it was converted and
// read as some other time.
TEST(FuzzFindings, TimesBeyondTheClockAreRefusedNotWrapped) {
    struct Case {
        const char* text;
        bool reads;
    } cases[] = {
        {"2479-12-31T23:59:59.123456789Z", false},
        {"9999-12-31T23:59:59Z", false},
        {"0000-01-01T00:00:00Z", false},
        {"2262-04-11T23:47:16.854775807Z", true},  // the last time the clock holds
        {"2262-04-11T23:47:16.854775808Z", false},
        {"2262-04-12T01:47:16.854775807+02:00", true},  // the same time, given with an offset
        {"1677-09-21T00:12:43.145224192Z", true},       // the first
        {"1677-09-21T00:12:43.145224191Z", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto t = zbc::parse_time(c.text);
        ASSERT_EQ(t.has_value(), c.reads);
    }
    EXPECT_EQ(*zbc::parse_time("2262-04-11T23:47:16.854775807Z"), TimePoint::max());
    EXPECT_EQ(*zbc::parse_time("1677-09-21T00:12:43.145224192Z"), TimePoint::min());
}

// Also fuzz-time: the earliest times overflowed while their day was split off to be written (seen by
// the undefined-behaviour sanitizer: an ordinary build happened to wrap back).
TEST(FuzzFindings, EveryTimeTheClockHoldsIsWrittenAndReadBack) {
    for (TimePoint t : {TimePoint::min(), TimePoint::min() + nanoseconds{1}, TimePoint{} - nanoseconds{1},
                        TimePoint{}, TimePoint::max()}) {
        std::string text = zbc::format_time(t);
        SCOPED_TRACE(text);
        auto back = zbc::parse_time(text);
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(*back, t);
    }
    EXPECT_EQ(zbc::format_time(TimePoint::min()), "1677-09-21T00:12:43.145224192Z");
    EXPECT_EQ(zbc::format_time(TimePoint{} - milliseconds{1}), "1969-12-31T23:59:59.999Z");
}

// Found by fuzz-connections: the same overflow through a stored connection's createdAt. The file is
// refused with the place of the bad value rather than read with a wrong date.
TEST(FuzzFindings, ConnectionWithAnUnholdableDateIsRefusedWithItsPlace) {
    auto list = zbc::read_connections(
        "[{\"id\":\"3f2a9c1e0b7d\",\"kind\":{\"type\":\"database\",\"port\":14333,\"db\":\"sqlserver\"},"
        "\"customerName\":\"Acme Ltd\",\"pcName\":\"FRONT-DESK\",\"server\":\"acme.bridge.zelk.example\","
        "\"createdAt\":\"2999-03-01T09:30:00Z\"}]");
    ASSERT_FALSE(list.has_value());
    EXPECT_EQ(list.error().text(), "invalid value: not an RFC 3339 date and time at line 1 column 197");
}

}  // namespace fuzz_findings_test
