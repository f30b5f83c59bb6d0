/*
 * Makes the calls to the service's HTTP API and turns each answer into a typed record or a
 * refusal. A call builds a JSON body and hands it to `post`, which goes through `post_document`;
 * that runs `perform` on a pool thread and awaits it without holding a task thread. The parsed
 * document then goes to a `read_` function, where a `Reader` collects the fields and the first
 * problem. The waiting coroutine and the pool job share only a `Transfer`, whose flags let an
 * aborted task or a closing runtime end the exchange early.
 */
#include "core/service/service.hpp"

#include <array>
#include <atomic>
#include <cstdlib>
#include <fmt/format.h>
#include <memory>
#include <mutex>
#include <sodium.h>
#include <unistd.h>

#include "core/base/ascii.hpp"
#include "core/http/http.hpp"
#include "core/base/timings.hpp"
#include "core/runtime/runtime.hpp"

namespace zbc {

namespace {

constexpr std::string_view code_alphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
constexpr std::string_view code_prefix = "TQ";
constexpr std::size_t code_symbols = 12;
constexpr long most_redirects = 10;

constexpr std::string_view unreachable_text = "Could not reach Zelk Bridge ({}). Check this PC's internet connection. ({})";
constexpr std::string_view refused_text = "Zelk Bridge refused (HTTP {}).";
constexpr std::string_view empty_config_text = "Zelk Bridge sent an empty config. Update Zelk Bridge Connect.";
constexpr std::string_view elsewhere_text = "Zelk Bridge sent this PC elsewhere ({}); nothing was sent there.";
constexpr std::string_view unreadable_target = "an address this app cannot read";

// Written out rather than taken from <cctype>, whose answers follow the locale and whose argument
// must not be a negative char, as a byte of UTF-8 text can be.
bool ascii_alnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }


// What came back from one exchange.
struct Exchange {
    bool answered = false;  // a final status arrived
    long status = 0;
    std::string body;       // empty when it could not be read to its end
    std::string failure;    // libcurl's text when nothing was answered
    std::optional<std::string> elsewhere;  // the origin a refused redirect named
};

// What the progress callback reads to end a call early.
struct Transfer {
    // Shared, because the job may still read the flag after the coroutine that made it has been
    // destroyed.
    std::shared_ptr<const std::atomic<bool>> abandoned;
    // A plain pointer into the Runtime, which outlives the job since shutdown waits for blocking
    // jobs. Null means there is no runtime to watch.
    const std::atomic<bool>* closing = nullptr;
};

// One blocking POST.
Exchange perform(const std::string& url, const std::string& body, const Transfer& t) {
    http::Request r;
    r.url = url;
    r.method = http::Method::Post;
    r.body = body;
    r.headers = {"Content-Type: application/json"};
    // Every call carries a code or a link secret: a redirect may move it within the origin, never out of it.
    r.redirects = http::Redirects::same_origin(most_redirects);
    r.tls = http::program_tls();
    r.total = timings().serviceTotal;
    r.body_cap = answer_cap;
    // Holds `t` by reference, which is sound because `r` and the call that uses it both end before
    // `perform` returns. Either flag is enough to stop.
    r.stop = [&t] { return *t.abandoned || (t.closing != nullptr && *t.closing); };

    http::Outcome o = http::perform(r);
    Exchange out;
    const http::Head& head = o.head;
    // The order of these cases matters. A failed exchange still counts as answered when its head
    // was complete, so a 500 whose body broke off is reported as HTTP 500 and not as unreachable.
    // Statuses below 200 are not final, and a 3xx with a location is a redirect still being
    // followed, so both go on to the cases below.
    if (!o.failure) {
        out.answered = true;
        out.status = o.status;
        out.body = std::move(o.body);
    } else if (head.done && head.status >= 200 && !(head.status / 100 == 3 && head.location)) {
        // The final status came and then the body failed: the answer stands, its body is lost.
        out.answered = true;
        out.status = head.status;
    } else if (o.failure->kind == http::Kind::Elsewhere) {
        // Only the origin of the target is kept, so the message shows no path or query from the
        // redirect.
        auto target = o.location ? http::origin_text(*o.location) : std::nullopt;
        out.elsewhere = target.value_or(std::string(unreadable_target));
    } else {
        out.failure = std::move(o.failure->text);
    }
    return out;
}

// Tells a call still running on its thread that nobody waits for it any more.
struct Abandon {
    std::shared_ptr<std::atomic<bool>> flag = std::make_shared<std::atomic<bool>>(false);
    Abandon() = default;
    Abandon(const Abandon&) = delete;
    Abandon& operator=(const Abandon&) = delete;
    // Runs however the coroutine ends. After a normal answer the job has already finished its
    // exchange and the store has no effect; after an abort it makes the `stop` check in `perform`
    // true.
    ~Abandon() { *flag = true; }
};

// Reads an object's fields in order, keeping the first problem; reads after it do nothing.
class Reader {
public:
    // When `n` cannot be read as fields, `fields_` stays empty and the error is kept. Each read
    // below then does nothing and `done` reports that error, so callers need no check of their own
    // here.
    explicit Reader(const JsonNode& n) {
        auto f = Fields::of(n);
        if (f) fields_.emplace(*f);
        else error_ = f.error();
    }
    // A name, host, address or version: past service_text_cap the record is not read.
    void text(std::string_view key, std::string& out) {
        if (const Fields* f = live()) take(bounded(*f, key, f->string(key)), out);
    }
    void text_or(std::string_view key, std::string& out) {
        if (const Fields* f = live()) take(bounded(*f, key, f->string_or(key, {})), out);
    }
    // A tunnel configuration, bounded only by the answer's size.
    void long_text(std::string_view key, std::string& out) {
        if (const Fields* f = live()) take(f->string(key), out);
    }
    void flag(std::string_view key, bool& out) {
        if (const Fields* f = live()) take(f->boolean(key), out);
    }
    void flag_or(std::string_view key, bool& out) {
        if (const Fields* f = live()) take(f->boolean_or(key, false), out);
    }
    template <class Int>
    void number(std::string_view key, Int& out) {
        if (const Fields* f = live()) take(f->integer<Int>(key), out);
    }
    template <class Int>
    void number_or(std::string_view key, Int& out) {
        if (const Fields* f = live()) take(f->integer_or<Int>(key, 0), out);
    }
    // A value read by `read`; when absent, `fallback`, or a missing field without one.
    template <class T>
    void nested(std::string_view key, T& out, JsonResult<T> (*read)(const JsonNode&), std::optional<T> fallback = {}) {
        // The fallback stands in only for an absent key. A key that is present but that `read`
        // rejects is an error, even when a fallback was given.
        const Fields* f = live();
        if (f == nullptr) return;
        const JsonNode* n = f->find(key);
        if (n != nullptr) take(read(*n), out);
        else if (fallback) out = std::move(*fallback);
        else error_ = f->missing(key);
    }
    template <class T>
    JsonResult<T> done(T value) {
        // The value may be half filled when a read failed, so it is dropped and only the error
        // leaves. A reader must end with this call, or the failure would go unnoticed.
        if (error_) return std::unexpected(*error_);
        return value;
    }

private:
    static JsonResult<std::string> bounded(const Fields& f, std::string_view key, JsonResult<std::string> r) {
        // `find(key)` can be dereferenced here because a text over the cap must have come from a
        // present field: the default for an absent one is empty. The error is made from that node,
        // so it points at the field itself.
        if (r && r->size() > service_text_cap)
            return std::unexpected(
                f.find(key)->error(fmt::format("field `{}` longer than {} bytes", key, service_text_cap)));
        return r;
    }
    // The fields while nothing has failed.
    [[nodiscard]] const Fields* live() const { return error_ || !fields_ ? nullptr : &*fields_; }
    template <class T, class V>
    void take(JsonResult<V> r, T& out) {
        // On failure `out` keeps the value it had, and the error set here makes `live` return null
        // from now on, which is what keeps the first problem from being overwritten.
        if (!r) error_ = r.error();
        else out = std::move(*r);
    }
    std::optional<Fields> fields_;
    std::optional<JsonError> error_;
};

JsonResult<LinkService> read_link_service(const JsonNode& n) {
    Reader r(n);
    LinkService s;
    r.text("name", s.name);
    r.number("port", s.port);
    r.flag_or("https", s.https);
    r.flag_or("public", s.isPublic);
    r.text_or("url", s.url);
    return r.done(std::move(s));
}

JsonResult<std::vector<LinkService>> read_link_services(const JsonNode& n) {
    // An empty array is a valid, empty list; any other type is refused.
    if (n.type != JsonNode::Type::Array) return std::unexpected(wrong_type(n, "a sequence"));
    std::vector<LinkService> out;
    out.reserve(n.items.size());
    for (const auto& item : n.items) {
        auto s = read_link_service(item);
        // One bad entry fails the whole list, and with it the record that holds it; entries are
        // not skipped.
        if (!s) return std::unexpected(s.error());
        out.push_back(std::move(*s));
    }
    return out;
}

}  // namespace

std::string refusal_text(const Refusal& r) {
    if (const auto* u = std::get_if<Unreachable>(&r)) return u->text;
    return std::get<Refused>(r).message;
}

// A 2xx answer that could not be used gives 0 here, not none. None means that no answer came from
// the service.
std::optional<std::uint16_t> refusal_status(const Refusal& r) {
    if (const auto* f = std::get_if<Refused>(&r)) return f->status;
    return std::nullopt;
}

std::string base_url() {
    std::string origin = ZBC_SERVICE_ORIGIN;
    if (const char* v = std::getenv("BRIDGE_URL")) {
        std::string s(v);
        // `valid_utf8` replaces invalid bytes, so the text equals its result only when it was
        // valid already. Otherwise the built-in origin stays.
        if (valid_utf8(s) == s) origin = s;
    }
    while (!origin.empty() && origin.back() == '/') origin.pop_back();
    return origin;
}

std::string machine_name() {
    std::array<char, 256> buf{};
    // One byte less than the buffer is offered, so the last one stays zero and the text ends even
    // if a long name was cut without a terminator. A failed call gives an empty name.
    if (::gethostname(buf.data(), buf.size() - 1) != 0) return {};
    return valid_utf8(buf.data());
}

std::string shortened(std::string_view text) {
    if (text.size() <= service_text_cap) return std::string(text);
    // `text[end]` exists because the text is longer than the cap. With a three-byte character at
    // 1022 to 1024, `end` steps back from 1024 to 1022 and the character is left out whole. The
    // "…" is added after the cut, so the result can be slightly longer than the cap.
    std::size_t end = service_text_cap;
    // Cut before a character, never inside one.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return std::string(text.substr(0, end)) + "…";
}

std::string refusal_message(long status, const std::string& body) {
    auto doc = parse_json(body);
    if (doc && doc->type == JsonNode::Type::Object) {
        const JsonNode* e = doc->find("error");
        if (e != nullptr && e->type == JsonNode::Type::String) return shortened(e->text);
    }
    return fmt::format(fmt::runtime(refused_text), status);
}

std::string unreachable_message(std::string_view origin, std::string_view failure) {
    // libcurl writes how long it waited (" after 701 ms", " after 701 milliseconds"): left in, every pass
    // of the same failure would read as a new one.
    constexpr std::string_view after = " after ";
    // The length of the time unit that starts at `e`, or 0. The character after it must not be a
    // letter or digit, so " ms" matches in "701 ms." but not in "701 msec".
    auto unit_at = [&](std::size_t e) -> std::size_t {
        for (std::string_view unit : {std::string_view(" milliseconds"), std::string_view(" ms")}) {
            std::string_view rest = failure.substr(e);
            if (rest.starts_with(unit) && (rest.size() == unit.size() || !ascii_alnum(rest[unit.size()])))
                return unit.size();
        }
        return 0;
    };
    std::string steady;
    // `i` is the first byte not yet copied. "timed out after 701 ms with 0 bytes" copies "timed
    // out", moves `i` past " ms", and the last append adds " with 0 bytes".
    std::size_t i = 0;
    for (std::size_t at = failure.find(after); at != std::string_view::npos; at = failure.find(after, at + 1)) {
        std::size_t d = at + after.size(), e = d;
        while (e < failure.size() && failure[e] >= '0' && failure[e] <= '9') ++e;
        // Without digits or a known unit, as in " after 3 tries", nothing is cut: `i` stays, and a
        // later append copies the phrase.
        std::size_t unit = e > d ? unit_at(e) : 0;
        if (unit == 0) continue;
        steady.append(failure.substr(i, at - i));
        i = e + unit;
    }
    steady.append(failure.substr(i));
    return fmt::format(fmt::runtime(unreachable_text), origin, steady);
}

std::string unreadable_answer(const JsonError& e) {
    return fmt::format("Zelk Bridge sent an answer this app cannot read: {}", e.text());
}

Awaitable<ServiceResult<JsonNode>> post_document(std::string origin, std::string path, Json body) {
    // A call blocks a thread of the runtime's pool for up to the total limit; at shutdown the runtime
    // tells it to end (`closing`) and waits for it while the strands and timers it answers through work.
    Runtime& runtime = Runtime::of(co_await asio::this_coro::executor);
    // Lives in the coroutine's frame, so an abort that unwinds or destroys the frame sets the
    // flag.
    Abandon abandon;
    auto transfer = std::make_shared<Transfer>();
    transfer->abandoned = abandon.flag;
    transfer->closing = &runtime.closing();
    // The job owns its URL and body text and shares `transfer`, so it touches nothing in this
    // frame, which may be gone before it ends. `closing` reaches it through `transfer`, without a
    // `this_job` scope.
    auto pending = blocking(runtime.pool(), [url = origin + path, text = compact(body), transfer] {
        return perform(url, text, *transfer);
    });
    // Throws `operation_aborted` when the task was aborted first; the lines below run only with a
    // finished exchange.
    Exchange x = co_await pending.wait();
    // Tested before `answered`, since a refused redirect also leaves that false and has no failure
    // text; it would otherwise read as unreachable for an empty reason.
    if (x.elsewhere) co_return std::unexpected(Refusal{Unreachable{fmt::format(fmt::runtime(elsewhere_text), *x.elsewhere)}});
    if (!x.answered)
        co_return std::unexpected(Refusal{Unreachable{unreachable_message(origin, x.failure)}});
    auto status = static_cast<std::uint16_t>(x.status);
    if (x.status < 200 || x.status > 299) co_return std::unexpected(Refusal{Refused{status, refusal_message(x.status, x.body)}});
    auto doc = parse_json(x.body);
    // Status 0 sets an unreadable 2xx answer apart from a refusal that the service sent with its
    // own HTTP status.
    if (!doc) co_return std::unexpected(Refusal{Refused{0, unreadable_answer(doc.error())}});
    co_return std::move(*doc);
}

std::optional<std::string> tidy_code(std::string_view typed) {
    std::string kept;
    // Spaces, dashes and anything else outside ASCII letters and digits are dropped, so " tq-abcd
    // efgh-jkmn" becomes "TQABCDEFGHJKMN" and ends as "TQ-ABCD-EFGH-JKMN".
    for (char c : typed)
        if (ascii_alnum(c)) kept += ascii_upper(c);
    std::string_view symbols = kept;
    // The prefix is taken off only at the full 14 characters. Twelve symbols that happen to start
    // with "TQ" are a code typed without its prefix and must stay whole.
    if (kept.size() == code_prefix.size() + code_symbols && symbols.starts_with(code_prefix))
        symbols.remove_prefix(code_prefix.size());
    if (symbols.size() != code_symbols) return std::nullopt;
    // A typed O, I, 0 or 1 makes the code invalid; it is not swapped for a similar symbol.
    for (char c : symbols)
        if (code_alphabet.find(c) == std::string_view::npos) return std::nullopt;
    return fmt::format("{}-{}-{}-{}", code_prefix, symbols.substr(0, 4), symbols.substr(4, 4), symbols.substr(8, 4));
}

std::string new_connection_id() {
    // libsodium must be initialised before its other functions are used. The static does it once,
    // even when several threads come here together.
    static const bool ready = sodium_init() >= 0;
    (void)ready;
    std::array<unsigned char, 16> uuid{};
    randombytes_buf(uuid.data(), uuid.size());
    uuid[6] = static_cast<unsigned char>((uuid[6] & 0x0F) | 0x40);  // version 4
    uuid[8] = static_cast<unsigned char>((uuid[8] & 0x3F) | 0x80);  // RFC 4122 variant
    std::string hex;
    for (unsigned char b : uuid) hex += fmt::format("{:02x}", b);
    // Twelve digits are bytes 0 to 5, which is 48 random bits; the version and variant digits come
    // after the cut.
    return hex.substr(0, 12);
}

JsonResult<LinkSecret> read_link_secret(const JsonNode& n) {
    Reader r(n);
    LinkSecret s;
    r.text("user", s.user);
    r.text("secret", s.secret);
    return r.done(std::move(s));
}

JsonResult<Activated> read_activated(const JsonNode& n) {
    Reader r(n);
    Activated a;
    r.text("customerName", a.customerName);
    r.text("hostname", a.hostname);
    r.nested("frp", a.frp, read_link_secret);
    return r.done(std::move(a));
}

JsonResult<Visitor> read_visitor(const JsonNode& n) {
    Reader r(n);
    Visitor v;
    r.number("bindPort", v.bindPort);
    // Read without the text cap, since a tunnel configuration may well be longer than 1024 bytes.
    r.long_text("config", v.config);
    return r.done(std::move(v));
}

JsonResult<Redeemed> read_redeemed(const JsonNode& n) {
    Reader r(n);
    Redeemed d;
    r.text("customerName", d.customerName);
    r.text("pcName", d.pcName);
    r.nested("visitor", d.visitor, read_visitor);
    r.text("server", d.server);
    // An answer without `dbKind` counts as SQL Server and is not refused.
    r.nested("dbKind", d.dbKind, read_db_kind, std::optional<DbKind>(DbKind::SqlServer));
    return r.done(std::move(d));
}

Awaitable<Result<Activated>> activate(std::string code) {
    std::string origin = base_url();
    std::string machine = machine_name();
    // A mistyped code ends here, before any request is sent.
    auto tidy = tidy_code(code);
    if (!tidy) co_return fail(std::string(not_a_code));
    Json body = Json::object();
    body["code"] = *tidy;
    body["machine"] = machine;
    body["providers"] = Json::array({"frp"});
    auto answer = co_await post(std::move(origin), "/api/activate", std::move(body), read_activated);
    // Only the text of the refusal goes on to the caller; the HTTP status is dropped, unlike in
    // `fetch_link_config`, which returns the Refusal itself.
    if (!answer) co_return fail(to_error(answer.error()));
    co_return std::move(*answer);
}

Awaitable<Result<Redeemed>> redeem(std::string code, std::uint16_t port) {
    std::string origin = base_url();
    std::string machine = machine_name();
    auto tidy = tidy_code(code);
    if (!tidy) co_return fail(std::string(not_a_code));
    Json body = Json::object();
    body["bindPort"] = port;
    body["code"] = *tidy;
    body["machine"] = machine;
    auto answer = co_await post(std::move(origin), "/api/remote/activate", std::move(body), read_redeemed);
    if (!answer) co_return fail(to_error(answer.error()));
    co_return std::move(*answer);
}

JsonResult<LinkConfig> read_link_config(const JsonNode& n) {
    // `config`, `version`, `appAccess`, `dbAccess` and `remotePCs` must be present. The other
    // fields fall back to empty, false, 0, SQL Server or no services, so an answer without them
    // still reads.
    Reader r(n);
    LinkConfig c;
    r.long_text("config", c.config);
    r.text("version", c.version);
    r.text_or("customerName", c.customerName);
    r.text_or("hostname", c.hostname);
    r.flag("appAccess", c.appAccess);
    r.number_or("appPort", c.appPort);
    r.flag_or("appHttps", c.appHttps);
    r.text_or("appRoute", c.appRoute);
    r.text_or("appUrl", c.appUrl);
    r.flag("dbAccess", c.dbAccess);
    r.number_or("dbPort", c.dbPort);
    r.nested("dbKind", c.dbKind, read_db_kind, std::optional<DbKind>(DbKind::SqlServer));
    r.number("remotePCs", c.remotePCs);
    r.nested("services", c.services, read_link_services, std::optional<std::vector<LinkService>>(std::vector<LinkService>{}));
    return r.done(std::move(c));
}

void write_link_config(const LinkConfig& c, Json& out) {
    out["version"] = c.version;
    out["customerName"] = c.customerName;
    out["hostname"] = c.hostname;
    out["appAccess"] = c.appAccess;
    out["appPort"] = c.appPort;
    out["appHttps"] = c.appHttps;
    out["appRoute"] = c.appRoute;
    out["appUrl"] = c.appUrl;
    out["dbAccess"] = c.dbAccess;
    out["dbPort"] = c.dbPort;
    out["dbKind"] = db_kind_text(c.dbKind);
    out["remotePCs"] = c.remotePCs;
    // Created before the loop, so `services` is written as an empty array when there are none.
    Json services = Json::array();
    for (const auto& s : c.services) {
        Json j = Json::object();
        j["name"] = s.name;
        j["port"] = s.port;
        j["https"] = s.https;
        j["public"] = s.isPublic;
        j["url"] = s.url;
        services.push_back(std::move(j));
    }
    out["services"] = std::move(services);
}

Awaitable<ServiceResult<LinkConfig>> fetch_link_config(std::string origin, std::string user, std::string secret) {
    Json body = Json::object();
    body["secret"] = std::move(secret);
    body["sync"] = false;
    body["user"] = std::move(user);
    auto answer = co_await post(std::move(origin), "/api/link/config", std::move(body), read_link_config);
    // The reader accepts a `config` that is present but empty, so that case is caught here; an
    // absent one has already failed as an unreadable answer.
    if (answer && answer->config.empty()) co_return std::unexpected(Refusal{Refused{0, std::string(empty_config_text)}});
    co_return answer;
}

}  // namespace zbc
