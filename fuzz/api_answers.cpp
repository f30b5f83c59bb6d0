// What a program on this PC answers the API check, and what the relay answers the relayed test. The
// check's first read gives either an HTTP status (from an "HTTP/x.y NNN" status line) or a problem,
// never both; a problem is valid text that names the port. The relay's refusals are valid text.
#include <string>

#include "check.hpp"
#include "core/checks/apicheck.hpp"

namespace {

bool valid(const std::string& s) { return zbc::valid_utf8(s) == s; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    std::string_view answer = zbc::fuzz::bytes(data, size);
    const std::uint16_t port = 8080;
    // The check reads at most 1,024 bytes.
    zbc::Local l = zbc::read_local_answer(port, answer.substr(0, 1024));
    ZBC_FUZZ_CHECK(l.ok == l.status.has_value() && l.ok != l.problem.has_value(), "a status or a problem");
    if (l.status) {
        ZBC_FUZZ_CHECK(*l.status <= 999, "a status has three digits");
        ZBC_FUZZ_CHECK(answer.find("HTTP/") != std::string_view::npos, "a status comes from a status line");
    } else {
        ZBC_FUZZ_CHECK(valid(*l.problem) && l.problem->find("8080") != std::string::npos, "a problem names the port");
        (void)zbc::for_service(*l.problem);
    }
    (void)zbc::compact(zbc::local_to_json(l));

    for (std::uint16_t status : {200, 401, 502, 503, 504}) {
        if (auto p = zbc::problem_of(status, answer)) ZBC_FUZZ_CHECK(!p->empty() && valid(*p), "a relay refusal is valid text");
    }
    return 0;
}
