#include "core/base/timefmt.hpp"

#include <cstdint>
#include <fmt/format.h>

namespace zbc {

using namespace std::chrono;

TimePoint now_utc() { return time_point_cast<nanoseconds>(system_clock::now()); }

namespace {

void put_digits(char* at, int width, std::uint64_t v) {
    for (int i = width - 1; i >= 0; --i) {
        at[i] = static_cast<char>('0' + v % 10);
        v /= 10;
    }
}

// ".123", ".123456" or ".123456789": only as many digits as the fraction needs, none when it is zero.
void append_fraction(std::string& out, std::int64_t ns) {
    if (ns == 0) return;
    char digits[10] = ".";
    int width = ns % 1'000'000 == 0 ? 3 : ns % 1'000 == 0 ? 6 : 9;
    std::int64_t v = width == 3 ? ns / 1'000'000 : width == 6 ? ns / 1'000 : ns;
    put_digits(digits + 1, width, static_cast<std::uint64_t>(v));
    out.append(digits, static_cast<std::size_t>(width) + 1);
}

}  // namespace

std::string format_time(TimePoint t) {
    // In whole seconds and a non-negative remainder: the day's start of the earliest time the clock holds
    // is itself out of the nanosecond range.
    constexpr std::int64_t per_second = 1'000'000'000;
    std::int64_t count = t.time_since_epoch().count();
    std::int64_t whole = count / per_second;
    std::int64_t ns = count % per_second;
    if (ns < 0) {
        ns += per_second;
        --whole;
    }
    sys_seconds s{seconds{whole}};
    auto day = floor<days>(s);
    year_month_day ymd{day};
    hh_mm_ss<seconds> hms{s - day};
    int year = static_cast<int>(ymd.year());
    if (year < 0 || year > 9999) {
        std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", year, static_cast<unsigned>(ymd.month()),
                                      static_cast<unsigned>(ymd.day()), hms.hours().count(), hms.minutes().count(),
                                      hms.seconds().count());
        append_fraction(out, ns);
        out += 'Z';
        return out;
    }
    // Digits by hand: a long list writes three of these per connection.
    char text[31] = "0000-00-00T00:00:00.000000000Z";
    put_digits(text, 4, static_cast<std::uint64_t>(year));
    put_digits(text + 5, 2, static_cast<unsigned>(ymd.month()));
    put_digits(text + 8, 2, static_cast<unsigned>(ymd.day()));
    put_digits(text + 11, 2, static_cast<std::uint64_t>(hms.hours().count()));
    put_digits(text + 14, 2, static_cast<std::uint64_t>(hms.minutes().count()));
    put_digits(text + 17, 2, static_cast<std::uint64_t>(hms.seconds().count()));
    std::string out(text, 19);
    append_fraction(out, ns);
    out += 'Z';
    return out;
}

namespace {

bool digits(std::string_view s, std::size_t at, std::size_t n, int& out) {
    if (at + n > s.size()) return false;
    out = 0;
    for (std::size_t i = at; i < at + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        out = out * 10 + (s[i] - '0');
    }
    return true;
}

}  // namespace

std::optional<TimePoint> parse_time(std::string_view s) {
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
    if (!digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
        !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !digits(s, 11, 2, h) ||
        s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, sec))
        return std::nullopt;
    year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
    if (!ymd.ok() || h > 23 || mi > 59 || sec > 59) return std::nullopt;
    std::size_t i = 19;
    long long frac = 0;
    if (i < s.size() && s[i] == '.') {
        ++i;
        std::size_t start = i;
        long long scale = 100'000'000;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
            if (scale > 0) frac += (s[i] - '0') * scale;
            scale /= 10;
            ++i;
        }
        if (i == start) return std::nullopt;
    }
    if (i >= s.size()) return std::nullopt;
    int offset_min = 0;
    if (s[i] == 'Z' || s[i] == 'z') {
        ++i;
    } else if (s[i] == '+' || s[i] == '-') {
        int oh = 0, om = 0;
        if (!digits(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !digits(s, i + 4, 2, om) || oh > 23 ||
            om > 59)
            return std::nullopt;
        offset_min = (oh * 60 + om) * (s[i] == '-' ? -1 : 1);
        i += 6;
    } else {
        return std::nullopt;
    }
    if (i != s.size()) return std::nullopt;
    // A time the nanosecond clock cannot hold (before 1677 or after 2262) is refused, never wrapped.
    sys_seconds whole = sys_days{ymd} + hours{h} + minutes{mi} + seconds{sec} - minutes{offset_min};
    std::int64_t secs = whole.time_since_epoch().count();
    std::int64_t sub = frac;
    if (secs < 0 && sub > 0) {
        ++secs;
        sub -= 1'000'000'000;
    }
    std::int64_t ns = 0;
    if (__builtin_mul_overflow(secs, std::int64_t{1'000'000'000}, &ns) || __builtin_add_overflow(ns, sub, &ns))
        return std::nullopt;
    return TimePoint{nanoseconds{ns}};
}

}  // namespace zbc
