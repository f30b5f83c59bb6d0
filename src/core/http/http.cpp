#include "core/http/http.hpp"

#include "core/base/ascii.hpp"

#include <algorithm>
#include <array>
#include <curl/curl.h>
#include <memory>

#include "core/base/door.hpp"
#include "core/base/library.hpp"
#include "core/runtime/this_job.hpp"

namespace zbc::http {

namespace {

// libcurl's functions, looked up when the first exchange needs them: a run that makes none (the
// command line, a headless start with nothing to ask the service) never loads libcurl or its
// libraries.
struct Curl {
    decltype(&::curl_global_init) global_init = nullptr;
    decltype(&::curl_easy_init) easy_init = nullptr;
    decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
    decltype(&::curl_easy_setopt) easy_setopt = nullptr;
    decltype(&::curl_easy_perform) easy_perform = nullptr;
    decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
    decltype(&::curl_easy_strerror) easy_strerror = nullptr;
    decltype(&::curl_slist_append) slist_append = nullptr;
    decltype(&::curl_slist_free_all) slist_free_all = nullptr;
    decltype(&::curl_url) url = nullptr;
    decltype(&::curl_url_cleanup) url_cleanup = nullptr;
    decltype(&::curl_url_set) url_set = nullptr;
    decltype(&::curl_url_get) url_get = nullptr;
    decltype(&::curl_free) free = nullptr;
    decltype(&::curl_version) version = nullptr;
};

Result<Curl> load_curl() {
    auto lib = Library::open(shared_library("curl", 4));
    if (!lib) return fail(lib.error());
    Curl c;
    std::string missing;
    lib->bind(c.global_init, "curl_global_init", missing);
    lib->bind(c.easy_init, "curl_easy_init", missing);
    lib->bind(c.easy_cleanup, "curl_easy_cleanup", missing);
    lib->bind(c.easy_setopt, "curl_easy_setopt", missing);
    lib->bind(c.easy_perform, "curl_easy_perform", missing);
    lib->bind(c.easy_getinfo, "curl_easy_getinfo", missing);
    lib->bind(c.easy_strerror, "curl_easy_strerror", missing);
    lib->bind(c.slist_append, "curl_slist_append", missing);
    lib->bind(c.slist_free_all, "curl_slist_free_all", missing);
    lib->bind(c.url, "curl_url", missing);
    lib->bind(c.url_cleanup, "curl_url_cleanup", missing);
    lib->bind(c.url_set, "curl_url_set", missing);
    lib->bind(c.url_get, "curl_url_get", missing);
    lib->bind(c.free, "curl_free", missing);
    lib->bind(c.version, "curl_version", missing);
    if (!missing.empty()) return fail(lib->file() + " is too old: it lacks " + missing);
    // Once per process, before any handle, as libcurl asks.
    if (c.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return fail(lib->file() + " did not start");
    return c;
}

const Result<Curl>& curl() {
    static const Result<Curl> loaded = load_curl();
    return loaded;
}

// Only reached once curl() has loaded.
const Curl& lib() { return *curl(); }

struct EasyDeleter {
    void operator()(CURL* c) const { lib().easy_cleanup(c); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { lib().slist_free_all(l); }
};
struct UrlDeleter {
    void operator()(CURLU* u) const { lib().url_cleanup(u); }
};


const char* scheme_list(Schemes s) { return s == Schemes::HttpsOnly ? "https" : "http,https"; }

std::string lower(std::string s) {
    for (char& c : s) c = ascii_lower(c);
    return s;
}

std::string_view trimmed(std::string_view s) {
    const auto first = s.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
}

// A redirect's target made absolute against the URL it came from, read the way libcurl reads it
// when it follows.
std::optional<std::string> resolve(const std::string& base, std::string_view location) {
    const Curl& c = lib();
    std::unique_ptr<CURLU, UrlDeleter> u(c.url());
    if (!u || c.url_set(u.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK) return std::nullopt;
    const std::string target(location);
    if (c.url_set(u.get(), CURLUPART_URL, target.c_str(), CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME | CURLU_ALLOW_SPACE) !=
        CURLUE_OK)
        return std::nullopt;
    char* text = nullptr;
    if (c.url_get(u.get(), CURLUPART_URL, &text, 0) != CURLUE_OK || text == nullptr) return std::nullopt;
    std::string out(text);
    c.free(text);
    return out;
}

// Filled by libcurl's callbacks on the calling thread.
struct Transfer {
    const Request& request;
    Outcome& out;
    std::string at;         // the URL of the current response
    std::uint64_t got = 0;  // body bytes of the current response
    bool over_cap = false;
    bool elsewhere = false;  // a redirect left the origin and was not followed
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::size_t n = size * count;
    std::string_view line(data, n);
    Head& head = t->out.head;
    if (line.starts_with("HTTP/")) {
        // A new response begins (after a 1xx or a redirect): forget the one before.
        std::size_t sp = line.find(' ');
        long code = 0;
        for (std::size_t i = sp == std::string_view::npos ? line.size() : sp + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i)
            code = code * 10 + (line[i] - '0');
        head = Head{code, false, false};
        t->out.body.clear();
        t->got = 0;
    } else if (line == "\r\n" || line == "\n") {
        head.done = true;
    } else if (starts_with_nocase(line, "location:")) {
        std::string_view value = trimmed(line.substr(9));
        head.location = !value.empty();
        const Redirects& policy = t->request.redirects;
        if (head.location && policy.origin_only && policy.most > 0 && head.status / 100 == 3) {
            // Checked here, before libcurl follows: past this point the request would already be sent.
            auto target = resolve(t->at, value);
            if (!target || !same_origin(*target, t->request.url)) {
                t->elsewhere = true;
                t->out.location = std::move(target);
                return 0;  // libcurl ends the transfer with a write error
            }
            t->at = std::move(*target);
        }
    }
    return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::size_t n = size * count;
    const Request& r = t->request;
    if (r.body_cap != 0 && t->got + n > r.body_cap) {
        t->over_cap = true;
        return 0;  // libcurl ends the transfer with a write error
    }
    if (r.stream) {
        if (!r.stream(std::string_view(data, n))) return 0;
    } else if (r.keep_body) {
        t->out.body.append(data, n);
    }
    t->got += n;
    return n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    return (t->request.stop && t->request.stop()) || this_job::closing() ? 1 : 0;
}

Kind kind_of(CURLcode rc, bool over_cap) {
    switch (rc) {
        case CURLE_UNSUPPORTED_PROTOCOL: return Kind::Protocol;
        case CURLE_TOO_MANY_REDIRECTS: return Kind::TooManyRedirects;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY: return Kind::Resolve;
        case CURLE_COULDNT_CONNECT: return Kind::Connect;
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR: return Kind::Untrusted;
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH: return Kind::CertificateOther;
        case CURLE_SSL_CONNECT_ERROR: return Kind::Handshake;
        case CURLE_OPERATION_TIMEDOUT: return Kind::Timeout;
        case CURLE_ABORTED_BY_CALLBACK: return Kind::Aborted;
        case CURLE_WRITE_ERROR: return over_cap ? Kind::TooLarge : Kind::WriteRefused;
        case CURLE_FILESIZE_EXCEEDED: return Kind::TooLarge;
        case CURLE_HTTP_RETURNED_ERROR: return Kind::HttpStatus;
        default: return Kind::Other;
    }
}

Failure no_handle() { return Failure{Kind::Start, lib().easy_strerror(CURLE_FAILED_INIT)}; }

Failure not_loaded(const Error& e) { return Failure{Kind::Start, e.message + " (" + e.cause + ")"}; }

}  // namespace

Tls program_tls() { return Tls{false, door().ca_file}; }

Outcome perform(const Request& r) {
    Outcome out;
    if (!curl()) {
        out.failure = not_loaded(curl().error());
        return out;
    }
    const Curl& c = lib();
    std::unique_ptr<CURL, EasyDeleter> handle(c.easy_init());
    if (!handle) {
        out.failure = no_handle();
        return out;
    }
    CURL* h = handle.get();
    curl_slist* raw = nullptr;
    for (const auto& line : r.headers) {
        curl_slist* next = c.slist_append(raw, line.c_str());
        if (next == nullptr) {
            c.slist_free_all(raw);
            out.failure = no_handle();
            return out;
        }
        raw = next;
    }
    std::unique_ptr<curl_slist, SlistDeleter> headers(raw);
    std::array<char, CURL_ERROR_SIZE> error{};
    Transfer t{r, out, r.url};

    c.easy_setopt(h, CURLOPT_ERRORBUFFER, error.data());
    c.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    c.easy_setopt(h, CURLOPT_URL, r.url.c_str());
    c.easy_setopt(h, CURLOPT_PROTOCOLS_STR, scheme_list(r.schemes));
    if (r.redirects.most > 0) {
        c.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
        c.easy_setopt(h, CURLOPT_MAXREDIRS, r.redirects.most);
        c.easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, scheme_list(r.redirects.to));
    } else {
        c.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    }
    c.easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    if (r.tls.any_certificate) {
        c.easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
        c.easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
    } else {
        c.easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
        c.easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
        if (r.tls.ca_file) c.easy_setopt(h, CURLOPT_CAINFO, r.tls.ca_file->c_str());
    }
    if (r.connect_only) c.easy_setopt(h, CURLOPT_CONNECT_ONLY, 1L);

    if (r.connect_limit) c.easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(r.connect_limit->count()));
    c.easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(r.total.count()));
    if (r.low_speed) {
        long window = static_cast<long>((r.low_speed->window.count() + 999) / 1000);
        c.easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, r.low_speed->bytes_per_second);
        c.easy_setopt(h, CURLOPT_LOW_SPEED_TIME, std::max(1L, window));
    }
    if (r.body_cap != 0 && r.cap_declared_length)
        c.easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(r.body_cap));
    if (r.fail_on_http_error) c.easy_setopt(h, CURLOPT_FAILONERROR, 1L);

    if (r.user_agent) c.easy_setopt(h, CURLOPT_USERAGENT, r.user_agent->c_str());
    if (headers) c.easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    if (r.method == Method::Head) {
        c.easy_setopt(h, CURLOPT_NOBODY, 1L);  // a HEAD answer has no body to wait for
    } else if (r.method == Method::Post) {
        c.easy_setopt(h, CURLOPT_POST, 1L);
        c.easy_setopt(h, CURLOPT_POSTFIELDS, r.body.data());
        c.easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
    }
    // A proxy's own answer is not the server's head.
    c.easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    c.easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    c.easy_setopt(h, CURLOPT_HEADERDATA, &t);
    c.easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    c.easy_setopt(h, CURLOPT_WRITEDATA, &t);
    // Also in a job of a runtime, which may close while this waits.
    if (r.stop || this_job::closing_fd() >= 0) {
        c.easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
        c.easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
        c.easy_setopt(h, CURLOPT_XFERINFODATA, &t);
    }

    CURLcode rc = c.easy_perform(h);
    if (rc != CURLE_OK)
        out.failure = Failure{t.elsewhere ? Kind::Elsewhere : kind_of(rc, t.over_cap),
                              error[0] != '\0' ? std::string(error.data()) : std::string(c.easy_strerror(rc))};
    c.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &out.status);
    char* location = nullptr;
    if (!t.elsewhere && c.easy_getinfo(h, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location != nullptr)
        out.location = location;
    return out;
}

std::optional<UrlParts> split_url(const std::string& url) {
    if (!curl()) return std::nullopt;
    const Curl& c = lib();
    std::unique_ptr<CURLU, UrlDeleter> u(c.url());
    if (!u || c.url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
    auto part = [&](CURLUPart what, unsigned flags) -> std::optional<std::string> {
        char* text = nullptr;
        if (c.url_get(u.get(), what, &text, flags) != CURLUE_OK || text == nullptr) return std::nullopt;
        std::string s(text);
        c.free(text);
        return s;
    };
    auto scheme = part(CURLUPART_SCHEME, 0);
    auto host = scheme ? part(CURLUPART_HOST, 0) : std::nullopt;
    auto port = host ? part(CURLUPART_PORT, CURLU_DEFAULT_PORT) : std::nullopt;
    if (!port) return std::nullopt;
    return UrlParts{std::move(*scheme), std::move(*host), std::move(*port)};
}

namespace {

// The port as a number's digits, without leading zeros.
std::string port_digits(std::string port) {
    const auto first = port.find_first_not_of('0');
    return first == std::string::npos ? "0" : port.substr(first);
}

std::string default_port(const std::string& scheme) {
    if (scheme == "https") return "443";
    if (scheme == "http") return "80";
    return {};
}

}  // namespace

bool same_origin(const std::string& a, const std::string& b) {
    auto x = split_url(a), y = split_url(b);
    if (!x || !y) return false;
    return lower(x->scheme) == lower(y->scheme) && lower(x->host) == lower(y->host) &&
           port_digits(x->port) == port_digits(y->port);
}

std::optional<std::string> origin_text(const std::string& url) {
    auto parts = split_url(url);
    if (!parts) return std::nullopt;
    std::string scheme = lower(parts->scheme), port = port_digits(parts->port);
    std::string out = scheme + "://" + lower(parts->host);
    if (port != default_port(scheme)) out += ":" + port;
    return out;
}

std::string library_version() {
    if (!curl()) return curl().error().message;
    return lib().version();
}

}  // namespace zbc::http
