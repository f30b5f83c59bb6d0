#pragma once
// Takes secrets out of text that leaves this PC (the doctor's support bundle): tunnel configurations
// and tunnel logs can hold link secrets, tokens and keys.
#include <string>
#include <string_view>
#include <vector>

namespace zbc {

inline constexpr std::string_view redacted = "[redacted]";

class Redactor {
public:
    // A secret known by value (a link secret, a configuration's key); it is replaced wherever it
    // appears. Values shorter than `shortest_known` are left to the pattern pass, since replacing them
    // everywhere would garble the text around them.
    // Blanks and line ends around it are not part of it. Its forms inside a URL, a JSON string and
    // Base64 are replaced too, when at least `shortest_encoded` long.
    void add_known(std::string_view secret);
    static constexpr std::size_t shortest_known = 4;
    static constexpr std::size_t shortest_encoded = 8;

    // Replaces every known secret, then the value after any name that looks like a secret's
    // ("token", "secret", "password", "key", "auth", ...) followed by "=" or ":".
    [[nodiscard]] std::string apply(std::string_view text) const;

private:
    std::vector<std::string> known_;  // longest first
};

// A tunnel configuration (TOML) with the value of every key that is not known to be harmless
// replaced, and every line that is not a section, a comment or a one-line key left out.
[[nodiscard]] std::string redact_tunnel_config(std::string_view toml);

// The values of the keys that redact_tunnel_config hides, for Redactor::add_known.
[[nodiscard]] std::vector<std::string> tunnel_config_secrets(std::string_view toml);

}  // namespace zbc
