#include "core/doctor/redact.hpp"

#include <gtest/gtest.h>

namespace zbc {
namespace {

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

}  // namespace
}  // namespace zbc
