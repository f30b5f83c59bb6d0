#include "core/base/door.hpp"

#include "core/base/timings.hpp"

namespace zbc {

namespace {
DoorSettings& settings() {
    static DoorSettings s;
    return s;
}
}  // namespace

const DoorSettings& door() { return settings(); }

Result<void> open_door() {
    auto text = door_text();
    if (!text) return {};
    auto node = parse_json(*text);
    if (!node) return fail("read ZBC_TEST_DOOR", node.error().text());
    auto fields = Fields::of(*node);
    if (!fields) return fail("read ZBC_TEST_DOOR", fields.error().text());
    if (const JsonNode* t = fields->find("timings")) {
        Timings timed = timings();
        if (auto r = timed.apply(*t); !r) return r;
        set_timings(timed);
    }
    DoorSettings s;
    for (auto [key, slot] : {std::pair{"updateFeed", &s.update_feed}, std::pair{"updateKey", &s.update_key},
                             std::pair{"caFile", &s.ca_file}, std::pair{"version", &s.version}}) {
        auto v = fields->optional_string(key);
        if (!v) return fail("read ZBC_TEST_DOOR", v.error().text());
        *slot = *v;
    }
    if (const JsonNode* f = fields->find("fault")) s.fault = *f;
    settings() = std::move(s);
    return {};
}

}  // namespace zbc
