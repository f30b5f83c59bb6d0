// Taking secrets out of what leaves this PC in a support bundle. Two forms, chosen by the first byte:
//  - known secrets: the first line is a secret, the rest a log it is put into at a place the second
//    byte chooses; once known, it appears nowhere in what `apply` gives;
//  - a tunnel configuration made from the bytes, line by line, of sections, comments and keys written
//    in the ways TOML allows, each value a fresh word: no value of a key that is not harmless appears
//    in the redacted configuration, and a value written plainly is learnt (tunnel_config_secrets), so a
//    log that repeats it is cleaned too.
#include <array>
#include <string>
#include <vector>

#include "check.hpp"
#include "core/doctor/redact.hpp"

namespace {

// A secret the marker could spell by itself, or across its edges, would be found in any output.
bool checkable(std::string_view secret) {
    return secret.size() >= zbc::Redactor::shortest_known && secret.find_first_of("[]") == std::string_view::npos &&
           zbc::redacted.find(secret) == std::string_view::npos;
}

void known_secret(std::string_view input) {
    if (input.empty()) return;
    const std::size_t place = static_cast<unsigned char>(input[0]);
    input.remove_prefix(1);
    const std::size_t nl = input.find('\n');
    if (nl == std::string_view::npos) return;
    std::string_view secret = input.substr(0, nl);
    std::string log(input.substr(nl + 1));
    log.insert(std::min(place, log.size()), secret);
    zbc::Redactor r;
    r.add_known(secret);
    std::string out = r.apply(log);
    if (checkable(secret)) ZBC_FUZZ_CHECK(out.find(secret) == std::string::npos, "a known secret is gone");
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
};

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
            default: line = ""; break;
        }
        const bool has_value = (shape & 0x0F) <= 10;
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
    if ((data[0] & 1) == 0) known_secret(input);
    else tunnel_config(input);
    // Any text at all goes through both passes.
    (void)zbc::redact_tunnel_config(input);
    (void)zbc::Redactor().apply(input);
    return 0;
}
