#include "core/checks/apicheck.hpp"

// GCC 12 takes asio's coroutine-frame allocator for a mismatched new/delete pair at -O2 (a false alarm
// about the frame of call_api).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <asio/experimental/as_tuple.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "core/checks/dbcheck.hpp"
#include "core/runtime/runtime.hpp"
#include "core/http/http.hpp"

namespace zbc {

const std::string_view kHttpsHint =
    "In Zelk Bridge, tick \"The program uses HTTPS\" for the room API (the room → Apps & APIs → API).";
const std::string_view kUserAgent = "Zelk-Bridge-Connect";

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kLocalRead = 1024;
constexpr std::size_t kStatusPrefix = 12;
constexpr std::size_t kBodyChars = 1200;
constexpr std::size_t kShortBody = 200;
constexpr long kMaxRedirects = 10;

// ---- text helpers ----------------------------------------------------------------------------------

// The code point at `at` and its length; an invalid byte counts as one unit that is not white space.
std::pair<char32_t, std::size_t> decode(std::string_view s, std::size_t at) {
    auto b = static_cast<unsigned char>(s[at]);
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || at + len > s.size()) return {0xFFFD, 1};
    char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t i = 1; i < len; ++i) {
        auto c = static_cast<unsigned char>(s[at + i]);
        if ((c >> 6) != 0x2) return {0xFFFD, 1};
        cp = (cp << 6) | (c & 0x3F);
    }
    return {cp, len};
}

bool is_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_unicode(std::string_view s) {
    std::size_t from = 0;
    while (from < s.size()) {
        auto [cp, len] = decode(s, from);
        if (!is_space(cp)) break;
        from += len;
    }
    std::size_t to = from;
    for (std::size_t at = from; at < s.size();) {
        auto [cp, len] = decode(s, at);
        at += len;
        if (!is_space(cp)) to = at;
    }
    return s.substr(from, to - from);
}

bool has_space(std::string_view s) {
    for (std::size_t at = 0; at < s.size();) {
        auto [cp, len] = decode(s, at);
        if (is_space(cp)) return true;
        at += len;
    }
    return false;
}

// The pieces of `s` between runs of white space.
std::vector<std::string_view> split_space(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    bool in_piece = false;
    for (std::size_t at = 0; at < s.size();) {
        auto [cp, len] = decode(s, at);
        if (is_space(cp)) {
            if (in_piece) out.push_back(s.substr(start, at - start));
            in_piece = false;
        } else if (!in_piece) {
            start = at;
            in_piece = true;
        }
        at += len;
    }
    if (in_piece) out.push_back(s.substr(start));
    return out;
}

bool strict_utf8(std::string_view s) { return valid_utf8(s) == s; }

std::string lower_ascii(std::string s) {
    for (auto& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
    for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
    return s;
}

// The first `n` characters of valid UTF-8 text.
std::string first_chars(const std::string& s, std::size_t n) {
    std::size_t at = 0;
    for (std::size_t count = 0; at < s.size() && count < n; ++count) at += decode(s, at).second;
    return s.substr(0, at);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The status of an "HTTP/x.y NNN" status line, or none.
std::optional<std::uint16_t> status_line(std::string_view bytes) {
    std::string_view text = bytes;
    if (!strict_utf8(text)) {
        text = bytes.substr(0, kStatusPrefix);
        if (!strict_utf8(text)) return std::nullopt;
    }
    auto pieces = split_space(text);
    if (pieces.size() < 2) return std::nullopt;
    if (pieces[0].size() < 5 || !pieces[0].starts_with("HTTP/")) return std::nullopt;
    std::string_view code = pieces[1];
    if (code.size() < 3) return std::nullopt;
    bool digits = is_digit(code[0]) && is_digit(code[1]) && is_digit(code[2]);
    bool plus = code[0] == '+' && is_digit(code[1]) && is_digit(code[2]);
    if (!digits && !plus) return std::nullopt;
    int value = plus ? 0 : code[0] - '0';
    value = value * 10 + (code[1] - '0');
    value = value * 10 + (code[2] - '0');
    return static_cast<std::uint16_t>(value);
}

Local problem(std::string text) { return Local{false, std::nullopt, std::move(text)}; }
Local answered(std::uint16_t status) { return Local{true, status, std::nullopt}; }

std::string nothing_answers(std::uint16_t port) {
    return fmt::format("Nothing answers on port {} on this PC. Start the API, or check its port in Zelk Bridge.", port);
}
std::string not_http(std::uint16_t port) {
    return fmt::format("Something answers on port {}, but not with HTTP. If the API uses HTTPS: {}", port, kHttpsHint);
}

// ---- requests ----------------------------------------------------------------------------------

struct Request {
    std::string url;
    std::string method = "GET";
    std::vector<std::string> headers;
    Millis total{0};
    bool any_certificate = false;  // the local probe only
    bool keep_body = false;
};
struct Response {
    std::uint16_t status = 0;
    std::string body;
    std::optional<std::string> location;  // an absolute redirect target
};

// One request, never following a redirect. Blocking: call it on the blocking pool only.
Result<Response> perform(const Request& r) {
    http::Request h;
    h.url = r.url;
    h.method = r.method == "HEAD" ? http::Method::Head : r.method == "POST" ? http::Method::Post : http::Method::Get;
    h.headers = r.headers;
    // An empty POST: no body, so no form content type either.
    if (r.method == "POST") h.headers.emplace_back("Content-Type:");
    h.redirects = http::Redirects::none();
    h.total = Millis(std::max<long long>(1, r.total.count()));
    h.user_agent = std::string(kUserAgent);
    h.tls.any_certificate = r.any_certificate;
    h.keep_body = r.keep_body;

    http::Outcome o = http::perform(h);
    if (o.failure && o.failure->kind == http::Kind::Start) return fail("could not make the HTTP client");
    if (o.failure && o.status == 0) return fail(std::move(o.failure->text));
    Response out;
    // An answer whose body broke off still answered; its body counts as empty.
    if (!o.failure) out.body = std::move(o.body);
    out.status = static_cast<std::uint16_t>(std::clamp(o.status, 0L, 65535L));
    out.location = std::move(o.location);
    return out;
}

// "scheme://host:port" of an absolute URL, with the scheme's default port filled in.
std::optional<std::string> origin_of(const std::string& url) {
    auto parts = http::split_url(url);
    if (!parts) return std::nullopt;
    return lower_ascii(parts->scheme) + "://" + lower_ascii(parts->host) + ":" + lower_ascii(parts->port);
}

// The relayed request, following redirects only within the URL's origin: libcurl sends custom headers
// (the app key) to whatever host a redirect names, so the key never leaves the origin it was meant for.
Result<Response> relay_request(Request r) {
    const auto origin = origin_of(r.url);
    const auto deadline = Clock::now() + r.total;
    for (long hops = 0;; ++hops) {
        r.total = std::chrono::duration_cast<Millis>(deadline - Clock::now());
        if (r.total.count() <= 0) return fail("Operation timed out");
        auto answer = perform(r);
        if (!answer) return answer;
        bool redirect = answer->status == 301 || answer->status == 302 || answer->status == 303 ||
                        answer->status == 307 || answer->status == 308;
        const std::optional<std::string>& location = answer->location;
        if (!redirect || !location.has_value() || hops >= kMaxRedirects) return answer;
        const std::string& target = location.value();
        if (!origin || origin_of(target) != origin) return answer;
        if (answer->status == 303 && r.method != "HEAD") r.method = "GET";
        if ((answer->status == 301 || answer->status == 302) && r.method == "POST") r.method = "GET";
        r.url = target;
    }
}

Awaitable<bool> port_open(std::uint16_t port, Millis limit) {
    using namespace asio::experimental::awaitable_operators;
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::socket socket(ex);
    asio::steady_timer timer(ex, limit);
    asio::ip::tcp::endpoint at(asio::ip::address_v4::loopback(), port);
    auto outcome = co_await (socket.async_connect(at, asio::experimental::as_tuple(asio::use_awaitable)) ||
                             timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
    if (outcome.index() != 0) co_return false;
    auto [error] = std::get<0>(outcome);
    co_return !error;
}

}  // namespace

Json local_to_json(const Local& l) {
    Json j = Json::object();
    j["ok"] = l.ok;
    j["status"] = l.status ? Json(*l.status) : Json(nullptr);
    j["problem"] = l.problem ? Json(*l.problem) : Json(nullptr);
    return j;
}

Json call_to_json(const Call& c) {
    Json j = Json::object();
    j["ok"] = c.ok;
    j["status"] = c.status;
    j["url"] = c.url;
    j["ms"] = c.ms;
    j["body"] = c.body;
    j["problem"] = c.problem ? Json(*c.problem) : Json(nullptr);
    return j;
}

Local local(std::uint16_t port, std::string path) {
    const Timings& t = timings();
    auto stream = connect(port, t.apiConnect, t.apiRead, t.apiWrite);
    if (!stream) return problem(nothing_answers(port));

    std::string request = fmt::format(
        "GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nUser-Agent: {}\r\nConnection: close\r\n\r\n", path, port, kUserAgent);
    auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(request.data()), request.size());
    if (stream->write_all(bytes)) return problem(not_http(port));

    std::array<std::uint8_t, kLocalRead> buf{};
    std::size_t got = 0;
    auto e = stream->read_some(buf, got);
    if (read_why(e).kind == WhyKind::NoAnswer && e)
        return problem(fmt::format("Something answers on port {}, but gave no HTTP answer within 5 seconds.", port));
    if (e) got = 0;
    return read_local_answer(port, std::string_view(reinterpret_cast<const char*>(buf.data()), got));
}

Local read_local_answer(std::uint16_t port, std::string_view answer) {
    // 0x15 and 0x16 open a TLS alert and a TLS handshake record.
    if (!answer.empty() && (answer[0] == 0x15 || answer[0] == 0x16))
        return problem(fmt::format("Port {} speaks HTTPS. {}", port, kHttpsHint));
    std::string text = lower_ascii(valid_utf8(answer));
    if (text.find("http request was sent to https port") != std::string::npos ||
        text.find("client sent an http request to an https server") != std::string::npos)
        return problem(fmt::format("Port {} is an HTTPS port. {}", port, kHttpsHint));
    if (auto status = status_line(answer)) return answered(*status);
    return problem(not_http(port));
}

namespace {

Awaitable<Local> local_https_on(Runtime* runtime, std::uint16_t port, std::string path) {
    const Timings& t = timings();
    const bool open = co_await port_open(port, t.apiConnect);  // named, not awaited inside the `if` (see Task::join_on)
    if (!open) co_return problem(nothing_answers(port));

    Request r;
    r.url = fmt::format("https://127.0.0.1:{}{}", port, path);
    r.total = t.apiHttpsTotal;
    // The probe only asks whether the port speaks HTTPS; local APIs often have self-signed certificates.
    r.any_certificate = true;
    Result<Response> answer = fail(std::string());
    try {
        auto job = blocking(*runtime, [r] { return perform(r); });
        answer = co_await job.wait();
    } catch (const std::exception& e) {
        answer = fail(e.what());
    }
    if (answer) co_return answered(answer->status);

    bool plain = false;
    try {
        auto job = blocking(*runtime, [port, path] { return local(port, path); });
        plain = (co_await job.wait()).ok;
    } catch (const std::exception&) {
        plain = false;
    }
    if (plain)
        co_return problem(fmt::format(
            "Port {} answers plain HTTP, not HTTPS. In Zelk Bridge, untick \"The program uses HTTPS\" for the room "
            "API (the room → Apps & APIs → API).",
            port));
    co_return problem(fmt::format(
        "Something answers on port {}, but not with HTTPS (TLS 1.2 or newer) or HTTP. Check the API's port in Zelk "
        "Bridge.",
        port));
}

Awaitable<Local> service_on(Runtime* runtime, std::uint16_t port) {
    auto job = blocking(*runtime, [port] { return local(port, "/"); });
    co_return co_await job.wait();
}

}  // namespace

// Plain functions over the coroutines, which take the runtime by pointer: a coroutine keeps its
// parameters for its whole life, so it holds no references.
Awaitable<Local> local_https(Runtime& runtime, std::uint16_t port, std::string path) {
    return local_https_on(&runtime, port, std::move(path));
}

Awaitable<Local> service(Runtime& runtime, std::uint16_t port) { return service_on(&runtime, port); }

std::string for_service(std::string text) {
    text = replace_all(std::move(text), kHttpsHint,
                       "In Zelk Bridge, tick \"The program uses HTTPS\" for this service (the room → Apps & APIs).");
    text = replace_all(std::move(text),
                       "untick \"The program uses HTTPS\" for the room API (the room → Apps & APIs → API)",
                       "untick \"The program uses HTTPS\" for this service (the room → Apps & APIs)");
    text = replace_all(std::move(text), "Start the API, or check its port", "Start the program, or check the service's port");
    return replace_all(std::move(text), "Check the API's port", "Check the service's port");
}

Result<std::string> tidy_path(std::string_view path, std::string_view route) {
    std::string p(trim_unicode(path));
    if (p.empty()) return route == "host" ? "/" : "/api/";
    if (!p.starts_with('/')) p.insert(p.begin(), '/');
    if (has_space(p)) return fail("A path has no spaces, e.g. /api/products.");
    if (route == "host" || p.starts_with("/api/") || p == "/api") return p;
    return fail(
        "Bridge forwards paths under /api/ only, e.g. /api/products. To reach every path, give the API its own "
        "address in Zelk Bridge.");
}

std::optional<std::string> problem_of(std::uint16_t status, std::string_view body) {
    if (status == 401 && body.find("X-Bridge-Key") != std::string_view::npos)
        return "The relay refused the key: it is missing, revoked, mistyped or belongs to another server. The room "
               "API may also be off for this server in Zelk Bridge (the room → Apps & APIs).";
    if (body.find("Faithfully yours, frp") != std::string_view::npos)
        return "The relay took the key, but the API on the server PC did not answer through the link. See the API "
               "check above; the link may also be reconnecting.";
    if ((status == 502 || status == 503 || status == 504) && body.size() < kShortBody)
        return fmt::format("The relay could not reach the server PC (HTTP {}). Is it switched on and sharing?", status);
    return std::nullopt;
}

Awaitable<Result<Json>> call_api(Runtime& runtime, std::string base, std::string route, std::string path, std::string key,
                                  std::string method) {
    auto tidy = tidy_path(path, route);
    if (!tidy) co_return fail(tidy.error());
    std::string host = base.starts_with("https://") ? base.substr(8) : base;

    std::string app_key(trim_unicode(key));
    // A line break or other control character would end the header early and start another one.
    bool control = std::any_of(app_key.begin(), app_key.end(),
                               [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
    if (app_key.empty() || control)
        co_return fail("Paste an app key. Create one in Zelk Bridge: the room → Apps & APIs → New key.");

    std::string verb = method;
    for (auto& c : verb)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (verb != "GET" && verb != "POST" && verb != "HEAD") co_return fail("Use GET, POST or HEAD here.");

    while (base.ends_with('/')) base.pop_back();
    std::string url = base + *tidy;

    Request r;
    r.url = url;
    r.method = verb;
    r.headers = {"X-Bridge-Key: " + app_key};
    r.total = timings().relayTotal;
    r.keep_body = true;
    app_key.clear();
    key.clear();

    auto started = Clock::now();
    Result<Response> answer = fail(std::string());
    try {
        auto job = blocking(runtime, [r = std::move(r)] { return relay_request(r); });
        answer = co_await job.wait();
    } catch (const std::exception& e) {
        answer = fail(e.what());
    }
    if (!answer)
        co_return fail(fmt::format("Could not reach {}. Check this PC's internet connection. ({})", host,
                                   answer.error().message));
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();

    Call call;
    call.status = answer->status;
    call.url = url;
    call.ms = static_cast<std::uint64_t>(std::max<long long>(0, ms));
    call.problem = problem_of(answer->status, answer->body);
    call.ok = !call.problem;
    call.body = first_chars(valid_utf8(answer->body), kBodyChars);
    co_return call_to_json(call);
}

}  // namespace zbc
