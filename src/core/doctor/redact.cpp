/*
 * Replaces secrets in text with the `redacted` marker, by two routes. `Redactor` is first taught
 * known secrets through `add_known`, which also stores their URL, JSON and Base64 spellings;
 * `apply` then replaces those and ends with a pattern pass over `name = value` pairs whose name
 * sounds secret. For a TOML configuration, `walk_config` sorts each line into kept, hidden or
 * dropped and collects the hidden values. `redact_tunnel_config` uses the sorted lines and
 * `tunnel_config_secrets` uses the values. A secret must be added before `apply` runs, since text
 * already returned is not revisited.
 */
#include "core/doctor/redact.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>

#include "core/base/json.hpp"

namespace zbc {
namespace {

// Matched as lower-case pieces anywhere in a name, so "key" also hits "monkey". Entries must be
// lower case, because `secret_name` lowers only the name.
constexpr std::array secret_words{"token", "secret", "password", "passwd", "pwd", "key", "auth", "credential",
                                  "cookie", "signature", "private"};

// Dots and dashes count, so `auth.token` or `x-api-key` is read as one name. The cast is needed
// because `isalnum` is undefined for a negative `char`.
bool name_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-' || c == '.';
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool secret_name(std::string_view name) {
    std::string l = lower(name);
    return std::any_of(secret_words.begin(), secret_words.end(),
                       [&](const char* w) { return l.find(w) != std::string::npos; });
}

bool blank(char c) { return c == ' ' || c == '\t'; }

// Skips one scheme word ("Bearer abc") so that the credential after it is what gets hidden.
std::size_t skip_scheme(std::string_view t, std::size_t j) {
    // The size test also guarantees that a character follows the word, so reading `t[j +
    // w.size()]` stays in range. It needs `j <= t.size()`, or the unsigned subtraction would wrap.
    for (std::string_view w : {"bearer", "basic", "token"}) {
        if (t.size() - j > w.size() && lower(t.substr(j, w.size())) == w && blank(t[j + w.size()])) {
            j += w.size();
            while (j < t.size() && blank(t[j])) ++j;
            return j;
        }
    }
    return j;
}

bool value_end(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ',' || c == ';' || c == '&' || c == ')' ||
           c == ']' || c == '}' || c == '"' || c == '\'';
}

// The pattern pass: NAME [quote] [blanks] (= or :) [blanks] VALUE, with a secret-like NAME.
std::string hide_named_values(std::string_view t) {
    std::string out;
    out.reserve(t.size());
    std::size_t i = 0;
    while (i < t.size()) {
        if (!name_char(t[i])) {
            out += t[i++];
            continue;
        }
        // The whole run of name characters is taken at once, so a name is judged in full and never
        // from its middle.
        std::size_t s = i;
        while (i < t.size() && name_char(t[i])) ++i;
        out.append(t.substr(s, i - s));
        // From here `i` stays just past the name while `j` looks ahead. Each `continue` that
        // leaves `i` alone hands the text after the name back to the main loop, which copies it
        // unchanged.
        if (!secret_name(t.substr(s, i - s))) continue;
        std::size_t j = i;
        // Steps over the closing quote of a quoted key, as in the JSON text `"token": "abc"`.
        if (j < t.size() && (t[j] == '"' || t[j] == '\'')) ++j;
        while (j < t.size() && blank(t[j])) ++j;
        if (j >= t.size() || (t[j] != '=' && t[j] != ':')) continue;
        ++j;
        while (j < t.size() && blank(t[j])) ++j;
        // With `Authorization: Bearer abc` the name matches through "auth", `j` moves past the
        // colon and blank, then past `Bearer `, and only `abc` is replaced.
        j = skip_scheme(t, j);
        if (j >= t.size()) continue;
        if (t[j] == '"' || t[j] == '\'') {
            char q = t[j];
            std::size_t close = t.find(q, j + 1);
            std::size_t line_end = t.find_first_of("\r\n", j + 1);
            // A quote that is not closed on its own line hides everything up to the line end, or
            // to the end of the text on the last line. The line break itself is kept, so later
            // lines are still scanned.
            if (close == std::string_view::npos || (line_end != std::string_view::npos && line_end < close)) {
                close = line_end == std::string_view::npos ? t.size() : line_end;
                out.append(t.substr(i, j + 1 - i)).append(redacted);
                i = close;
            } else {
                out.append(t.substr(i, j + 1 - i)).append(redacted);
                i = close;  // the closing quote is copied next
            }
            continue;
        }
        std::size_t e = j;
        while (e < t.size() && !value_end(t[e])) ++e;
        // An empty value, such as `token=,` or a name and colon at the end of a line, gets no
        // marker.
        if (e == j) continue;
        out.append(t.substr(i, j - i)).append(redacted);
        i = e;
    }
    return out;
}

// Keys of a tunnel configuration whose values say how it connects, never who it is.
constexpr std::array harmless_keys{
    "serverAddr", "serverPort",   "user",         "name",         "type",
    "serverName", "bindAddr",     "bindPort",     "localIP",      "localPort",
    "remotePort", "loginFailExit", "role",        "useEncryption", "useCompression",
    "transport.protocol", "transport.tls.enable", "transport.poolCount", "transport.useEncryption",
    "transport.useCompression", "log.level", "log.to", "log.maxDays", "log.disablePrintColor",
};

std::string_view trim(std::string_view s) {
    while (!s.empty() && (blank(s.front()) || s.front() == '\r')) s.remove_prefix(1);
    while (!s.empty() && (blank(s.back()) || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// A one-line key without the comment after its value: a comment can hold anything.
std::string_view without_comment(std::string_view line, std::size_t eq) {
    // Holds the quote character while inside a string, so a `#` there is not taken for a comment:
    // `name = "a#b" # c` becomes `name = "a#b"`. Backslash escapes count only in double quotes, as
    // TOML's single-quoted strings have none.
    char quote = 0;
    for (std::size_t i = eq + 1; i < line.size(); ++i) {
        const char c = line[i];
        if (quote != 0) {
            if (c == '\\' && quote == '"') ++i;
            else if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '#') {
            return trim(line.substr(0, i));
        }
    }
    return line;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The value of a TOML basic string's escapes (\t, \", \u0041, \U0001F600, ...); what is not an escape stays.
std::string toml_unescaped(std::string_view v) {
    std::string out;
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (v[i] != '\\' || i + 1 >= v.size()) {
            out += v[i];
            continue;
        }
        const char e = v[i + 1];
        const std::size_t digits = e == 'u' ? 4 : e == 'U' ? 8 : 0;
        if (digits > 0) {
            unsigned long cp = 0;
            // Checks that all the digits are present before any is read. A bad digit gives -1 and
            // spoils `cp`, but `hex` is then false and `cp` is not used.
            bool hex = i + 2 + digits <= v.size();
            for (std::size_t k = 0; hex && k < digits; ++k) {
                const int d = hex_value(v[i + 2 + k]);
                hex = d >= 0;
                cp = cp * 16 + static_cast<unsigned long>(d);
            }
            // Surrogates and values above 0x10FFFF are not characters and have no valid UTF-8.
            // Only the backslash is copied here; the following turns copy the rest as plain text.
            if (!hex || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
                out += v[i];
                continue;
            }
            append_utf8(out, static_cast<std::uint32_t>(cp));
            i += 1 + digits;
            continue;
        }
        // The two strings are paired by position, so an escape added to one needs its character at
        // the same place in the other.
        constexpr std::string_view from = "btnfr\"\\", to = "\b\t\n\f\r\"\\";
        const std::size_t at = from.find(e);
        if (at == std::string_view::npos) {
            out += v[i];
            continue;
        }
        out += to[at];
        ++i;
    }
    return out;
}

// Brings the spellings of a key to one form for the lookup in `harmless_keys`: `"log" . level`
// becomes `log.level`.
std::string unquote_key(std::string_view k) {
    std::string out;
    for (char c : k)
        if (c != '"' && c != '\'' && !blank(c)) out += c;
    return out;
}

// One pass over a configuration: what each line is, and the values that are secret.
struct ConfigLine {
    // `Drop` is the default, so a line that no branch of `walk_config` classifies stays out of the
    // output.
    enum class Kind { Keep, Hidden, Drop } kind = Kind::Drop;
    std::string text;                   // for Keep and Hidden
    std::vector<std::string> secrets;   // string values of hidden keys
};

// Triple quotes are refused here because cutting one character from each end would leave quotes in
// the value. `""` gives an empty string, which `tunnel_config_secrets` later discards.
std::optional<std::string> string_value(std::string_view v) {
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front() &&
        v.substr(0, 3) != "\"\"\"" && v.substr(0, 3) != "'''")
        return std::string(v.substr(1, v.size() - 2));
    return std::nullopt;
}

// A one-line value that is more than one plain string: a string with a comment after it, an inline
// table or array. Every quoted piece is learnt; a bare value loses its comment.
void learn_value(std::string_view v, std::vector<std::string>& secrets) {
    if (v.empty()) return;
    if (v.front() != '"' && v.front() != '\'' && v.front() != '{' && v.front() != '[') {
        secrets.emplace_back(trim(v.substr(0, v.find('#'))));
        return;
    }
    while (!v.empty()) {
        // Takes the quoted pieces from left to right: `{ token = "abc", x = 'd' }` yields `abc`
        // and `d`. A piece without a closing quote is learnt up to the end of the line.
        auto q = v.find_first_of("\"'");
        if (q == std::string_view::npos) break;
        auto e = v.find(v[q], q + 1);
        if (e == std::string_view::npos) {
            secrets.emplace_back(v.substr(q + 1));
            break;
        }
        secrets.emplace_back(v.substr(q + 1, e - q - 1));
        v.remove_prefix(e + 1);
    }
}

// Calls `each` exactly once per line, in order. The three state variables below carry a multi-line
// value from the line that opens it to the one that closes it.
template <class Each>
void walk_config(std::string_view toml, Each each) {
    std::string_view closing;  // inside a multi-line string: its closing quotes, else empty
    int open_brackets = 0;                     // inside a multi-line array
    // Says whether the open multi-line value belongs to a hidden key, so that its later lines,
    // which carry no key, are still learnt as secrets.
    bool hidden_block = false;
    std::size_t pos = 0;
    while (pos < toml.size()) {
        std::size_t nl = toml.find('\n', pos);
        std::string_view raw = toml.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        pos = nl == std::string_view::npos ? toml.size() : nl + 1;
        std::string_view line = trim(raw);
        ConfigLine out;
        if (!closing.empty()) {
            std::string_view piece = line;
            auto at = piece.find(closing);
            if (at != std::string_view::npos) piece = trim(piece.substr(0, at));
            // Each line of a multi-line string is learnt by itself and trimmed, and the last one
            // only up to the closing quotes. The line itself is dropped either way.
            if (hidden_block && !piece.empty()) out.secrets.emplace_back(piece);
            if (at != std::string_view::npos) closing = {};
            each(out);
            continue;
        }
        if (open_brackets > 0) {
            for (char c : line) open_brackets += c == '[' ? 1 : c == ']' ? -1 : 0;
            if (hidden_block)
                for (auto piece = line; !piece.empty();) {
                    auto q = piece.find_first_of("\"'");
                    if (q == std::string_view::npos) break;
                    auto e = piece.find(piece[q], q + 1);
                    if (e == std::string_view::npos) break;
                    out.secrets.emplace_back(piece.substr(q + 1, e - q - 1));
                    piece.remove_prefix(e + 1);
                }
            each(out);
            continue;
        }
        if (line.empty()) {
            out.kind = ConfigLine::Kind::Keep;
            each(out);
            continue;
        }
        if (line.front() == '#') {
            each(out);  // comments can hold anything
            continue;
        }
        if (line.front() == '[') {
            std::string_view name = line;
            while (!name.empty() && (name.front() == '[' || blank(name.front()))) name.remove_prefix(1);
            while (!name.empty() && (name.back() == ']' || blank(name.back()))) name.remove_suffix(1);
            // `[[proxies]]` is stripped to `proxies` and kept. A header with a quoted name or a
            // comment after it holds other characters and is dropped, since such text could
            // contain anything.
            bool plain = !name.empty() && std::all_of(name.begin(), name.end(), name_char);
            if (plain) {
                out.kind = ConfigLine::Kind::Keep;
                out.text = std::string(line);
            }
            each(out);
            continue;
        }
        auto eq = line.find('=');
        if (eq == std::string_view::npos) {
            each(out);
            continue;
        }
        std::string key = unquote_key(line.substr(0, eq));
        std::string_view value = trim(line.substr(eq + 1));
        // This is an allow list: a key that is not on it is hidden. The table header is not part
        // of the lookup, so `protocol` under `[transport]` is hidden although `transport.protocol`
        // is listed.
        bool harmless = std::find(harmless_keys.begin(), harmless_keys.end(), key) != harmless_keys.end();
        bool multi = false;
        for (std::string_view q : {std::string_view("\"\"\""), std::string_view("'''")}) {
            // Only a string left open on this line starts the multi-line state. One that also
            // closes here must not, or the lines after it would be swallowed as its content.
            if (value.substr(0, 3) == q && value.find(q, 3) == std::string_view::npos) {
                closing = q;
                multi = true;
            }
        }
        if (!multi && !value.empty() && value.front() == '[') {
            for (char c : value) open_brackets += c == '[' ? 1 : c == ']' ? -1 : 0;
            multi = open_brackets > 0;
            // A surplus of `]` leaves the count below zero; without the reset the next multi-line
            // array would start from that and look closed too early.
            if (!multi) open_brackets = 0;
        }
        hidden_block = !harmless;
        if (harmless && !multi) {
            out.kind = ConfigLine::Kind::Keep;
            out.text = std::string(without_comment(line, eq));
        } else {
            // A harmless key with a multi-line value lands here too, because its following lines
            // are dropped and keeping the first alone would leave an unclosed value. Its content
            // is not learnt as secret.
            out.kind = ConfigLine::Kind::Hidden;
            out.text = key + " = \"" + std::string(redacted) + "\"";
            if (!harmless) {
                if (auto s = string_value(value)) out.secrets.push_back(*s);
                else if (multi && !closing.empty() && value.size() > 3) out.secrets.emplace_back(trim(value.substr(3)));
                else if (!multi) learn_value(value, out.secrets);
            }
        }
        each(out);
    }
}

std::string percent_encoded(std::string_view s, bool upper, bool plus_for_space) {
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string out;
    for (char c : s) {
        // As a signed `char`, a byte from 0x80 up could be negative, and `b >> 4` would then index
        // outside `digits`.
        const auto b = static_cast<unsigned char>(c);
        if (std::isalnum(b) != 0 || c == '-' || c == '.' || c == '_' || c == '~') {
            out += c;
        } else if (c == ' ' && plus_for_space) {
            out += '+';
        } else {
            out += '%';
            out += digits[b >> 4];
            out += digits[b & 0x0F];
        }
    }
    return out;
}

// The Base64 characters that depend on `s` alone when it starts `offset` bytes into a group of three,
// wherever it sits in a longer encoded text.
std::string base64_core(std::string_view s, std::size_t offset, std::string_view alphabet) {
    // Zero bytes stand in for the unknown bytes before the secret. The characters they influence
    // are cut off at the end, as are those that depend on the zeros filling the last group.
    std::string bytes(offset, '\0');
    bytes.append(s);
    std::string all;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        unsigned long group = 0;
        for (std::size_t k = 0; k < 3; ++k)
            group = (group << 8) | (i + k < bytes.size() ? static_cast<unsigned char>(bytes[i + k]) : 0u);
        for (int k = 3; k >= 0; --k) all += alphabet[(group >> (6 * k)) & 0x3F];
    }
    // Character c holds bits [6c, 6c + 6); the secret's bits are [8 offset, 8 (offset + size)).
    const std::size_t first = (8 * offset + 5) / 6, end = 8 * bytes.size() / 6;
    // Four bytes at offset 1 give first = 13 / 6 = 2 and end = 40 / 6 = 6, so characters 2 to 5
    // remain. Character 1 also holds bits of the byte before, and character 6 bits of the byte
    // after.
    return first < end ? all.substr(first, end - first) : std::string();
}

std::vector<std::string> written_forms(std::string_view s) {
    std::vector<std::string> forms;
    for (bool upper : {true, false})
        for (bool plus : {false, true}) forms.push_back(percent_encoded(s, upper, plus));
    const Json text = std::string(s);
    for (bool ascii : {false, true}) {
        std::string quoted = text.dump(-1, ' ', ascii, Json::error_handler_t::replace);
        std::string inner = quoted.substr(1, quoted.size() - 2);
        forms.push_back(inner);
        // Some writers escape the slash too.
        std::string slashed;
        for (char c : inner) slashed += c == '/' ? std::string("\\/") : std::string(1, c);
        forms.push_back(std::move(slashed));
    }
    constexpr std::string_view standard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    constexpr std::string_view url_safe = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    // Base64 works in groups of three bytes, so a secret inside a longer text can start at only
    // three positions, and each gives different characters.
    for (std::string_view alphabet : {standard, url_safe})
        for (std::size_t offset = 0; offset < 3; ++offset) forms.push_back(base64_core(s, offset, alphabet));
    return forms;
}

}  // namespace

void Redactor::add_known(std::string_view secret) {
    // The line end of a secret's file is not part of it: replaced with it, two lines would become one.
    while (!secret.empty() && (blank(secret.front()) || secret.front() == '\r' || secret.front() == '\n'))
        secret.remove_prefix(1);
    while (!secret.empty() && (blank(secret.back()) || secret.back() == '\r' || secret.back() == '\n'))
        secret.remove_suffix(1);
    if (secret.size() < shortest_known) return;
    auto learn = [&](std::string form, std::size_t shortest) {
        // Many forms come out alike, since a secret of letters and digits has the same URL and
        // JSON spelling as itself; each is stored once.
        if (form.size() < shortest || std::find(known_.begin(), known_.end(), form) != known_.end()) return;
        known_.push_back(std::move(form));
    };
    learn(std::string(secret), shortest_known);
    // The same secret as logs and documents write it: inside a URL, a JSON string or Base64.
    for (std::string form : written_forms(secret)) learn(std::move(form), shortest_encoded);
    // Longest first, because a short secret may be part of a longer one: replacing `abc` before
    // `abcdef` would leave `def` readable.
    std::sort(known_.begin(), known_.end(), [](const auto& a, const auto& b) { return a.size() != b.size() ? a.size() > b.size() : a < b; });
}

std::string Redactor::apply(std::string_view text) const {
    std::string t(text);
    for (const auto& k : known_) {
        std::string out;
        std::size_t from = 0;
        for (std::size_t at = t.find(k); at != std::string::npos; at = t.find(k, from)) {
            out.append(t, from, at - from).append(redacted);
            from = at + k.size();
        }
        // `from` moves only after a hit, so zero means this secret does not occur and `t` can stay
        // as it is.
        if (from == 0) continue;
        out.append(t, from);
        t = std::move(out);
    }
    // Runs last and catches values nobody registered, going only by the names in front of them.
    return hide_named_values(t);
}

std::string redact_tunnel_config(std::string_view toml) {
    std::string out;
    walk_config(toml, [&](const ConfigLine& l) {
        // Hidden lines keep their key, so a reader sees that it was set. Dropped lines leave no
        // trace, while blank lines are kept with empty text.
        if (l.kind != ConfigLine::Kind::Drop) out.append(l.text).append("\n");
    });
    return out;
}

// Uses the same walk as `redact_tunnel_config`, so the two agree on which keys are hidden. The
// list may hold duplicates.
std::vector<std::string> tunnel_config_secrets(std::string_view toml) {
    std::vector<std::string> all;
    walk_config(toml, [&](const ConfigLine& l) {
        for (const auto& s : l.secrets) {
            std::string_view v = trim(s);
            // Bare numbers and booleans under a hidden key are no one's secret, and hiding them
            // everywhere would garble the rest of the bundle.
            bool word = !v.empty() && std::all_of(v.begin(), v.end(), [](char c) {
                return std::isdigit(static_cast<unsigned char>(c)) != 0 || c == '.';
            });
            if (v.empty() || word || v == "true" || v == "false") continue;
            // The value is kept as the file spells it, and the unescaped form is added only when
            // it differs: `a\"b` also yields `a"b`.
            all.emplace_back(v);
            // What a basic string's escapes stand for is what the tunnel program uses and logs.
            if (v.find('\\') != std::string_view::npos)
                if (std::string read = toml_unescaped(v); read != v) all.push_back(std::move(read));
        }
    });
    return all;
}

}  // namespace zbc
