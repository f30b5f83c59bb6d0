#include "core/base/timings.hpp"

#include <atomic>
#include <memory>

namespace zbc {

Result<void> Timings::apply(const JsonNode& overrides) {
    auto fields = Fields::of(overrides);
    if (!fields) return fail("read timings", fields.error().text());
    for (const auto& [key, value] : overrides.members) {
        bool known = false;
// `name` is a field name here, which cannot be put in parentheses.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define ZBC_TIMING_APPLY(name, ms)                                                  \
    if (key == #name) {                                                             \
        auto v = Fields::read_integer<std::uint32_t>(value);                        \
        if (!v) return fail("read timings", v.error().text());                      \
        name = Millis{*v};                                                          \
        known = true;                                                               \
    }
        ZBC_TIMINGS(ZBC_TIMING_APPLY)
#undef ZBC_TIMING_APPLY
        // NOLINTEND(bugprone-macro-parentheses)
        if (!known) return fail("read timings", "unknown timing `" + key + "`");
    }
    return {};
}

namespace {
// Written once at start-up before any task runs; read everywhere after.
Timings& current() {
    static Timings t;
    return t;
}
}  // namespace

const Timings& timings() { return current(); }
void set_timings(const Timings& t) { current() = t; }

}  // namespace zbc
