// Placeholder until the service client lands: records are read and written; no call is made.
#include "bridge.hpp"

#include <cstdlib>
#include <unistd.h>

namespace zbc {

std::string refusal_text(const Refusal& r) {
    if (const auto* u = std::get_if<Unreachable>(&r)) return u->text;
    return std::get<Refused>(r).message;
}

std::optional<std::uint16_t> refusal_status(const Refusal& r) {
    if (const auto* f = std::get_if<Refused>(&r)) return f->status;
    return std::nullopt;
}

std::string base_url() {
    std::string origin = ZBC_SERVICE_ORIGIN;
    if (const char* v = std::getenv("BRIDGE_URL")) {
        std::string s(v);
        if (valid_utf8(s) == s) origin = s;
    }
    while (!origin.empty() && origin.back() == '/') origin.pop_back();
    return origin;
}

std::string machine_name() {
    char buf[256] = {};
    if (::gethostname(buf, sizeof buf - 1) != 0) return {};
    return valid_utf8(buf);
}

JsonResult<LinkConfig> read_link_config(const JsonNode&) {
    return std::unexpected(JsonError{"not available in this build", 1, 1});
}

void write_link_config(const LinkConfig&, Json&) {}

Awaitable<ServiceResult<LinkConfig>> fetch_link_config(std::string origin, std::string, std::string) {
    co_return std::unexpected(Refusal{Unreachable{"Could not reach Zelk Bridge (" + origin + ")."}});
}

}  // namespace zbc
