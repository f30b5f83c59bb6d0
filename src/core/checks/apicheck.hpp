#pragma once
// API checks: whether the room API and the published services answer HTTP or HTTPS on this PC, and
// the relayed test of the room API with an app key.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.hpp"
#include "core/base/json.hpp"
#include "core/runtime/awaitable.hpp"

namespace zbc {

// The result of one local check. `ok`: some HTTP(S) answer came, whatever its status.
struct Local {
    bool ok = false;
    std::optional<std::uint16_t> status;
    std::optional<std::string> problem;
    bool operator==(const Local&) const = default;
};
Json local_to_json(const Local& l);

// The result of the relayed test.
struct Call {
    bool ok = false;
    std::uint16_t status = 0;
    std::string url;
    std::uint64_t ms = 0;
    std::string body;  // at most the first 1,200 characters
    std::optional<std::string> problem;
    bool operator==(const Call&) const = default;
};
Json call_to_json(const Call& c);

// The HTTPS hint that the local checks' problems end with.
extern const std::string_view kHttpsHint;
// The User-Agent of every API check.
extern const std::string_view kUserAgent;

// Plain HTTP GET of `path` on 127.0.0.1:port, one read. Blocking: call it on the blocking pool only.
Local local(std::uint16_t port, std::string path);
// What the first read of that GET's answer (at most 1,024 bytes, possibly none) says.
Local read_local_answer(std::uint16_t port, std::string_view answer);
// HTTPS GET accepting any certificate, falling back to `local` to tell plain HTTP from neither.
Awaitable<Local> local_https(Runtime& runtime, std::uint16_t port, std::string path);
// `local` of "/" on the blocking pool.
Awaitable<Local> service(Runtime& runtime, std::uint16_t port);
// Rewords a room-API problem for a published service.
std::string for_service(std::string text);
// The path to call, or the text saying what is wrong with it.
Result<std::string> tidy_path(std::string_view path, std::string_view route);
// The relay's own refusals in an answer; none when the API itself answered.
std::optional<std::string> problem_of(std::uint16_t status, std::string_view body);
// The API test's call of a room API at `base` (an https:// address): the path tidied against the
// room's `route`, the app key and method checked, then one request through the relay; its result is
// the `Call` record as JSON.
Awaitable<Result<Json>> call_api(Runtime& runtime, std::string base, std::string route, std::string path,
                                 std::string key, std::string method);

}  // namespace zbc
