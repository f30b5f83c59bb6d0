// Taking secrets out of what leaves this PC in a support bundle. Two forms, chosen by the first byte:
//  - known secrets: the first line is a secret, the rest a log it is put into at a place the second
//    byte chooses, written the way the first byte's other bits choose (as it is, inside a URL, a JSON
//    string or Base64, or with its file's line end); once known, that form appears nowhere in what
//    `apply` gives, and a line end after it stays;
//  - a tunnel configuration made from the bytes, line by line, of sections, comments and keys written
//    in the ways TOML allows, each value a fresh word: no value of a key that is not harmless appears
//    in the redacted configuration, nor any comment after a value, and a value written plainly (or
//    with TOML escapes) is learnt as it reads (tunnel_config_secrets), so a log that repeats it is
//    cleaned too.
#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "check.hpp"
#include "core/doctor/redact.hpp"

namespace {

// A secret the marker could spell by itself, or across its edges, would be found in any output.
bool checkable(std::string_view secret) {
    return secret.size() >= zbc::Redactor::shortest_known && secret.find_first_of("[]") == std::string_view::npos &&
           zbc::redacted.find(secret) == std::string_view::npos;
}

// How a log writes a secret.
enum class Form { AsItIs, Url, UrlLower, Json, JsonAscii, Base64, Base64After1, Base64After2, Base64UrlSafe, LineEnd, Count };

std::string percent(std::string_view s, bool upper) {
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        if (std::isalnum(c) != 0 || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 15];
        }
    }
    return out;
}

// The Base64 of `lead` then `s`, and the part of it that only `s` decides.
std::pair<std::string, std::string> base64(std::string_view lead, std::string_view s, bool url_safe) {
    const char* abc = url_safe ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
                               : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string in = std::string(lead) + std::string(s), out;
    for (std::size_t i = 0; i < in.size(); i += 3) {
        const std::size_t n = std::min<std::size_t>(3, in.size() - i);
        unsigned v = 0;
        for (std::size_t k = 0; k < 3; ++k) v = v << 8 | (k < n ? static_cast<unsigned char>(in[i + k]) : 0u);
        for (std::size_t k = 0; k < 4; ++k) out += k <= n ? abc[(v >> (18 - 6 * k)) & 63] : '=';
    }
    const std::size_t from = (lead.size() * 8 + 5) / 6, to = in.size() * 8 / 6;
    return {out, from < to ? out.substr(from, to - from) : std::string()};
}

// The secret as the log holds it, and the part of that which must be gone.
std::pair<std::string, std::string> written(Form form, std::string_view secret) {
    auto json = [&](bool ascii) {
        std::string q = nlohmann::json(std::string(secret)).dump(-1, ' ', ascii, nlohmann::json::error_handler_t::replace);
        return q.substr(1, q.size() - 2);
    };
    switch (form) {
        case Form::Url: return {percent(secret, true), percent(secret, true)};
        case Form::UrlLower: return {percent(secret, false), percent(secret, false)};
        case Form::Json: return {json(false), json(false)};
        case Form::JsonAscii: return {json(true), json(true)};
        case Form::Base64: return base64("", secret, false);
        case Form::Base64After1: return base64("u", secret, false);
        case Form::Base64After2: return base64("u:", secret, false);
        case Form::Base64UrlSafe: return base64("", secret, true);
        case Form::LineEnd: return {std::string(secret) + "\n", std::string(secret)};
        case Form::AsItIs:
        case Form::Count: break;
    }
    return {std::string(secret), std::string(secret)};
}

void known_secret(Form form, std::string_view input) {
    if (input.empty()) return;
    const std::size_t place = static_cast<unsigned char>(input[0]);
    input.remove_prefix(1);
    const std::size_t nl = input.find('\n');
    if (nl == std::string_view::npos) return;
    std::string_view secret = input.substr(0, nl);
    std::string log(input.substr(nl + 1));
    auto [text, gone] = written(form, secret);
    log.insert(std::min(place, log.size()), text);
    zbc::Redactor r;
    // As the bundle learns it: a secret's file ends with its line end.
    r.add_known(form == Form::LineEnd ? std::string(secret) + "\n" : std::string(secret));
    std::string out = r.apply(log);
    // Blanks around a secret are not part of it, and an encoded form shorter than the redactor's
    // shortest is left alone.
    const bool plain = !secret.empty() && secret.find_first_of(" \t\r", 0) != 0 &&
                       std::string_view(" \t\r").find(secret.back()) == std::string_view::npos;
    const std::size_t shortest = form == Form::AsItIs || form == Form::LineEnd ? zbc::Redactor::shortest_known
                                                                               : zbc::Redactor::shortest_encoded;
    if (plain && gone.size() >= shortest && checkable(secret) && checkable(gone))
        ZBC_FUZZ_CHECK(out.find(gone) == std::string::npos, "a known secret is gone in each form");
    if (form == Form::LineEnd && plain)
        ZBC_FUZZ_CHECK(std::count(out.begin(), out.end(), '\n') == std::count(log.begin(), log.end(), '\n'),
                       "a secret at a line end leaves the line end");
}

struct Reader {
    std::string_view bytes;
    unsigned next() {
        if (bytes.empty()) return 0;
        auto b = static_cast<unsigned char>(bytes[0]);
        bytes.remove_prefix(1);
        return b;
    }
};

constexpr std::array secret_keys{"auth.token", "metadatas.token", "secretKey", "token", "auth.oidc.clientSecret",
                                 "transport.tls.certFile", "meta", "privateKey"};
constexpr std::array harmless_keys{"serverAddr", "user", "name", "type", "serverName", "bindPort", "localPort"};

struct Config {
    std::string text;
    std::vector<std::string> hidden;  // values of keys that are not harmless
    std::vector<std::string> plain;   // of those, the ones written as a plain one-line string
    std::vector<std::string> noted;   // words in comments after a value
};

// Every character as a TOML \u escape.
std::string u_escaped(std::string_view s) {
    std::string out;
    for (unsigned char c : s) {
        static constexpr char digits[] = "0123456789ABCDEF";
        out += "\\u00";
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

Config make_config(std::string_view bytes) {
    Reader in{bytes};
    Config c;
    int n = 0;
    auto word = [&](const char* tag) { return std::string(tag) + "v" + std::to_string(n++) + "q"; };
    while (!in.bytes.empty()) {
        const unsigned shape = in.next();
        const bool harmless = (shape & 0x80) != 0;
        const std::string key = harmless ? harmless_keys[in.next() % harmless_keys.size()]
                                         : secret_keys[in.next() % secret_keys.size()];
        const std::string value = word(harmless ? "h" : "s");
        const std::string sp = (shape & 0x40) != 0 ? "  " : " ";
        bool plain = false;
        std::string line;
        switch (shape & 0x0F) {
            case 0: line = key + sp + "=" + sp + "\"" + value + "\""; plain = true; break;
            case 1: line = key + " = '" + value + "'"; plain = true; break;
            case 2: line = "\"" + key + "\" = \"" + value + "\""; plain = true; break;
            case 3: line = "\t" + key + "=\"" + value + "\"\r"; plain = true; break;
            case 4: line = key + " = " + value; plain = true; break;
            case 5: line = key + " = \"" + value + "\" # a note"; break;
            case 6: line = key + " = '''\n" + value + "\n'''"; break;
            case 7: line = key + " = \"\"\"" + value + "\n\"\"\""; break;
            case 8: line = key + " = [\n  \"" + value + "\",\n]"; break;
            case 9: line = key + " = [\"" + value + "\", \"x" + value + "\"]"; break;
            case 10: line = key + " = { inner = \"" + value + "\" }"; break;
            case 11: line = "[[proxies]]"; break;
            case 12: line = "[common]"; break;
            case 13: line = "# " + std::string(1, static_cast<char>('a' + in.next() % 26)) + " comment"; break;
            case 14: line = key + " = \"" + u_escaped(value) + "\""; plain = true; break;
            case 15: {
                const std::string note = word("n");
                line = key + " = \"" + value + "\" # " + note;
                c.noted.push_back(note);
                break;
            }
            default: line = ""; break;
        }
        const bool has_value = (shape & 0x0F) <= 10 || (shape & 0x0F) >= 14;
        if (has_value && !harmless) {
            c.hidden.push_back(value);
            if (plain) c.plain.push_back(value);
        }
        c.text += line + "\n";
    }
    return c;
}

void tunnel_config(std::string_view bytes) {
    Config c = make_config(bytes);
    const std::string out = zbc::redact_tunnel_config(c.text);
    for (const auto& v : c.hidden) ZBC_FUZZ_CHECK(out.find(v) == std::string::npos, "a hidden value is not in the configuration");
    for (const auto& v : c.noted) ZBC_FUZZ_CHECK(out.find(v) == std::string::npos, "no comment is in the configuration");

    zbc::Redactor r;
    for (const auto& s : zbc::tunnel_config_secrets(c.text)) r.add_known(s);
    for (const auto& v : c.plain) {
        std::string log = "2026/01/01 [D] [proxy.go:1] using " + v + " for the link";
        ZBC_FUZZ_CHECK(r.apply(log).find(v) == std::string::npos, "a plainly written value is learnt");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    if (size == 0) return 0;
    std::string_view input = zbc::fuzz::bytes(data + 1, size - 1);
    const auto form = static_cast<Form>((data[0] >> 1) % static_cast<unsigned>(Form::Count));
    if ((data[0] & 1) == 0) known_secret(form, input);
    else tunnel_config(input);
    // Any text at all goes through both passes.
    (void)zbc::redact_tunnel_config(input);
    (void)zbc::Redactor().apply(input);
    return 0;
}
