#include "core/tunnels/tunnel_output.hpp"

#include "core/base/ascii.hpp"
#include "core/base/json.hpp"

#include <array>
#include <clocale>
#include <fmt/format.h>
#include <locale.h>
#include <wctype.h>

namespace zbc {

namespace {

// The length of the well-formed sequence at `i`, or the length of its maximal ill-formed start
// (at least 1) as a negative number.
int utf8_step(std::string_view s, std::size_t i) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char b = byte(i);
    if (b < 0x80) return 1;
    int len;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) len = 2;
    else if (b == 0xE0) len = 3, lo = 0xA0;
    else if (b == 0xED) len = 3, hi = 0x9F;
    else if (b >= 0xE1 && b <= 0xEF) len = 3;
    else if (b == 0xF0) len = 4, lo = 0x90;
    else if (b >= 0xF1 && b <= 0xF3) len = 4;
    else if (b == 0xF4) len = 4, hi = 0x8F;
    else return -1;
    for (int k = 1; k < len; ++k) {
        std::size_t at = i + static_cast<std::size_t>(k);
        if (at >= s.size()) return -k;
        unsigned char c = byte(at);
        unsigned char min = k == 1 ? lo : 0x80, max = k == 1 ? hi : 0xBF;
        if (c < min || c > max) return -k;
    }
    return len;
}

char32_t decode(std::string_view s, std::size_t i, int len) {
    auto byte = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k])); };
    switch (len) {
        case 1: return byte(0);
        case 2: return ((byte(0) & 0x1F) << 6) | (byte(1) & 0x3F);
        case 3: return ((byte(0) & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
        default: return ((byte(0) & 0x07) << 18) | ((byte(1) & 0x3F) << 12) | ((byte(2) & 0x3F) << 6) | (byte(3) & 0x3F);
    }
}

// The C library's Unicode case table, without touching the process's own locale.
locale_t unicode_locale() {
    static locale_t loc = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return loc;
}

constexpr char esc = '\x1b';

constexpr std::string_view relay_unreachable =
    "Cannot reach the Zelk relay. Check this PC's internet connection; it keeps trying.";
constexpr std::string_view shared_pc_silent = shared_pc_silent_text;

struct Row {
    std::array<std::string_view, 4> phrases;  // empty slots unused
    std::optional<State> state;              // none: the line changes nothing
    std::string_view message;                // empty: no message; "{}" takes the port, or the reason for a share
};

// A share's proxy that the relay did not register after login; frpc tries it again every 30 s.
constexpr std::string_view proxy_refused =
    "The Zelk relay did not publish a service of this PC: {}. If this server code is also in use on another PC, "
    "stop it there; this tries again by itself.";
// The reason a share's line gives after this, bounded so that a flood of text never becomes a message.
constexpr std::string_view start_error = "start error: ";
constexpr std::size_t reason_limit = 200;

const std::array<Row, 7> client_rows{{
    {{"start visitor success"}, State::Connected, ""},
    {{"login to server success"}, std::nullopt, ""},
    {{"remote database access for this pc is off", "this zelk link is disabled"},
     State::CutOff,
     "The server's owner cut this PC off, or turned remote database access off. If it was turned off, this "
     "reconnects by itself when it is turned back on; if this PC was cut off, ask for a new code."},
    {{"unknown client"},
     State::CutOff,
     "Zelk Bridge does not know this PC any more. Remove this connection and ask the server's owner for a new "
     "client code."},
    {{"address already in use", "only one usage of each socket address"},
     State::Error,
     "Port {} is in use by another program on this PC. Remove this connection and add it again on another port."},
    {{"connect to server error", "login to the server failed", "i/o timeout", "no such host"},
     State::Error,
     relay_unreachable},
    // Each connection through the visitor that the shared PC's side does not take.
    {{"dialrawvisitorconn error"}, State::Error, shared_pc_silent},
}};

const std::array<Row, 7> share_rows{{
    {{"login to server success"}, State::Connected, ""},
    {{"start proxy success"}, State::Connected, ""},
    // A lost relay: frpc logs in again by itself.
    {{"try to connect to server"}, State::Connecting, ""},
    {{"this zelk link is disabled"},
     State::CutOff,
     "This server's link is disabled in Zelk Bridge. It comes back by itself when it is enabled again."},
    {{"unknown client"},
     State::CutOff,
     "This PC is not the server any more: its server code was used on another PC or in the Zelk Sync App. Remove "
     "this and enter a new server code to share this PC again."},
    {{"connect to server error", "login to the server failed", "i/o timeout", "no such host"},
     State::Error,
     relay_unreachable},
    {{"start error"}, State::Error, proxy_refused},
}};

// What follows "start error: " in a line, cut to the limit short of a character cut in two.
std::string reason_of(std::string_view line) {
    // Looked for in the line itself: lower-casing may change the length of what comes before.
    std::string_view reason;
    for (std::size_t at = 0; at < line.size(); ++at)
        if (starts_with_nocase(line.substr(at), start_error)) {
            reason = line.substr(at + start_error.size());
            break;
        }
    while (!reason.empty() && (reason.back() == ' ' || reason.back() == '.')) reason.remove_suffix(1);
    if (reason.empty()) return "no reason given";
    if (reason.size() <= reason_limit) return std::string(reason);
    std::size_t cut = reason_limit;
    while (cut > 0 && (static_cast<unsigned char>(reason[cut]) & 0xC0) == 0x80) --cut;
    return std::string(reason.substr(0, cut)) + "\u2026";
}

template <std::size_t N>
const Row* first_match(const std::array<Row, N>& rows, std::string_view lower) {
    for (const auto& row : rows)
        for (auto phrase : row.phrases)
            if (!phrase.empty() && lower.find(phrase) != std::string_view::npos) return &row;
    return nullptr;
}

}  // namespace

bool is_utf8(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        if (static_cast<unsigned char>(bytes[i]) < 0x80) {
            ++i;
            continue;
        }
        int n = utf8_step(bytes, i);
        if (n < 0) return false;
        i += static_cast<std::size_t>(n);
    }
    return true;
}

std::string repair_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() + 8);
    std::size_t i = 0;
    while (i < bytes.size()) {
        int n = utf8_step(bytes, i);
        if (n > 0) {
            out.append(bytes.substr(i, static_cast<std::size_t>(n)));
            i += static_cast<std::size_t>(n);
        } else {
            out += "\xEF\xBF\xBD";
            i += static_cast<std::size_t>(-n);
        }
    }
    return out;
}

std::string strip_ansi(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] == esc && i + 1 < text.size() && text[i + 1] == '[') {
            std::size_t k = i + 2;
            while (k < text.size() && !((text[k] >= 'A' && text[k] <= 'Z') || (text[k] >= 'a' && text[k] <= 'z'))) ++k;
            i = k < text.size() ? k + 1 : text.size();
            continue;
        }
        out += text[i];
        ++i;
    }
    return out;
}

std::string clean_line(std::string_view raw) { return is_utf8(raw) ? strip_ansi(raw) : strip_ansi(repair_utf8(raw)); }

std::string lower_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    locale_t loc = unicode_locale();
    std::size_t i = 0;
    while (i < text.size()) {
        auto b = static_cast<unsigned char>(text[i]);
        if (b < 0x80) {
            out += static_cast<char>(b >= 'A' && b <= 'Z' ? b + ('a' - 'A') : b);
            ++i;
            continue;
        }
        int n = utf8_step(text, i);
        if (n < 0) {  // not expected in a cleaned line; kept as it is
            out += text[i];
            ++i;
            continue;
        }
        char32_t c = decode(text, i, n);
        if (c == U'\u0130') {
            out += "i\xCC\x87";  // İ lower-cases to i and a combining dot above
        } else if (loc != static_cast<locale_t>(nullptr)) {
            append_utf8(out, static_cast<std::uint32_t>(::towlower_l(static_cast<wint_t>(c), loc)));
        } else {
            out.append(text.substr(i, static_cast<std::size_t>(n)));
        }
        i += static_cast<std::size_t>(n);
    }
    return out;
}

std::optional<Verdict> classify(const Kind& kind, std::string_view line) {
    std::string lower = lower_text(line);
    const auto* db = std::get_if<DatabaseKind>(&kind);
    const Row* row = db != nullptr ? first_match(client_rows, lower) : first_match(share_rows, lower);
    if (row == nullptr || !row->state) return std::nullopt;
    if (row->message.empty()) return Verdict{*row->state, std::nullopt};
    if (row->message.find("{}") != std::string_view::npos) {
        if (db != nullptr) return Verdict{*row->state, fmt::format(fmt::runtime(row->message), db->port)};
        return Verdict{*row->state, fmt::format(fmt::runtime(row->message), reason_of(line))};
    }
    return Verdict{*row->state, std::string(row->message)};
}

}  // namespace zbc
