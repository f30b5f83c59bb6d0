// valid_utf8: the output is always valid UTF-8 (as nlohmann's strict writer judges it), valid input
// comes back unchanged, and a second pass changes nothing.
#include "check.hpp"
#include "core/base/json.hpp"

namespace {

bool strict_utf8(const std::string& s) {
    try {
        (void)zbc::Json(s).dump(-1, ' ', false, zbc::Json::error_handler_t::strict);
        return true;
    } catch (const zbc::Json::type_error&) {
        return false;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    std::string input(zbc::fuzz::bytes(data, size));
    std::string out = zbc::valid_utf8(input);
    ZBC_FUZZ_CHECK(strict_utf8(out), "the output is valid UTF-8");
    ZBC_FUZZ_CHECK(zbc::valid_utf8(out) == out, "a second pass changes nothing");
    if (strict_utf8(input)) ZBC_FUZZ_CHECK(out == input, "valid input comes back unchanged");
    ZBC_FUZZ_CHECK(out.size() <= 3 * input.size(), "each bad byte becomes at most one replacement");
    return 0;
}
