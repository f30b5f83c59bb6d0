/*
 * Pins how JSON text is read, queried, written and repaired, down to the exact words of the
 * errors. parse_json gives either a value or an error whose text ends with a line and column.
 * Fields wraps a parsed object and reads its members as a wanted type, with errors that name the
 * field or the types. `pretty` and `compact` turn a value back into text, and valid_utf8 mends
 * broken bytes before they are put into a value.
 */
#include "core/base/json.hpp"

#include <gtest/gtest.h>

namespace zbc {
namespace json_test {

struct ParseCase {
    const char* name;
    std::string text;
    std::string error;  // empty: parses
};

class ParseJson : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseJson, ReadsOrNamesTheFault) {
    const auto& c = GetParam();
    auto r = parse_json(c.text);
    if (c.error.empty()) {
        ASSERT_TRUE(r) << r.error().text();
    } else {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), c.error);
    }
}

// The function at the end makes each case's name part of the test's name, where GoogleTest takes
// only letters, digits and underscores and wants no name twice.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseJson,
    ::testing::Values(
        ParseCase{"object", R"({"a": [1, 2.5, -3e2, true, false, null, "x"]})", ""},
        ParseCase{"escapes", R"("\u00e9\ud83d\ude00\n\"\\")", ""},
        ParseCase{"duplicate_key", "{\"a\": 1,\n \"a\": 2}", "duplicate field `a` at line 2 column 4"},
        ParseCase{"nested_duplicate", R"([{"x": {"k": 1, "k": 1}}])", "duplicate field `k` at line 1 column 19"},
        ParseCase{"trailing_text", "[] x", "trailing characters at line 1 column 4"},
        ParseCase{"trailing_comma", "[1,]", "trailing comma at line 1 column 4"},
        ParseCase{"empty", "", "EOF while parsing a value at line 1 column 0"},
        ParseCase{"leading_zero", "01", "invalid number at line 1 column 2"},
        ParseCase{"lone_surrogate", R"("\udc00")", "lone leading surrogate in hex escape at line 1 column 7"},
        ParseCase{"bad_utf8", "\"\xff\"", "invalid unicode code point at line 1 column 2"},
        ParseCase{"control_char", "\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
        ParseCase{"too_deep", std::string(200, '['), "recursion limit exceeded at line 1 column 129"}),
    [](const auto& info) { return info.param.name; });

// The template argument sets both the range and the type named in the error: 70000 is over the
// 65535 of a u16. A wrong number is quoted in the error, but a string is named only by its type.
TEST(Fields, TypedReadsNameTheFieldAndNeverTheText) {
    auto doc = parse_json(R"({"s": "secret-value", "p": 70000, "n": -1, "f": 1.5, "b": "true", "ok": 65535})");
    ASSERT_TRUE(doc);
    auto f = Fields::of(*doc);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->integer<std::uint16_t>("p").error().what, "invalid value: integer `70000`, expected u16");
    EXPECT_EQ(f->integer<std::uint32_t>("n").error().what, "invalid value: integer `-1`, expected u32");
    EXPECT_EQ(f->integer<std::uint16_t>("f").error().what, "invalid type: floating point `1.5`, expected u16");
    EXPECT_EQ(f->boolean("b").error().what, "invalid type: string, expected a boolean");
    EXPECT_EQ(f->integer<std::uint16_t>("s").error().what, "invalid type: string, expected u16");
    EXPECT_EQ(f->string("missing").error().what, "missing field `missing`");
    EXPECT_EQ(*f->integer<std::uint16_t>("ok"), 65535);
    EXPECT_EQ(*f->string_or("absent", "d"), "d");
    // A secret never shows in any error text.
    for (const char* key : {"s", "p", "b"}) {
        // All three fail as a u8: two are strings, and 70000 is over 255.
        auto e = f->integer<std::uint8_t>(key);
        ASSERT_FALSE(e);
        EXPECT_EQ(e.error().text().find("secret-value"), std::string::npos);
    }
}

// The keys go in out of alphabetical order, so a writer that sorted them would fail. Empty arrays
// and objects stay on one line even in the pretty form.
TEST(Writers, PrettyAndCompactKeepKeyOrder) {
    Json j = Json::object();
    j["z"] = 1;
    j["a"] = Json::array();
    j["m"] = Json::object();
    EXPECT_EQ(pretty(j), "{\n  \"z\": 1,\n  \"a\": [],\n  \"m\": {}\n}");
    EXPECT_EQ(compact(j), R"({"z":1,"a":[],"m":{}})");
    EXPECT_EQ(pretty(Json::array()), "[]");
}

TEST(ValidUtf8, ReplacesOnlyInvalidSequences) {
    EXPECT_EQ(valid_utf8("plain"), "plain");
    EXPECT_EQ(valid_utf8("caf\xC3\xA9"), "caf\xC3\xA9");
    // The literal is split because `b` is a hex digit and would otherwise be taken into the `\xFF`
    // escape.
    EXPECT_EQ(valid_utf8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
    EXPECT_EQ(valid_utf8("\xE2\x82"), "\xEF\xBF\xBD");  // a cut sequence counts once
    // These bytes encode a surrogate, which UTF-8 does not allow. Repairing a text twice must give
    // the same as repairing it once.
    EXPECT_EQ(valid_utf8("\xED\xA0\x80"), valid_utf8(valid_utf8("\xED\xA0\x80")));
    EXPECT_EQ(compact(Json(valid_utf8("host\xFE"))), "\"host\xEF\xBF\xBD\"");
}

}  // namespace json_test
}  // namespace zbc
