#pragma once
// The time text that crosses every boundary: UTC, ending in "Z", with a fraction of 3, 6 or 9 digits
// only when it is not zero.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace zbc {

using TimePoint = std::chrono::sys_time<std::chrono::nanoseconds>;

TimePoint now_utc();
std::string format_time(TimePoint t);
// RFC 3339 with "Z" or a numeric offset (converted to UTC); none when the text is not one.
std::optional<TimePoint> parse_time(std::string_view text);

}  // namespace zbc
