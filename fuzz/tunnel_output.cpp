// The tunnel program's output: the bytes of one stream, cut into lines as they arrive in chunks of any
// size, each line cleaned and read for both kinds of connection, exactly as the supervisor does. The
// lines do not depend on how the stream was chunked; a cleaned line is valid UTF-8 and only loses
// terminal sequences; the reading ignores ASCII case; a message is valid text and names the port it is about.
#include <string>
#include <vector>

#include "check.hpp"
#include "core/base/json.hpp"
#include "core/tunnels/tunnel_output.hpp"

namespace {

// The lines of a whole stream, by the rule: a line ends at a line feed, without the line feed and a
// carriage return just before it; what is left at the end is a last line.
std::vector<std::string> model_lines(std::string_view s) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t nl = s.find('\n'); nl != std::string_view::npos; nl = s.find('\n', start)) {
        std::string_view line = s.substr(start, nl - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.emplace_back(line);
        start = nl + 1;
    }
    if (start < s.size()) out.emplace_back(s.substr(start));
    return out;
}

std::string ascii_upper(std::string s) {
    for (auto& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

void check_verdict(const std::optional<zbc::Verdict>& v, std::uint16_t port) {
    if (!v || !v->message) return;
    ZBC_FUZZ_CHECK(!v->message->empty() && zbc::valid_utf8(*v->message) == *v->message, "a message is valid text");
    if (v->message->starts_with("Port "))
        ZBC_FUZZ_CHECK(v->message->starts_with("Port " + std::to_string(port) + " "), "a port message names the port");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    if (size == 0) return 0;
    // The first byte chooses the chunk sizes the stream arrives in (1 to 16 bytes, repeating).
    const unsigned pattern = data[0];
    std::string_view stream = zbc::fuzz::bytes(data + 1, size - 1);

    std::vector<std::string> lines;
    zbc::LineCutter cutter;
    auto keep = [&](std::string_view line) { lines.emplace_back(line); };
    for (std::size_t at = 0, i = 0; at < stream.size(); ++i) {
        std::size_t chunk = 1 + ((pattern >> (i % 4 * 2)) & 0x3) * 5;
        chunk = std::min(chunk, stream.size() - at);
        cutter.feed(stream.substr(at, chunk), keep);
        at += chunk;
    }
    cutter.finish(keep);
    ZBC_FUZZ_CHECK(lines == model_lines(stream), "the lines do not depend on the chunks");

    const zbc::Kind share = zbc::ShareKind{"u"};
    const std::uint16_t port = 14333;
    const zbc::Kind database = zbc::DatabaseKind{port, zbc::DbKind::SqlServer};
    for (const auto& raw : lines) {
        std::string cleaned = zbc::clean_line(raw);
        ZBC_FUZZ_CHECK(zbc::is_utf8(cleaned), "a cleaned line is UTF-8");
        ZBC_FUZZ_CHECK(zbc::valid_utf8(cleaned) == cleaned, "both UTF-8 checks agree");
        const std::string repaired = zbc::repair_utf8(raw);
        ZBC_FUZZ_CHECK(zbc::is_utf8(raw) == (repaired == raw), "only a line that is not UTF-8 is repaired");
        if (raw.find('\x1b') == std::string::npos)
            ZBC_FUZZ_CHECK(cleaned == repaired, "a line without escapes is only repaired");
        ZBC_FUZZ_CHECK(cleaned.size() <= repaired.size(), "cleaning only removes");
        ZBC_FUZZ_CHECK(zbc::is_utf8(zbc::lower_text(cleaned)), "lower-casing keeps UTF-8");

        for (const auto* kind : {&share, &database}) {
            auto v = zbc::classify(*kind, cleaned);
            check_verdict(v, port);
            // A message may quote what the line says, in the line's own case.
            auto upper = zbc::classify(*kind, ascii_upper(cleaned));
            ZBC_FUZZ_CHECK(upper.has_value() == v.has_value(), "the reading ignores ASCII case");
            if (v && upper) {
                ZBC_FUZZ_CHECK(upper->state == v->state, "the state ignores ASCII case");
                ZBC_FUZZ_CHECK(upper->message.has_value() == v->message.has_value() &&
                                   (!v->message || ascii_upper(*upper->message) == ascii_upper(*v->message)),
                               "a message differs at most in the case of what it quotes");
            }
        }
    }
    return 0;
}
