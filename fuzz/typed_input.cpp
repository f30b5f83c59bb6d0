// What a user types that the program tidies before it goes out: a Zelk code (sent to the service) and
// an API path (put in the relayed test's URL). The first byte chooses the API's route. A tidy code has
// the code's form and tidies to itself; a tidy path starts with "/", holds no white space, is under
// /api/ unless the route is "host", stays valid text, and tidies to itself.
#include <array>
#include <string>

#include "check.hpp"
#include "core/checks/apicheck.hpp"
#include "core/service/service.hpp"

namespace {

bool code_form(const std::string& c) {
    constexpr std::string_view alphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    if (c.size() != 17 || !c.starts_with("TQ-") || c[7] != '-' || c[12] != '-') return false;
    for (std::size_t i = 3; i < c.size(); ++i)
        if (i != 7 && i != 12 && alphabet.find(c[i]) == std::string_view::npos) return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    if (size == 0) return 0;
    constexpr std::array<std::string_view, 3> routes{"api", "host", ""};
    const std::string_view route = routes[data[0] % routes.size()];
    const std::string_view typed = zbc::fuzz::bytes(data + 1, size - 1);

    if (auto code = zbc::tidy_code(typed)) {
        ZBC_FUZZ_CHECK(code_form(*code), "a tidy code has the code's form");
        ZBC_FUZZ_CHECK(zbc::tidy_code(*code) == code, "a tidy code tidies to itself");
    }

    if (auto path = zbc::tidy_path(typed, route)) {
        ZBC_FUZZ_CHECK(path->starts_with('/'), "a path starts with /");
        ZBC_FUZZ_CHECK(path->find_first_of(" \t\r\n\v\f") == std::string::npos, "a path holds no white space");
        ZBC_FUZZ_CHECK(route == "host" || path->starts_with("/api/") || *path == "/api", "a path is under /api/");
        if (zbc::valid_utf8(typed) == typed) ZBC_FUZZ_CHECK(zbc::valid_utf8(*path) == *path, "a path stays valid text");
        ZBC_FUZZ_CHECK(zbc::tidy_path(*path, route) == path, "a tidy path tidies to itself");
    } else {
        ZBC_FUZZ_CHECK(!path.error().message.empty(), "a refused path says why");
    }
    return 0;
}
