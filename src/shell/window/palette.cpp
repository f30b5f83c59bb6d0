#include "palette.hpp"

#include <array>
#include <charconv>
#include <fmt/format.h>
#include <utility>

#include "core/base/json.hpp"
#include "core/store/store.hpp"

namespace zbc::window {

namespace {

// Bigger than this is not a file this program wrote.
constexpr std::size_t file_limit = 4096;

using Member = unsigned PagePalette::*;
constexpr std::array<std::pair<std::string_view, Member>, 6> members{{
    {"surface", &PagePalette::surface},
    {"header", &PagePalette::header},
    {"line", &PagePalette::line},
    {"ink", &PagePalette::ink},
    {"muted", &PagePalette::muted},
    {"accent", &PagePalette::accent},
}};

std::optional<unsigned> colour(std::string_view text) {
    if (text.size() != 7 || text[0] != '#') return std::nullopt;
    unsigned v = 0;
    auto [end, ec] = std::from_chars(text.data() + 1, text.data() + text.size(), v, 16);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return v;
}

}  // namespace

std::optional<PagePalette> parse_palette(std::string_view text, std::string& problem) {
    auto doc = parse_json(text);
    if (!doc) {
        problem = doc.error().text();
        return std::nullopt;
    }
    if (doc->type != JsonNode::Type::Object) {
        problem = "not an object of colours";
        return std::nullopt;
    }
    PagePalette p{};
    for (const auto& [name, member] : members) {
        const JsonNode* n = doc->find(name);
        if (n == nullptr) {
            problem = fmt::format("no colour `{}`", name);
            return std::nullopt;
        }
        auto v = n->type == JsonNode::Type::String ? colour(n->text) : std::nullopt;
        if (!v) {
            problem = fmt::format("`{}` is not a colour #rrggbb", name);
            return std::nullopt;
        }
        p.*member = *v;
    }
    return p;
}

std::string palette_text(const PagePalette& p) {
    Json j = Json::object();
    for (const auto& [name, member] : members) j[std::string(name)] = fmt::format("#{:06x}", p.*member & 0xffffffu);
    return j.dump();
}

std::optional<PagePalette> read_palette(const std::filesystem::path& file, std::string& problem) {
    problem.clear();
    auto text = Store::read_regular(file, file_limit);
    if (!text) {
        problem = fmt::format("read {}: {}", file.string(), text.error().message);
        return std::nullopt;
    }
    if (!*text) return std::nullopt;
    auto p = parse_palette(**text, problem);
    if (!p) problem = fmt::format("{}: {}", file.string(), problem);
    return p;
}

Result<void> write_palette(const std::filesystem::path& file, const PagePalette& p) {
    return Store::write_private(file, palette_text(p));
}

}  // namespace zbc::window
