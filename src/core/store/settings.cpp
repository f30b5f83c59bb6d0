#include "core/store/settings.hpp"

#include "core/store/store.hpp"

namespace zbc {

namespace {
constexpr const char* settings_file = "settings.json";
// A few booleans: anything near this size is not ours.
constexpr std::size_t settings_limit = 64 * 1024;
}  // namespace

Json settings_to_json(const Settings& s) {
    Json j = Json::object();
    j["notifications"] = s.notifications;
    return j;
}

Result<Settings> read_settings(const std::filesystem::path& folder) {
    auto text = Store::read_regular(folder / settings_file, settings_limit);
    if (!text) return fail("read settings.json", text.error().message);
    Settings s;
    if (!*text) return s;
    auto doc = parse_json(**text);
    if (!doc) return fail("read settings.json", doc.error().text());
    auto fields = Fields::of(*doc);
    if (!fields) return fail("read settings.json", fields.error().text());
    auto on = fields->boolean_or("notifications", s.notifications);
    if (!on) return fail("read settings.json", on.error().text());
    s.notifications = *on;
    return s;
}

Result<void> save_settings(const std::filesystem::path& folder, const Settings& s) {
    return Store::write_private(folder / settings_file, pretty(settings_to_json(s)));
}

}  // namespace zbc
