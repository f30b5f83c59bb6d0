// The strict JSON reader against nlohmann's own parser: whatever ours reads, nlohmann reads the same;
// whatever nlohmann reads and ours refuses is a duplicate key or nesting past the limit; and what we
// write reads back to the same value.
#include <cmath>

#include "check.hpp"
#include "core/base/json.hpp"

namespace {

bool has_non_finite(const zbc::Json& j) {
    if (j.is_number_float()) return !std::isfinite(j.get<double>());
    if (j.is_structured())
        for (const auto& item : j)
            if (has_non_finite(item)) return true;
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    std::string_view text = zbc::fuzz::bytes(data, size);
    auto ours = zbc::parse_json(text);
    zbc::Json theirs = zbc::Json::parse(text.begin(), text.end(), nullptr, false);
    // nlohmann takes a NUL byte for the end of the text (ours refuses it): there they cannot be compared.
    bool comparable = text.find('\0') == std::string_view::npos;

    if (!ours) {
        ZBC_FUZZ_CHECK(ours.error().line >= 1, "an error names a line");
        if (comparable && !theirs.is_discarded()) {
            const std::string& what = ours.error().what;
            ZBC_FUZZ_CHECK(what.starts_with("duplicate field") || what == "recursion limit exceeded",
                           "a document nlohmann reads is refused only for a duplicate key or depth");
        }
        return 0;
    }

    zbc::Json value = zbc::to_json(*ours);
    // A number past the double range reads as infinity here and is refused by nlohmann.
    ZBC_FUZZ_CHECK(comparable, "a NUL byte is never read");
    if (theirs.is_discarded()) {
        ZBC_FUZZ_CHECK(has_non_finite(value), "nlohmann refuses only numbers out of range");
    } else {
        ZBC_FUZZ_CHECK(value == theirs, "both readers give the same value");
    }

    for (const std::string& written : {zbc::compact(value), zbc::pretty(value)}) {
        auto again = zbc::parse_json(written);
        ZBC_FUZZ_CHECK(again.has_value(), "what we write reads back");
        ZBC_FUZZ_CHECK(zbc::compact(zbc::to_json(*again)) == zbc::compact(value), "and gives the same value");
    }
    return 0;
}
