// The time text: a text that reads formats to the canonical form, which reads back to the same time;
// and any time in range formats to a text that reads back to it exactly.
#include <cstring>

#include "check.hpp"
#include "core/base/timefmt.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    std::string_view text = zbc::fuzz::bytes(data, size);
    if (auto t = zbc::parse_time(text)) {
        std::string canonical = zbc::format_time(*t);
        ZBC_FUZZ_CHECK(canonical.ends_with('Z'), "the written form is UTC");
        auto back = zbc::parse_time(canonical);
        ZBC_FUZZ_CHECK(back.has_value(), "the written form reads");
        ZBC_FUZZ_CHECK(*back == *t, "and gives the same time");
        ZBC_FUZZ_CHECK(zbc::format_time(*back) == canonical, "and writes the same text");
    }
    // The same bytes as a time: every time that can be held is written and read back exactly.
    if (size >= sizeof(std::int64_t)) {
        std::int64_t ns = 0;
        std::memcpy(&ns, data, sizeof ns);
        zbc::TimePoint t{std::chrono::nanoseconds{ns}};
        std::string written = zbc::format_time(t);
        auto back = zbc::parse_time(written);
        ZBC_FUZZ_CHECK(back.has_value(), "every time that can be held is written readably");
        ZBC_FUZZ_CHECK(*back == t, "and reads back to itself");
    }
    return 0;
}
