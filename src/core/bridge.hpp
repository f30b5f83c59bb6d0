#pragma once
// The Zelk Bridge service client: the origin, the machine name, the one POST helper, and the records
// the service answers with.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "error.hpp"
#include "json.hpp"
#include "runtime.hpp"
#include "store.hpp"

namespace zbc {

// The failure of a service call. Its display form is its text alone.
struct Unreachable {
    std::string text;
};
struct Refused {
    std::uint16_t status = 0;  // 0: a 2xx answer that could not be read
    std::string message;
};
using Refusal = std::variant<Unreachable, Refused>;
std::string refusal_text(const Refusal& r);
inline Error to_error(const Refusal& r) { return Error{refusal_text(r), {}}; }
// The HTTP status of a Refused, else none.
std::optional<std::uint16_t> refusal_status(const Refusal& r);

template <class T>
using ServiceResult = std::expected<T, Refusal>;

// BRIDGE_URL when set and valid text, else the built-in origin; every trailing "/" removed.
std::string base_url();
// The host name, with invalid UTF-8 replaced by U+FFFD.
std::string machine_name();

struct LinkService {
    std::string name;
    std::uint16_t port = 0;
    bool https = false;
    bool isPublic = false;  // "public"
    std::string url;
    bool operator==(const LinkService&) const = default;
};

struct LinkConfig {
    std::string config;  // the tunnel configuration text; never sent to the window
    std::string version;
    std::string customerName;
    std::string hostname;
    bool appAccess = false;
    std::uint16_t appPort = 0;
    bool appHttps = false;
    std::string appRoute;
    std::string appUrl;
    bool dbAccess = false;
    std::uint16_t dbPort = 0;
    DbKind dbKind = DbKind::SqlServer;
    std::uint32_t remotePCs = 0;
    std::vector<LinkService> services;
    bool operator==(const LinkConfig&) const = default;
};

JsonResult<LinkConfig> read_link_config(const JsonNode& n);
// Writes the record's keys ("version" … "services", never "config") into `out`, in order.
void write_link_config(const LinkConfig& c, Json& out);

// POST /api/link/config with {"secret", "sync": false, "user"}; an empty "config" is refused.
Awaitable<ServiceResult<LinkConfig>> fetch_link_config(std::string origin, std::string user, std::string secret);

}  // namespace zbc
