#include "core/doctor/redact.hpp"

#include <gtest/gtest.h>

namespace zbc {
namespace redact_test {

TEST(Redact, NamedValuesAreHiddenAndTheRestStays) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"dial with token=abc123 done", "dial with token=[redacted] done"},
        {"Authorization: Bearer abc.def-ghi", "Authorization: Bearer [redacted]"},
        {R"({"secretKey": "s3 cr3t", "port": 1})", R"({"secretKey": "[redacted]", "port": 1})"},
        {"X-Bridge-Key: k-123", "X-Bridge-Key: [redacted]"},
        {"GET /x?auth_token=abc&page=2 HTTP/1.1", "GET /x?auth_token=[redacted]&page=2 HTTP/1.1"},
        {"password = 'pw pw'", "password = '[redacted]'"},
        {"auth.token = \"cut off", "auth.token = \"[redacted]"},
        {"two: key=a, secret:b", "two: key=[redacted], secret:[redacted]"},
        {"secret = \"a\"\nnext = 1", "secret = \"[redacted]\"\nnext = 1"},
        // No separator, no value, or a harmless name: unchanged.
        {"the token expired", "the token expired"},
        {"token=", "token="},
        {"login to server success", "login to server success"},
        {"dbKind: postgres, port=5432", "dbKind: postgres, port=5432"},
        {"", ""},
    };
    Redactor r;
    for (const auto& c : cases) EXPECT_EQ(r.apply(c.in), c.out) << c.in;
}

TEST(Redact, KnownSecretsGoEverywhereLongestFirstAndShortOnesAreLeft) {
    Redactor r;
    r.add_known("abcdef");
    r.add_known("abcdefgh");
    r.add_known("ab");  // too short to hide everywhere
    EXPECT_EQ(r.apply("sent abcdefgh, then abcdef, then ab"), "sent [redacted], then [redacted], then ab");
    EXPECT_EQ(r.apply("xabcdefghx"), "x[redacted]x");
}

// A link secret as logs and documents write it. Each row is a log line holding one form; the secret
// must be gone from it and the text around it must stay.
TEST(Redact, KnownSecretsAreHiddenInTheFormsTheyAreWrittenIn) {
    // Slash, plus, blank, quote, backslash, a control character and non-ASCII.
    const std::string odd = "lk/9+Q \"x\\y\x01 z\xc3\xa9";
    // Its Base64 has "+" and "/" (or "-" and "_") at every offset.
    const std::string binary = "\xfb\xef\xbe?link-secret~~>";
    struct Case {
        const char* name;
        const std::string& secret;
        std::string line;
        std::string left;  // what must not be left of it
    };
    const Case cases[] = {
        {"as it is", odd, "got " + odd + " back", odd},
        {"in a URL", odd, "GET /c?s=lk%2F9%2BQ%20%22x%5Cy%01%20z%C3%A9&n=1", "lk%2F9%2BQ%20%22x%5Cy%01%20z%C3%A9"},
        {"in a URL, lower case", odd, "GET /c?s=lk%2f9%2bQ%20%22x%5cy%01%20z%c3%a9", "lk%2f9%2bQ%20%22x%5cy%01%20z%c3%a9"},
        {"in a form", odd, "s=lk%2F9%2BQ+%22x%5Cy%01+z%C3%A9&n=1", "lk%2F9%2BQ+%22x%5Cy%01+z%C3%A9"},
        {"in JSON", odd, R"({"s":"lk/9+Q \"x\\y\u0001 z)" "\xc3\xa9\"}", R"(lk/9+Q \"x\\y\u0001 z)"},
        {"in ASCII-only JSON", odd, R"({"s":"lk/9+Q \"x\\y\u0001 z\u00e9"})", R"(lk/9+Q \"x\\y\u0001 z\u00e9)"},
        {"in JSON with its slash escaped", odd, R"({"s":"lk\/9+Q \"x\\y\u0001 z\u00e9"})", R"(lk\/9+Q \"x\\y\u0001 z)"},
        {"in Base64", binary, "auth ++++P2xpbmstc2VjcmV0fn4+ done", "++++P2xpbmstc2VjcmV0fn4+"},
        {"in Base64 after one byte", binary, "Zfvvvj9saW5rLXNlY3JldH5+Pg==", "vvvj9saW5rLXNlY3JldH5+P"},
        {"in Base64 after two bytes", binary, "Authorization: Basic dTr7774/bGluay1zZWNyZXR+fj4=", "7774/bGluay1zZWNyZXR+fj"},
        {"in URL-safe Base64", binary, "t=----P2xpbmstc2VjcmV0fn4-&n=1", "----P2xpbmstc2VjcmV0fn4-"},
        {"in URL-safe Base64 after two bytes", binary, "dTr7774_bGluay1zZWNyZXR-fj4", "7774_bGluay1zZWNyZXR-fj"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Redactor r;
        r.add_known(c.secret);
        const std::string out = r.apply(c.line);
        EXPECT_EQ(out.find(c.left), std::string::npos) << out;
        EXPECT_NE(out.find(redacted), std::string::npos) << out;
    }
}

TEST(Redact, ASecretAtALineEndKeepsTheLinesApart) {
    const struct {
        const char* file;  // as a secret's file holds it
        const char* log;
        const char* out;
    } cases[] = {
        {"s3cr3t-value\n", "use s3cr3t-value\nnext line\n", "use [redacted]\nnext line\n"},
        {"s3cr3t-value\r\n", "use s3cr3t-value\r\nnext line", "use [redacted]\r\nnext line"},
        {"  s3cr3t-value \n", "a s3cr3t-value b", "a [redacted] b"},
    };
    for (const auto& c : cases) {
        Redactor r;
        r.add_known(c.file);
        EXPECT_EQ(r.apply(c.log), c.out) << c.log;
    }
    // A quoted value cut by the line end stops before it, whatever the line end is.
    EXPECT_EQ(Redactor().apply("token=\"abc\r\nnext"), "token=\"[redacted]\r\nnext");
}

constexpr const char* config = R"(# the link for hq-secret-comment
serverAddr = "127.0.0.1"
serverPort = 7000
user = "link-user"
auth.token = "tok-0123"
meta = '''
multi-secret
'''
tags = [
  "array-secret",
]
odd line without a key

[[proxies]]
name = "db"
type = "stcp"
localPort = 5432
secretKey = "key-4567"
transport.useEncryption = true
)";

TEST(Redact, TunnelConfigKeepsHarmlessKeysAndHidesTheRest) {
    EXPECT_EQ(redact_tunnel_config(config), R"(serverAddr = "127.0.0.1"
serverPort = 7000
user = "link-user"
auth.token = "[redacted]"
meta = "[redacted]"
tags = "[redacted]"

[[proxies]]
name = "db"
type = "stcp"
localPort = 5432
secretKey = "[redacted]"
transport.useEncryption = true
)");
    EXPECT_EQ(tunnel_config_secrets(config), (std::vector<std::string>{"tok-0123", "multi-secret", "array-secret", "key-4567"}));
    EXPECT_EQ(redact_tunnel_config(""), "");
}

TEST(Redact, ValuesWithCommentsOrInlineTablesAreLearntBare) {
    const struct {
        const char* line;
        std::vector<std::string> secrets;
    } cases[] = {
        {R"(auth.token = "tok-1" # from the service)", {"tok-1"}},
        {R"(auth = { token = "tok-2", method = 'plain' })", {"tok-2", "plain"}},
        {R"(keys = ["k-3", "k-4"] # two)", {"k-3", "k-4"}},
        {"auth.token = bare-5 # note", {"bare-5"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(tunnel_config_secrets(c.line), c.secrets);
    }
}

TEST(Redact, EscapedTokensAreLearntAsTheyReadAndHarmlessKeysLoseTheirComments) {
    const struct {
        const char* line;
        std::vector<std::string> secrets;
    } learnt[] = {
        {R"(auth.token = "tok\u002D0123")", {"tok\\u002D0123", "tok-0123"}},
        {R"(auth.token = "tok\U0001F600x\tz")", {"tok\\U0001F600x\\tz", "tok\xf0\x9f\x98\x80x\tz"}},
        {R"(auth.token = "a\"b\\c\u00e9")", {R"(a\"b\\c\u00e9)", "a\"b\\c\xc3\xa9"}},
        {R"(auth.token = "bad\uZZZZ")", {"bad\\uZZZZ"}},  // not an escape: as written
    };
    for (const auto& c : learnt) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(tunnel_config_secrets(c.line), c.secrets);
    }
    Redactor r;
    for (const auto& s : tunnel_config_secrets(R"(auth.token = "tok\u002D0123")")) r.add_known(s);
    EXPECT_EQ(r.apply("login with tok-0123 ok"), "login with [redacted] ok");

    const struct {
        const char* in;
        const char* out;
    } comments[] = {
        {R"(user = "link-user" # old one was tok-9)", R"(user = "link-user")"},
        {R"(serverPort = 7000 # tok-9)", R"(serverPort = 7000)"},
        {R"(name = "db#1" # tok-9)", R"(name = "db#1")"},
        {R"(name = "a\"#b" # tok-9)", R"(name = "a\"#b")"},
        {R"(name = 'c:\#' # tok-9)", R"(name = 'c:\#')"},
        {R"(name = "db#2")", R"(name = "db#2")"},
    };
    for (const auto& c : comments) EXPECT_EQ(redact_tunnel_config(c.in), std::string(c.out) + "\n") << c.in;
}

}  // namespace redact_test
}  // namespace zbc
