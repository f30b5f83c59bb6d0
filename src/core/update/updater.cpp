/*
 * Looks for a newer version, downloads and verifies it, installs it and restarts into it. One
 * check goes from check_and_install to run, which reads the feed and compares versions, and on to
 * install_update, which downloads, stops the tunnels, swaps the bundle and ends in restart.
 * Progress is published through Updates; the rest is in Shared, held by the copies of SelfUpdate,
 * their coroutines and their pool jobs. A round registered in Shared keeps installs to one at a
 * time, and checks that meet it take its outcome. A restart that works never returns, so the code
 * after it deals with failure.
 */
#include "core/update/updater.hpp"

// GCC 12 mistakes Asio's coroutine frame allocator for a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <iostream>
#include <signal.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/surface/commands.hpp"
#include "core/connections/core.hpp"
#include "core/base/door.hpp"
#include "core/base/identity.hpp"
#include "core/http/http.hpp"
#include "core/update/install.hpp"

#ifndef ZBC_UPDATE_FEED
// update_settings copies these build settings; the door can replace the feed and the key, but not
// the Windows mode.
#define ZBC_UPDATE_FEED ""
#endif
#ifndef ZBC_UPDATE_KEY
#define ZBC_UPDATE_KEY ""
#endif
#ifndef ZBC_WINDOWS_INSTALL_MODE
#define ZBC_WINDOWS_INSTALL_MODE "passive"
#endif

namespace zbc {

namespace fs = std::filesystem;

// ---- UpdateState and Updates ----

Json update_state_to_json(const UpdateState& s) {
    Json j = Json::object();
    j["version"] = s.version;
    j["checking"] = s.checking;
    // Absent values are written as null, not left out, so readers find the same keys each time.
    j["installing"] = s.installing ? Json(*s.installing) : Json(nullptr);
    j["message"] = s.message ? Json(*s.message) : Json(nullptr);
    j["checkedAt"] = s.checked_at ? Json(format_time(*s.checked_at)) : Json(nullptr);
    j["updates"] = std::string(update_source_text(s.source));
    return j;
}

std::string_view update_source_text(UpdateSource s) {
    switch (s) {
        case UpdateSource::Self: return "self";
        case UpdateSource::Build: return "build";
        case UpdateSource::Package: return "package";
    }
    // Reached only by a value that no case above names.
    return "self";
}

// The bundle test comes first, so a valid bundle is Self wherever it lies. Otherwise /usr/bin/prog
// has the prefix /usr and is Package if the desktop entry is in /usr/share/applications;
// /usr/local/bin/prog is Build even with an entry.
UpdateSource update_source_of(const fs::path& executable) {
    if (install::locate(executable)) return UpdateSource::Self;
    // The package puts the desktop entry in share/applications beside bin; a build tree has none, and
    // what sits in /usr/local was installed by hand.
    const fs::path prefix = executable.parent_path().parent_path();
    std::error_code ec;
    // With the error code, a folder that cannot be read counts as having no entry instead of
    // throwing.
    const bool entry = fs::exists(prefix / "share" / "applications" / (std::string(identity::app_id) + ".desktop"), ec);
    if (entry && !executable.lexically_normal().string().starts_with("/usr/local/")) return UpdateSource::Package;
    return UpdateSource::Build;
}

// Gives a copy made under the lock, so the caller can read it while others change the state.
UpdateState Updates::get() const {
    std::lock_guard lock(m_);
    return state_;
}

// `change` runs with the lock held and must not call get or set on the same object. notify_ runs
// after the lock is released, so it may read the state.
void Updates::set(const std::function<void(UpdateState&)>& change) {
    {
        std::lock_guard lock(m_);
        change(state_);
    }
    if (notify_) notify_();
}

// ---- Versions ----

namespace {

// Empty text is not a number. The range test keeps to ASCII digits whatever the locale is.
bool all_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Refusing empty text also refuses doubled dots: "a..b" splits into "a", "" and "b".
bool identifier_chars(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    });
}

// Accepts "0" and "10", refuses "01". compare_numbers relies on this, since it takes length for
// size.
bool numeric_without_leading_zero(std::string_view s) { return all_digits(s) && (s.size() == 1 || s[0] != '0'); }

// Empty pieces are kept: "1..2" gives "1", "" and "2", and empty text gives one empty piece, so
// callers can refuse them. The views point into `s`, which must outlive them.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (true) {
        std::size_t at = s.find(sep, start);
        out.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos) return out;
        start = at + 1;
    }
}

// Numbers of any length without leading zeros: the longer one is larger.
int compare_numbers(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    // With equal lengths the order of the text is the order of the numbers, "19" before "21".
    // Nothing is converted, so no length overflows.
    int c = a.compare(b);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace

// Cuts from the right: first the build metadata, then the pre-release, leaving the three numbers.
// Metadata may hold dashes, so in "1.2.3+a-b" the plus must be cut first or "b" would pass for a
// pre-release. It is checked and then dropped, so versions that differ only there compare as
// equal.
std::optional<Version> parse_version(std::string_view text) {
    if (auto plus = text.find('+'); plus != std::string_view::npos) {
        for (auto id : split(text.substr(plus + 1), '.'))
            if (!identifier_chars(id)) return std::nullopt;
        text = text.substr(0, plus);
    }
    std::string_view pre;
    // Kept apart from `pre` so that "1.0.0-" is refused: its pre-release is one empty identifier,
    // not an absent one.
    bool has_pre = false;
    // The first dash starts the pre-release and later ones belong to it: "1.0.0-a-b" has the
    // identifier "a-b".
    if (auto dash = text.find('-'); dash != std::string_view::npos) {
        pre = text.substr(dash + 1);
        has_pre = true;
        text = text.substr(0, dash);
    }
    auto core = split(text, '.');
    if (core.size() != 3) return std::nullopt;
    for (auto n : core)
        if (!numeric_without_leading_zero(n)) return std::nullopt;
    Version v{std::string(core[0]), std::string(core[1]), std::string(core[2]), {}};
    if (has_pre) {
        for (auto id : split(pre, '.')) {
            if (!identifier_chars(id)) return std::nullopt;
            // "rc.01" is refused, while "rc.0a" passes because it is not a number.
            if (all_digits(id) && !numeric_without_leading_zero(id)) return std::nullopt;
            v.pre.emplace_back(id);
        }
    }
    return v;
}

// Negative, zero or positive as `a` is older than, equal to or newer than `b`. The three numbers
// decide first, so 1.0.0-rc.2 comes before 1.0.0-rc.10, that before 1.0.0, and that before
// 1.0.1-rc.1.
int compare_versions(const Version& a, const Version& b) {
    for (auto [x, y] : {std::pair{&a.major, &b.major}, std::pair{&a.minor, &b.minor}, std::pair{&a.patch, &b.patch}})
        if (int c = compare_numbers(*x, *y); c != 0) return c;
    // A pre-release ranks below its release.
    if (a.pre.empty() || b.pre.empty()) return a.pre.empty() == b.pre.empty() ? 0 : (a.pre.empty() ? 1 : -1);
    // The first identifiers that differ decide. For "rc.2" and "rc.10", "rc" is equal, then 2 is
    // below 10 as a number, where text order would say the opposite.
    for (std::size_t i = 0; i < std::min(a.pre.size(), b.pre.size()); ++i) {
        const std::string& x = a.pre[i];
        const std::string& y = b.pre[i];
        bool xn = all_digits(x), yn = all_digits(y);
        int c;
        if (xn && yn) c = compare_numbers(x, y);
        else if (xn != yn) c = xn ? -1 : 1;  // numeric identifiers rank below alphanumeric ones
        else c = x < y ? -1 : (x > y ? 1 : 0);
        if (c != 0) return c;
    }
    // All shared identifiers are equal, so the longer list is newer: "alpha" comes before
    // "alpha.1".
    if (a.pre.size() == b.pre.size()) return 0;
    return a.pre.size() < b.pre.size() ? -1 : 1;
}

// ---- The feed ----

Result<Feed> parse_feed(std::string_view text) {
    auto bad = [](const JsonError& e) { return fail(fmt::format("the update feed is not valid: {}.", e.text())); };
    // Tested before parsing, so the parser gets no more than feed_limit bytes, whoever the caller
    // is. A feed of exactly the limit passes.
    if (text.size() > feed_limit) return fail("the update feed is larger than 1 MiB.");
    auto doc = parse_json(text);
    if (!doc) return bad(doc.error());
    auto fields = Fields::of(*doc);
    if (!fields) return bad(fields.error());
    Feed feed;
    auto version = fields->string("version");
    if (!version) return bad(version.error());
    if (!parse_version(*version)) return fail("the update feed's version is not a semantic version.");
    // The text is kept, not the parsed form, because the marker and the output of --version are
    // later compared with it character by character.
    feed.version = *version;
    auto notes = fields->optional_string("notes");
    if (!notes) return bad(notes.error());
    feed.notes = *notes;
    auto packages = fields->required("packages");
    if (!packages) return bad(packages.error());
    auto pf = Fields::of(**packages);
    if (!pf) return bad(pf.error());
    // Packages for other platforms are checked too, so one malformed entry makes the whole feed
    // invalid.
    for (const auto& [platform, node] : (*packages)->members) {
        auto p = Fields::of(node);
        if (!p) return bad(p.error());
        Package pkg;
        auto url = p->string("url");
        if (!url) return bad(url.error());
        if (!url->starts_with("https://"))
            return fail(fmt::format("the update feed's package for {} is not on an HTTPS address.", platform));
        pkg.url = *url;
        auto size = p->integer<std::int64_t>("size");
        if (!size) return bad(size.error());
        // The sign is tested before the cast, which would turn a negative size into a huge one.
        // The download must later match this size exactly.
        if (*size <= 0 || static_cast<std::uint64_t>(*size) > package_ceiling)
            return fail(fmt::format("the update feed's package for {} has an impossible size.", platform));
        pkg.size = static_cast<std::uint64_t>(*size);
        auto sig = p->string("signature");
        if (!sig) return bad(sig.error());
        // Stays encoded here; only the signature of the package that is downloaded gets decoded
        // and parsed.
        pkg.signature = *sig;
        feed.packages.emplace(platform, std::move(pkg));
    }
    return feed;
}

// ---- Signatures ----

namespace {

// The static runs sodium_init once, also when several threads arrive together. It returns 1 when
// the library was already started, so only a negative value is a failure.
bool sodium_ready() {
    static const bool ok = sodium_init() >= 0;
    return ok;
}

std::string key_id_text(const std::array<unsigned char, 8>& id) {
    // Counts down from the last byte: the bytes 01 02 03 04 05 06 07 08 print as
    // "0807060504030201".
    std::string out;
    // minisign prints the id as a little-endian number.
    for (std::size_t i = id.size(); i-- > 0;) out += fmt::format("{:02X}", id[i]);
    return out;
}

// The lines of a small text file, without their line ends.
std::vector<std::string_view> text_lines(std::string_view text) {
    // Blank lines at the end are dropped, so a final line break does not change the count the
    // parsers test; blank lines elsewhere still count. The views point into `text`.
    std::vector<std::string_view> lines;
    for (auto l : split(text, '\n')) {
        if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
        lines.push_back(l);
    }
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines;
}

}  // namespace

// Takes standard Base64 with its padding. No characters are skipped, so a space or a line break
// inside makes it fail.
std::optional<std::string> base64_decode(std::string_view text) {
    if (!sodium_ready()) return std::nullopt;
    // Four characters give three bytes, and the extra three cover the rounding: 10 characters
    // reserve 2 * 3 + 3 = 9 bytes and decode to at most 7.
    std::string out(text.size() / 4 * 3 + 3, '\0');
    std::size_t len = 0;
    const char* end = nullptr;
    // When `end` is passed, libsodium can stop at a foreign character and still report success, so
    // the call counts only if `end` is the end of the text.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                          &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size())
        return std::nullopt;
    out.resize(len);
    return out;
}

// Decodes twice: the setting is the Base64 of the whole key file, and the second line of that file
// is Base64 again. Every failure gives the same text, since the cause is always the build's
// setting.
Result<PublicKey> parse_public_key(std::string_view setting) {
    const std::string why = "the signature key is not the Base64 of a minisign public key file.";
    auto file = base64_decode(setting);
    if (!file) return fail(why);
    auto lines = text_lines(*file);
    if (lines.size() != 2 || !lines[0].starts_with("untrusted comment: ")) return fail(why);
    auto raw = base64_decode(lines[1]);
    // 42 bytes are the two letters of the algorithm, 8 of the key id and 32 of the key, hence the
    // offsets 2 and 10 below.
    if (!raw || raw->size() != 42 || raw->compare(0, 2, "Ed") != 0) return fail(why);
    PublicKey k;
    std::memcpy(k.id.data(), raw->data() + 2, k.id.size());
    std::memcpy(k.key.data(), raw->data() + 10, k.key.size());
    return k;
}

// Expects the text of a minisign file, already freed of the Base64 it has in the feed. Its lines
// are a comment, the signature, the trusted comment and the global signature.
Result<Signature> parse_signature(std::string_view text) {
    const std::string why = "the signature is not a minisign signature.";
    auto lines = text_lines(text);
    if (lines.size() != 4 || !lines[0].starts_with("untrusted comment: ") ||
        !lines[2].starts_with("trusted comment: "))
        return fail(why);
    auto raw = base64_decode(lines[1]);
    auto global = base64_decode(lines[3]);
    // 74 bytes are the two letters, 8 of the key id and 64 of the signature; the global signature
    // is 64 bytes with nothing before it.
    if (!raw || raw->size() != 74 || !global || global->size() != 64) return fail(why);
    Signature s;
    if (raw->compare(0, 2, "ED") == 0) s.prehashed = true;
    else if (raw->compare(0, 2, "Ed") == 0) s.prehashed = false;
    else return fail("the signature uses an algorithm that is not supported.");
    std::memcpy(s.id.data(), raw->data() + 2, s.id.size());
    std::memcpy(s.sig.data(), raw->data() + 10, s.sig.size());
    // Kept without its prefix and otherwise unchanged, because the global signature covers exactly
    // this text.
    s.trusted_comment = std::string(lines[2].substr(std::strlen("trusted comment: ")));
    std::memcpy(s.global.data(), global->data(), s.global.size());
    return s;
}

namespace {

// The file's BLAKE2b-512 ("ED"), or the file itself ("Ed").
Result<std::string> signed_message(const Signature& sig, const fs::path& file) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return fail("the downloaded package cannot be read.", os_error_text(errno));
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
    std::string whole;
    // The file is read in pieces of 64 KiB. For "ED" only the hash state is kept between them;
    // "Ed" signs the content itself, so the whole file ends up in memory.
    std::vector<unsigned char> buf(1 << 16);
    while (true) {
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return fail("the downloaded package cannot be read.", os_error_text(errno));
        }
        if (n == 0) break;
        if (sig.prehashed) crypto_generichash_update(&state, buf.data(), static_cast<std::size_t>(n));
        else whole.append(reinterpret_cast<const char*>(buf.data()), static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (!sig.prehashed) return whole;
    std::string digest(crypto_generichash_BYTES_MAX, '\0');
    crypto_generichash_final(&state, reinterpret_cast<unsigned char*>(digest.data()), digest.size());
    return digest;
}

}  // namespace

// Two signatures must hold: the first covers the file, the second covers the first together with
// the trusted comment.
Result<void> verify_file(const PublicKey& key, const Signature& sig, const fs::path& file) {
    if (!sodium_ready()) return fail("the signature cannot be checked: libsodium did not start.");
    // Only gives a clearer message before the file is read; the id proves nothing, the checks
    // below decide.
    if (sig.id != key.id)
        return fail(fmt::format("the package is signed with another key ({}, not {}).", key_id_text(sig.id),
                                key_id_text(key.id)));
    auto message = signed_message(sig, file);
    if (!message) return std::unexpected(message.error());
    if (crypto_sign_verify_detached(sig.sig.data(), reinterpret_cast<const unsigned char*>(message->data()),
                                    message->size(), key.key.data()) != 0)
        return fail("the package does not match its signature.");
    // The signed bytes are the 64 of the first signature followed by the comment, 84 in all for a
    // comment of 20. This ties the comment to this signature, so one from another release does not
    // pass.
    std::string global(reinterpret_cast<const char*>(sig.sig.data()), sig.sig.size());
    global += sig.trusted_comment;
    if (crypto_sign_verify_detached(sig.global.data(), reinterpret_cast<const unsigned char*>(global.data()),
                                    global.size(), key.key.data()) != 0)
        return fail("the signature's trusted comment does not match its signature.");
    return {};
}

// ---- Downloads ----

namespace {

constexpr long max_redirects = 3;
constexpr long low_speed_bytes = 1024;

// Takes one body, either as text or into an open file: transfer looks at `text` first and streams
// to `fd` when it is null. The errno is kept because the message is made only after the transfer
// has ended.
struct Sink {
    std::string* text = nullptr;
    int fd = -1;
    std::uint64_t limit = 0;
    std::uint64_t got = 0;
    int write_errno = 0;
};

// Appends to the file; false (the errno kept) when it cannot.
bool write_piece(Sink& sink, std::string_view piece) {
    // write may take only part of a piece, so the loop goes on from where the last call stopped.
    std::size_t done = 0;
    while (done < piece.size()) {
        ssize_t n = ::write(sink.fd, piece.data() + done, piece.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            sink.write_errno = errno;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    // Added once the whole piece is written, so after a transfer that worked `got` is the number
    // of bytes in the file.
    sink.got += piece.size();
    return true;
}

// One transfer into `sink`; `what` names the body in errors ("the update feed", "the package").
Result<void> transfer(const std::string& url, Sink& sink, const FetchOptions& options, std::string_view what) {
    // Covers the first address; the request settings below hold redirects to HTTPS as well.
    if (!url.starts_with("https://")) return fail(fmt::format("{} is not on an HTTPS address.", what));
    http::Request r;
    r.url = url;
    r.schemes = http::Schemes::HttpsOnly;
    r.redirects = http::Redirects::up_to(max_redirects, http::Schemes::HttpsOnly);
    r.tls.ca_file = options.ca_file;
    r.fail_on_http_error = true;
    r.connect_limit = timings().updateConnect;
    r.total = options.total;
    r.low_speed = http::Request::LowSpeed{low_speed_bytes, timings().updateLowSpeedWindow};
    // For the package the limit is its declared size, so a longer body fails as TooLarge, while a
    // shorter one is left for fetch_file to notice.
    r.body_cap = sink.limit;
    r.cap_declared_length = true;
    r.user_agent = fmt::format("{}/{}", identity::package, identity::version);
    if (sink.text == nullptr) r.stream = [&sink](std::string_view piece) { return write_piece(sink, piece); };
    // Reads the flag that SelfUpdate::stop sets, which is why an aborted transfer is reported as
    // the program closing.
    if (const std::atomic<bool>* stop = options.stop) r.stop = [stop] { return stop->load(); };
    http::Outcome o = http::perform(r);
    if (!o.failure) {
        if (sink.text != nullptr) {
            sink.got = o.body.size();
            *sink.text = std::move(o.body);
        }
        return {};
    }
    if (o.failure->kind == http::Kind::Start) return fail("the HTTP client could not start.");
    const std::string& detail = o.failure->text;
    switch (o.failure->kind) {
        // This kind follows from write_piece returning false, so write_errno has been set by then.
        case http::Kind::WriteRefused:
            return fail(fmt::format("{} could not be written to disk ({}).", what, os_error_text(sink.write_errno)));
        case http::Kind::TooLarge: return fail(fmt::format("{} is larger than {} bytes.", what, sink.limit));
        case http::Kind::HttpStatus: return fail(fmt::format("the update server answered with HTTP status {}.", o.status));
        case http::Kind::Protocol: return fail(fmt::format("{} is not on an HTTPS address ({}).", what, detail));
        case http::Kind::TooManyRedirects: return fail("the update server redirected too many times.");
        case http::Kind::Resolve:
        case http::Kind::Connect: return fail(fmt::format("the update server could not be reached ({}).", detail));
        case http::Kind::Untrusted:
            return fail(fmt::format("the update server's certificate is not trusted ({}).", detail));
        case http::Kind::Timeout:
            return fail(fmt::format("{} stalled or took too long ({}).", what, detail));
        case http::Kind::Aborted: return fail("the program is closing.");
        default: return fail(fmt::format("{} could not be fetched ({}).", what, detail));
    }
}

}  // namespace

Result<std::string> fetch_text(const std::string& url, std::size_t limit, const FetchOptions& options) {
    std::string body;
    Sink sink;
    sink.text = &body;
    sink.limit = limit;
    if (auto r = transfer(url, sink, options, "the update feed"); !r) return std::unexpected(r.error());
    return body;
}

// Leaves either the complete file, flushed to disk, or no file. It does not look at the signature;
// that is for verify_file.
Result<void> fetch_file(const std::string& url, std::uint64_t size, const fs::path& file, const FetchOptions& options) {
    ::unlink(file.c_str());
    // The old name was just removed, and O_EXCL refuses one that has come back, so the data goes
    // into a new file that only this user can read.
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return fail("the package cannot be saved.", fmt::format("create {}: {}", file.string(), os_error_text(errno)));
    Sink sink;
    sink.fd = fd;
    sink.limit = size;
    auto r = transfer(url, sink, options, "the package");
    // With a declared size of 1000 bytes, a transfer that ends normally after 900 is still a
    // failure.
    if (r && sink.got != size)
        r = fail(fmt::format("the package is smaller than its declared size ({} of {} bytes).", sink.got, size));
    // Flushed only after a complete download. A failed flush turns the result into an error, so
    // the file is removed below.
    if (r && ::fsync(fd) != 0) r = fail("the package could not be written to disk.", os_error_text(errno));
    ::close(fd);
    if (!r) ::unlink(file.c_str());
    return r;
}

// ---- Settings ----

namespace {

std::mutex& launch_lock() {
    static std::mutex m;
    return m;
}
std::vector<std::string>& launch_arguments() {
    static std::vector<std::string> args;
    return args;
}

}  // namespace

// Has to be called before update_settings, which copies the arguments; settings made earlier would
// restart the program without them.
void set_launch_arguments(std::vector<std::string> args) {
    std::lock_guard lock(launch_lock());
    launch_arguments() = std::move(args);
}

// A snapshot: the build's values first, then what the door replaces. Later changes to the
// arguments do not reach settings already handed out.
UpdateSettings update_settings() {
    UpdateSettings s;
    s.feed_url = ZBC_UPDATE_FEED;
    s.public_key = ZBC_UPDATE_KEY;
    s.windows_install_mode = ZBC_WINDOWS_INSTALL_MODE;
    // Only test builds have a door to open.
    if (const auto& feed = door().update_feed) s.feed_url = *feed;
    if (const auto& key = door().update_key) s.public_key = *key;
    s.ca_file = door().ca_file;
    // Recorded before any swap. Linux follows the running file when its folder moves, so after the
    // exchange the same question would be answered with a path in the work folder.
    s.executable = install::running_executable();
    {
        std::lock_guard lock(launch_lock());
        s.arguments = launch_arguments();
    }
    return s;
}

// ---- The facility and the loop ----

Tunnels core_tunnels(const Core& core) {
    // Both functions hold their own copy of the core. The first is a coroutine that reads its copy
    // from the function object, so the Tunnels must outlive the call; Shared keeps them. A failed
    // start is only printed, as it does not change the outcome of the update.
    return Tunnels{[core]() -> Awaitable<void> { co_await core.stop_all(); },
                   [core] {
                       if (auto r = core.start_all(); !r)
                           std::cerr << "start connections: " << r.error().message << std::endl;
                   }};
}

namespace {

// The step names of an install, for the fault points of test builds.
void reach(std::string_view step) {
    // Does nothing unless a fault is set. SIGKILL cannot be handled, so no destructor or exit
    // handler runs and the disk stays as that step left it.
    const auto& fault = door().fault;
    if (!fault) return;
    const JsonNode* kill_at = fault->find("updateKill");
    if (kill_at != nullptr && kill_at->type == JsonNode::Type::String && kill_at->text == step) ::raise(SIGKILL);
}

// A test build may make the exec of a restart fail, to show what follows a failed exec.
bool failing_exec() {
    const auto& fault = door().fault;
    const JsonNode* fails = fault ? fault->find("updateExecFails") : nullptr;
    return fails != nullptr && fails->type == JsonNode::Type::Bool && fails->boolean;
}

Outcome failure(std::string text) { return Outcome{true, std::move(text)}; }

}  // namespace

// One install and the checks waiting for its outcome.
struct InstallRound {
    // Guards `outcome`, which the destructor of EndRound writes while waiting checks may be about
    // to read it.
    std::mutex m;
    std::optional<Outcome> outcome;
    Signal ended;  // fired once the outcome is set
};

// Ends an install round with its outcome when the last holder lets go, and wakes the waiting checks.
struct SelfUpdate::EndRound {
    // The outcome starts as the failure "the program is closing", so a round dropped before its
    // end still gives the waiting checks an answer.
    EndRound(std::shared_ptr<Shared> shared, std::shared_ptr<InstallRound> r, std::string closing)
        : s(std::move(shared)), round(std::move(r)), outcome{true, std::move(closing)} {}
    // A copy would end the round a second time, so holders share one object through a shared_ptr.
    EndRound(const EndRound&) = delete;
    EndRound& operator=(const EndRound&) = delete;
    ~EndRound();
    std::shared_ptr<Shared> s;
    std::shared_ptr<InstallRound> round;
    Outcome outcome;
};

struct SelfUpdate::Shared {
    Shared(Runtime& r, std::shared_ptr<Updates> u, UpdateSettings s, std::optional<Tunnels> t)
        : runtime(r), updates(std::move(u)), settings(std::move(s)), tunnels(t ? std::move(*t) : Tunnels{}) {}
    // Only a reference: the runtime must outlive all holders of this state.
    Runtime& runtime;
    std::shared_ptr<Updates> updates;
    const UpdateSettings settings;
    const Tunnels tunnels;  // empty functions when there is no connection manager
    // The install under way, if any. A check that finds one does not start another: it waits for
    // that one and takes its outcome, so the tunnels are stopped once and one package is downloaded.
    std::mutex install_m;
    std::shared_ptr<InstallRound> install_round;
    // Atomic because stop sets it while pool threads read it during a transfer.
    std::atomic<bool> stopping{false};
    mutable std::mutex hooks_lock;
    std::vector<RestartHook> hooks;

    struct Ready {
        PublicKey key;
        install::Bundle bundle;
    };
    // "Obtain the updater": the recorded settings must be usable and this copy a bundle.
    // The whole outcome text when it fails.
    [[nodiscard]] Result<Ready> obtain() const {
        // The first test that fails supplies the text, so a missing feed is named before a bad
        // key, and a bad key before a copy that is no bundle.
        if (settings.feed_url.empty()) return fail("Updates are not available: no update feed is set in this build.");
        auto key = parse_public_key(settings.public_key);
        if (!key) return fail("Updates are not available: " + key.error().message);
        auto bundle = install::locate(settings.executable);
        // A build or a package is no bundle, and that is no fault: say where its updates come from.
        if (!bundle)
            return fail(std::string(update_source_of(settings.executable) == UpdateSource::Package ? from_a_package : from_a_build));
        return Ready{*key, *bundle};
    }
    // Hands out a pointer to `stopping`, so whoever uses the options must hold the Shared
    // meanwhile; the pool jobs capture it for this.
    [[nodiscard]] FetchOptions fetch_options(Millis total) const { return FetchOptions{settings.ca_file, total, &stopping}; }
};

// The order matters. The round leaves Shared first, so a check arriving now starts its own instead
// of joining a finished one. The outcome is set before the signal, because the woken checks read
// it at once. The two locks are never held together.
SelfUpdate::EndRound::~EndRound() {
    {
        std::lock_guard lock(s->install_m);
        s->install_round.reset();
    }
    {
        std::lock_guard lock(round->m);
        round->outcome = outcome;
    }
    round->ended.fire();
}

// Removing the leftovers also deletes the previous bundle that was kept for undo, which is no
// longer needed once the new version runs. If this copy is no bundle, nothing is touched.
SelfUpdate::SelfUpdate(Runtime& runtime, std::shared_ptr<Updates> updates, UpdateSettings settings,
                       std::optional<Tunnels> tunnels)
    : shared_(std::make_shared<Shared>(runtime, std::move(updates), std::move(settings), std::move(tunnels))) {
    // What an earlier update left beside the bundle; the re-executed program lands here too.
    if (auto bundle = install::locate(shared_->settings.executable)) install::remove_leftovers(*bundle);
}

const std::shared_ptr<Updates>& SelfUpdate::updates() const { return shared_->updates; }

// Only sets the flag. Transfers end on it, restart does not exec, and the tunnels are not started
// again.
void SelfUpdate::stop() const { shared_->stopping = true; }

// Hooks run in the order they were added, after the swap and before the exec.
void SelfUpdate::on_restart(RestartHook hook) const {
    std::lock_guard lock(shared_->hooks_lock);
    shared_->hooks.push_back(std::move(hook));
}

Awaitable<Outcome> SelfUpdate::check_and_install() const {
    // The local share keeps the state alive while the coroutine is suspended.
    auto s = shared_;
    s->updates->set([](UpdateState& st) {
        st.checking = true;
        st.message.reset();
    });
    Outcome outcome = co_await run();
    // Runs for failures too, so checked_at is the time of the last finished check, not of the last
    // one that went well.
    s->updates->set([&](UpdateState& st) {
        st.checking = false;
        st.installing.reset();
        st.checked_at = now_utc();
        st.message = outcome.text;
    });
    co_return outcome;
}

// Each failure returns the full sentence for the user, with its own beginning for settings, feed
// and install. Tunnels are not touched before install_update, so an unusable feed does not disturb
// them.
Awaitable<Outcome> SelfUpdate::run() const {
    auto s = shared_;
    auto& pool = s->runtime.pool();
    // 1. Obtain the updater.
    auto ready = s->obtain();
    if (!ready) co_return failure(ready.error().message);

    // 2. Check.
    auto fetch = blocking(pool, [s] {
        // The job captures `s` because it may still run after this coroutine is gone.
        return fetch_text(s->settings.feed_url, feed_limit, s->fetch_options(timings().updateFeedTotal));
    });
    auto text = co_await fetch.wait();
    if (!text) co_return failure("Could not check for updates: " + text.error().message);
    auto feed = parse_feed(*text);
    if (!feed) co_return failure("Could not check for updates: " + feed.error().message);
    auto theirs = parse_version(feed->version);
    auto ours = parse_version(s->updates->get().version);
    if (!ours) co_return failure("Updates are not available: this program's version is not a semantic version.");
    // parse_feed has already refused such a version; the test keeps the use of `theirs` below
    // valid by itself.
    if (!theirs) co_return failure("Could not check for updates: the update feed's version is not a semantic version.");
    // An equal or older feed version counts as up to date, so the program is never moved to a
    // lower version.
    if (compare_versions(*theirs, *ours) <= 0) co_return Outcome{false, std::string(up_to_date)};
    auto pkg = feed->packages.find(std::string(install::platform()));
    if (pkg == feed->packages.end())
        co_return failure(fmt::format("Could not check for updates: the update feed has no package for {}.",
                                      install::platform()));
    std::string version = feed->version;
    Package package = pkg->second;

    // 3. A newer version exists.
    s->updates->set([version](UpdateState& st) { st.installing = version; });
    const std::string closing = fmt::format("Could not install version {}: the program is closing.", version);
    std::shared_ptr<InstallRound> running;
    auto round = std::make_shared<InstallRound>();
    {
        // Looking and registering happen under one lock, so of two checks arriving together
        // exactly one becomes the installer.
        std::lock_guard lock(s->install_m);
        if (s->install_round) running = s->install_round;
        else s->install_round = round;
    }
    if (running) {
        std::optional<Outcome> done;
        // A round may have ended since the lock was released, so that is tested before waiting. If
        // the wait gives false, `done` stays empty and the closing text is returned.
        bool ended = running->ended.fired();
        if (!ended) ended = co_await running->ended.wait();
        if (ended) {
            std::lock_guard lock(running->m);
            done = running->outcome;
        }
        co_return done.value_or(failure(closing));
    }
    // The round ends when this frame and every blocking job of the install have let go of it, also
    // when the exit handler aborts the task mid-download; until then no other install starts.
    auto end = std::make_shared<EndRound>(s, round, closing);
    Outcome outcome = co_await install_update(s, ready->key, ready->bundle, version, package, end);
    // Replaces the closing text before this frame lets go of `end`, so the waiting checks get the
    // real outcome.
    end->outcome = outcome;
    co_return outcome;
}

// Steps 4 to 7 of a check, one install at a time.
Awaitable<Outcome> SelfUpdate::install_update(std::shared_ptr<Shared> s, PublicKey key, install::Bundle bundle,
                                              std::string version, Package package,
                                              std::shared_ptr<EndRound> hold) {
    // Everything arrives by value, so neither this coroutine nor its jobs point into the frame of
    // the caller.
    auto& pool = s->runtime.pool();
    // 4. Download it, and check its signature before anything else reads it.
    auto download = blocking(pool, [s, bundle, key, package, hold]() -> Result<fs::path> {
        // The signature is parsed before the work folder is made, so a malformed one costs no
        // download. `hold` is not used in the job; capturing it keeps the round open while the job
        // runs, even if the coroutine has been dropped.
        auto minisig = base64_decode(package.signature);
        if (!minisig) return fail("the signature is not valid Base64.");
        auto sig = parse_signature(*minisig);
        if (!sig) return std::unexpected(sig.error());
        if (auto r = install::prepare(bundle); !r) return std::unexpected(r.error());
        fs::path file = bundle.work / "package.tar.gz";
        auto r = fetch_file(package.url, package.size, file, s->fetch_options(timings().updatePackageTotal));
        // Checks the saved file itself, at the path that is unpacked later.
        if (r) r = verify_file(key, *sig, file);
        if (!r) {
            install::remove_leftovers(bundle);
            return std::unexpected(r.error());
        }
        return file;
    });
    Result<fs::path> downloaded = co_await download.wait();
    // No tunnel has been stopped yet, so a failed download leaves the connections as they were.
    if (!downloaded)
        co_return failure(fmt::format("Could not download version {}: {}", version, downloaded.error().message));
    reach("downloaded");

    // 5. Stop every tunnel.
    if (s->tunnels.stop_all) co_await s->tunnels.stop_all();
    reach("stopped");

    // 6. Install, then restart.
    auto unpack_and_swap = blocking(pool, [bundle, file = *downloaded, version, hold] {
        return install::install(bundle, file, version, reach);
    });
    Result<void> installed = co_await unpack_and_swap.wait();
    if (installed) {
        // The exit handler's work before the exec: nothing started during the install may outlive it.
        if (s->tunnels.stop_all) co_await s->tunnels.stop_all();
        // Returns only when the new version did not start, so `installed` becomes an error here,
        // and both paths reach the lines below with one.
        installed = restart(*s, bundle);
    }
    // Comes after restart because restart calls undo, and undo needs the previous bundle that lies
    // in this folder.
    install::remove_leftovers(bundle);

    // 7. The install failed: the tunnels come back, unless the program is on its way out.
    if (s->tunnels.start_all && !s->stopping) s->tunnels.start_all();
    co_return failure(fmt::format("Could not install version {}: {}", version, installed.error().message));
}

// Called with the new bundle already in place. Each way of failing below therefore goes through
// undo before the error is returned.
Result<void> SelfUpdate::restart(Shared& s, const install::Bundle& bundle) {
    std::vector<RestartHook> hooks;
    {
        std::lock_guard lock(s.hooks_lock);
        // The hooks are copied so that they run without the lock, and one that calls on_restart
        // does not block.
        hooks = s.hooks;
    }
    // A copy, because the settings are const and shared; what a hook may do to the arguments does
    // not carry over to a later attempt.
    std::vector<std::string> arguments = s.settings.arguments;
    for (auto& h : hooks) h(arguments);
    reach("restarting");
    // Tested after the hooks have run, so a stop that arrives during them still prevents the exec.
    Error e = s.stopping    ? Error{"the program is closing.", {}}
              : failing_exec() ? Error{"the new version could not be started (a test fault).", {}}
                               : install::restart(bundle, arguments);
    // The new version could not start: put back the one that runs.
    if (auto r = install::undo(bundle); !r) e.cause += "; " + r.error().message;
    return fail(std::move(e));
}

Task SelfUpdate::spawn() const {
    // The copy shares the same Shared, so the loop does not depend on the object spawn was called
    // on.
    SelfUpdate self = *this;
    return shared_->runtime.spawn([self]() -> Awaitable<void> {
        co_await sleep_for(timings().updateFirst);
        while (true) {
            Outcome o = co_await self.check_and_install();
            if (o.failed) std::cerr << "update: " << o.text << std::endl;
            // The pause starts when the check has ended, so a long download moves the next check
            // back and the loop's own checks never overlap. A failed check is printed and the loop
            // goes on.
            co_await sleep_for(timings().updatePeriod);
        }
    });
}

void register_update_commands(Router& router, const SelfUpdate& update) {
    // Answers from the recorded state at once and starts nothing.
    router.add_sync("update_state", {}, [u = update.updates()](const Args&) -> Answer {
        return update_state_to_json(u->get());
    });
    // Answers when the whole check is over. A new version that starts replaces this process, so
    // what comes back here is either a failure or the text that the program is up to date.
    router.add_task("check_updates", {}, [update](Args) -> Awaitable<Answer> {
        Outcome o = co_await update.check_and_install();
        if (o.failed) co_return std::unexpected(o.text);
        co_return Json(o.text);
    });
}

}  // namespace zbc
