/*
 * Pins the text form of time points in both directions: the cases of the first test are formatted
 * and then parsed back, while the second test gives the parser alone offsets, lower-case letters
 * and malformed texts.
 */
#include "core/base/timefmt.hpp"

#include <gtest/gtest.h>

namespace zbc {
namespace timefmt_test {

using namespace std::chrono;

// Adds the time of day to the day's UTC midnight. ns counts nanoseconds, so 120'000 is 0.00012 s
// and prints as .000120, the shortest of the 3, 6 or 9 digit forms that loses nothing.
TimePoint at(int y, unsigned m, unsigned d, int h, int mi, int s, long long ns = 0) {
    return sys_days{year{y} / month{m} / day{d}} + hours{h} + minutes{mi} + seconds{s} + nanoseconds{ns};
}

TEST(TimeText, FractionOnlyWhenNotZeroWithTheFewestOf369Digits) {
    struct {
        TimePoint t;
        const char* text;
    } cases[] = {
        {at(2026, 3, 1, 9, 5, 7), "2026-03-01T09:05:07Z"},
        {at(2026, 3, 1, 9, 5, 7, 500'000'000), "2026-03-01T09:05:07.500Z"},
        {at(2026, 3, 1, 9, 5, 7, 120'000), "2026-03-01T09:05:07.000120Z"},
        {at(2026, 3, 1, 9, 5, 7, 1), "2026-03-01T09:05:07.000000001Z"},
        {at(1999, 12, 31, 23, 59, 59, 999'999'999), "1999-12-31T23:59:59.999999999Z"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_time(c.t), c.text);
        EXPECT_EQ(parse_time(c.text), c.t) << c.text;
    }
}

TEST(TimeText, ReadsOffsetsAsUtcAndRejectsOthers) {
    EXPECT_EQ(parse_time("2026-03-01T10:05:07+01:00"), at(2026, 3, 1, 9, 5, 7));
    // An offset behind UTC is added back: 00:30 plus 02:30 gives 03:00.
    EXPECT_EQ(parse_time("2026-03-01T00:30:00-02:30"), at(2026, 3, 1, 3, 0, 0));
    EXPECT_EQ(parse_time("2026-03-01t09:05:07.5z"), at(2026, 3, 1, 9, 5, 7, 500'000'000));
    for (const char* bad : {"", "2026-03-01", "2026-03-01T09:05:07", "2026-02-30T00:00:00Z", "2026-03-01T24:00:00Z",
                            "2026-03-01T09:05:07.Z", "2026-03-01T09:05:07+0100", "2026-03-01T09:05:07Zx",
                            "2026-13-01T00:00:00Z"})
        EXPECT_FALSE(parse_time(bad)) << bad;
}

}  // namespace timefmt_test
}  // namespace zbc
