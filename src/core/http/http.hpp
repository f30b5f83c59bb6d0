#pragma once
// Every HTTP(S) exchange of the program goes through libcurl here: one global start, one owner of
// the handle, and the same TLS, time-limit, body-cap and redirect rules for each caller. What an
// answer means (status texts, refusals, JSON) stays with the callers.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/timings.hpp"

namespace zbc::http {

enum class Schemes { HttpOrHttps, HttpsOnly };

// Which redirects libcurl follows. With none followed, the target comes back in `Outcome::location`.
// With `same_origin`, a hop is followed only while its target has the request's scheme, host and port;
// a hop elsewhere ends the transfer before anything is sent there (Kind::Elsewhere, its target in
// `Outcome::location`).
struct Redirects {
    long most = 0;
    Schemes to = Schemes::HttpsOnly;
    bool origin_only = false;
    static Redirects none() { return {}; }
    static Redirects up_to(long most, Schemes to) { return {most, to}; }
    static Redirects same_origin(long most) { return {most, Schemes::HttpOrHttps, true}; }
};

struct Tls {
    bool any_certificate = false;       // no peer or host check: the local HTTPS probe only
    std::optional<std::string> ca_file;  // trusted instead of the system's CAs
};
// The program's own calls: certificates checked, against the test door's CA when a test build has one.
Tls program_tls();

enum class Method { Get, Head, Post };

struct Request {
    std::string url;
    Method method = Method::Get;
    std::string body;                  // what a POST sends
    std::vector<std::string> headers;  // "Name: value"; "Name:" removes one libcurl would send
    std::optional<std::string> user_agent;
    Schemes schemes = Schemes::HttpOrHttps;
    Redirects redirects;
    Tls tls;
    bool connect_only = false;  // connect and, over HTTPS, shake hands; nothing is sent

    std::optional<Millis> connect_limit;
    Millis total{0};  // the whole exchange; 0: no limit
    struct LowSpeed {
        long bytes_per_second = 0;
        Millis window{0};  // libcurl counts it in whole seconds, at least one
    };
    std::optional<LowSpeed> low_speed;

    // The body goes to `Outcome::body`, or to `stream` when one is given (false from it ends the
    // transfer: Kind::WriteRefused), or nowhere when `keep_body` is off.
    bool keep_body = true;
    std::function<bool(std::string_view)> stream;
    std::uint64_t body_cap = 0;        // 0: none. A body past it ends the transfer: Kind::TooLarge
    bool cap_declared_length = false;  // also refuse a declared length past the cap before any body comes
    bool fail_on_http_error = false;   // a status of 400 or more ends the transfer: Kind::HttpStatus

    // Asked while the transfer runs; true ends it (Kind::Aborted).
    std::function<bool()> stop;
};

// Why a transfer did not run to its end, by what the callers tell apart.
enum class Kind {
    Start,             // no handle could be made
    Protocol,          // a scheme that is not allowed, also as a redirect's target
    TooManyRedirects,
    Elsewhere,         // a redirect out of the origin under Redirects::same_origin
    Resolve,           // the host or the proxy name
    Connect,
    Untrusted,         // the peer's certificate failed verification, or the CA file is unusable
    CertificateOther,  // a local certificate, a certificate status or a pinned key
    Handshake,         // the TLS handshake failed
    Timeout,
    Aborted,       // `stop` said so
    WriteRefused,  // `stream` refused a piece of the body
    TooLarge,      // past `body_cap`
    HttpStatus,    // with `fail_on_http_error`
    Other,
};

struct Failure {
    Kind kind = Kind::Other;
    std::string text;  // libcurl's error buffer, or its text for the code when the buffer is empty
};

// The head of the last response as its headers came (a 1xx or a followed redirect starts a new one).
struct Head {
    long status = 0;
    bool done = false;      // its blank line came
    bool location = false;  // it has a non-empty Location header
};

struct Outcome {
    std::optional<Failure> failure;  // none: the transfer ran to its end
    long status = 0;                 // the last status received, 0 when none came
    Head head;
    std::string body;                      // the last response's body, when kept
    std::optional<std::string> location;  // an absolute redirect target that was not followed
};

// One blocking exchange with a handle of its own. Call it on a blocking pool only.
Outcome perform(const Request& r);

// The scheme, host and port (the scheme's default when none is written) of an absolute URL.
struct UrlParts {
    std::string scheme, host, port;
};
std::optional<UrlParts> split_url(const std::string& url);
// Whether two absolute URLs have one origin: scheme and host alike but for case, ports alike with
// the scheme's default filled in. An unreadable URL shares no origin.
bool same_origin(const std::string& a, const std::string& b);
// "scheme://host", with ":port" when it is not the scheme's default, of an absolute URL.
std::optional<std::string> origin_text(const std::string& url);

// libcurl's version text, e.g. "libcurl/7.88.1 OpenSSL/3.0.11 ...".
std::string library_version();

}  // namespace zbc::http
