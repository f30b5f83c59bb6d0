#include "preferences.hpp"

#include "core/base/json.hpp"
#include "core/store/store.hpp"

namespace zbc::window {

namespace {

bool good_key(std::string_view key) {
    if (key.empty() || key.size() > PreferenceFile::most_key_bytes) return false;
    for (char c : key)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
              c == '.'))
            return false;
    return true;
}

}  // namespace

Result<PreferenceFile::Values> PreferenceFile::parse(std::string_view text) {
    auto doc = parse_json(text);
    if (!doc) return fail("not JSON: " + doc.error().text());
    if (doc->type != JsonNode::Type::Object) return fail("not a JSON object");
    if (doc->members.size() > most_keys) return fail("more than " + std::to_string(most_keys) + " values");
    Values values;
    for (const auto& [key, node] : doc->members) {
        if (!good_key(key)) return fail("a name that is not a preference's");
        if (node.type != JsonNode::Type::String) return fail("a value that is not text");
        if (node.text.size() > most_value_bytes) return fail("a value longer than " + std::to_string(most_value_bytes) + " bytes");
        values.emplace(key, node.text);
    }
    return values;
}

PreferenceFile::Loaded PreferenceFile::load(const std::filesystem::path& path) {
    auto bytes = Store::read_regular(path, most_file_bytes);
    if (!bytes) return {{}, bytes.error().message + (bytes.error().cause.empty() ? "" : ": " + bytes.error().cause)};
    if (!*bytes) return {};
    auto values = parse(**bytes);
    if (!values) return {{}, "read " + path.string() + ": " + values.error().message};
    return {std::move(*values), {}};
}

std::string PreferenceFile::json(const Values& values) {
    Json j = Json::object();
    for (const auto& [k, v] : values) j[k] = v;
    return j.dump(-1, ' ', true, Json::error_handler_t::replace);
}

Result<void> PreferenceFile::set(std::string_view key, std::string_view value) {
    if (!good_key(key)) return fail("A preference's name is letters, digits, '-', '_' or '.', at most 64 of them.");
    if (value.size() > most_value_bytes) return fail("A preference's value is at most 1024 bytes.");
    auto at = values_.find(std::string(key));
    if (at == values_.end() && values_.size() >= most_keys) return fail("The page keeps at most 32 preferences.");
    values_[std::string(key)] = std::string(value);
    return write();
}

Result<void> PreferenceFile::remove(std::string_view key) {
    auto at = values_.find(std::string(key));
    if (at == values_.end()) return {};
    values_.erase(at);
    return write();
}

Result<void> PreferenceFile::write() const { return Store::write_private(path_, json(values_) + "\n"); }

}  // namespace zbc::window
