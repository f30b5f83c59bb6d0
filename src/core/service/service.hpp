#pragma once
// The Zelk Bridge service client: the origin, the machine name, the one POST helper, and the records
// the service answers with.
#include <cstdint>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/json.hpp"
#include "core/runtime/awaitable.hpp"
#include "core/store/store.hpp"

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

// The most of an answer's body that is read; a longer body counts as not read to its end.
inline constexpr std::size_t answer_cap = std::size_t{4} * 1024 * 1024;

// The longest text of a record the service sends (a name, a host, an address, a version) and of an error
// it gives. Room for any real one; a longer one would only swell every list, event and line printed.
inline constexpr std::size_t service_text_cap = 1024;

// A service's text as it is shown: past service_text_cap, cut at a character's start with "…".
std::string shortened(std::string_view text);

// BRIDGE_URL when set and valid text, else the built-in origin; every trailing "/" removed.
std::string base_url();
// The host name, with invalid UTF-8 replaced by U+FFFD.
std::string machine_name();

// "Could not reach Zelk Bridge ({origin}). Check this PC's internet connection. ({failure})" with libcurl's
// text less the time it waited, so that the same failure always reads the same.
std::string unreachable_message(std::string_view origin, std::string_view failure);

// "Zelk Bridge sent an answer this app cannot read: {}" with the reader's problem, line and column.
std::string unreadable_answer(const JsonError& e);

// The message of an answer outside 2xx: its "error" text (shortened) when the body gives one, else
// "Zelk Bridge refused (HTTP {})."
std::string refusal_message(long status, const std::string& body);

// Reads a 2xx answer's document as the record a call expects.
template <class T>
using RecordReader = JsonResult<T> (*)(const JsonNode&);

// POSTs `body` as compact JSON to origin + path and gives the 2xx answer's document, or a Refusal.
Awaitable<ServiceResult<JsonNode>> post_document(std::string origin, std::string path, Json body);

// POSTs `body` to origin + path and reads a 2xx answer as a T.
template <class T>
Awaitable<ServiceResult<T>> post(std::string origin, std::string path, Json body, RecordReader<T> read) {
    auto doc = co_await post_document(std::move(origin), std::move(path), std::move(body));
    if (!doc) co_return std::unexpected(doc.error());
    auto record = read(*doc);
    if (!record) co_return std::unexpected(Refusal{Refused{0, unreadable_answer(record.error())}});
    co_return std::move(*record);
}

// Codes: "TQ-" and three groups of four symbols of the code alphabet.
inline constexpr std::string_view not_a_code = "That is not a Zelk code. It looks like TQ-XXXX-XXXX-XXXX.";
// The tidy form of a code as typed, or none when it is not a code.
std::optional<std::string> tidy_code(std::string_view typed);

// A new connection id: the first 12 hexadecimal digits of a random version 4 UUID.
std::string new_connection_id();

struct LinkSecret {
    std::string user;
    std::string secret;
    bool operator==(const LinkSecret&) const = default;
};

struct Activated {
    std::string customerName;
    std::string hostname;
    LinkSecret frp;
    bool operator==(const Activated&) const = default;
};

struct Visitor {
    std::uint16_t bindPort = 0;
    std::string config;
    bool operator==(const Visitor&) const = default;
};

struct Redeemed {
    std::string customerName;
    std::string pcName;
    Visitor visitor;
    std::string server;
    DbKind dbKind = DbKind::SqlServer;
    bool operator==(const Redeemed&) const = default;
};

JsonResult<LinkSecret> read_link_secret(const JsonNode& n);
JsonResult<Activated> read_activated(const JsonNode& n);
JsonResult<Visitor> read_visitor(const JsonNode& n);
JsonResult<Redeemed> read_redeemed(const JsonNode& n);

// POST /api/activate with {"code", "machine", "providers": ["frp"]}.
Awaitable<Result<Activated>> activate(std::string code);
// POST /api/remote/activate with {"bindPort", "code", "machine"}.
Awaitable<Result<Redeemed>> redeem(std::string code, std::uint16_t port);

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
