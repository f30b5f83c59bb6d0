#include "core/base/visible.hpp"

#include <gtest/gtest.h>

namespace zbc {
namespace {

TEST(Visible, ControlCharactersAndBrokenBytesAreShownEscapedTheRestAsItIs) {
    const struct {
        const char* name;
        std::string in;
        std::string out;
    } cases[] = {
        {"plain", "Acme Ltd, Till 2", "Acme Ltd, Till 2"},
        {"a title change", "A\x1b]0;owned\x07Z", "A\\x1b]0;owned\\x07Z"},
        {"a clear screen", "\x1b[2J\x1b[H", "\\x1b[2J\\x1b[H"},
        {"line ends and tabs", "a\nb\r\tc", "a\\x0ab\\x0d\\x09c"},
        {"NUL and DEL", std::string("a\0b\x7f", 4), "a\\x00b\\x7f"},
        {"C1 controls",
         "x\xc2\x9b"
         "2J\xc2\x80\xc2\x9f",
         "x\\u009b2J\\u0080\\u009f"},
        {"a lone C1 byte",
         "x\x9b"
         "2J",
         "x\\x9b2J"},
        {"text past C1", "\xc2\xa0\xc3\xa9\xe2\x80\xa6\xf0\x9f\x98\x80",
         "\xc2\xa0\xc3\xa9\xe2\x80\xa6\xf0\x9f\x98\x80"},
        {"cut and overlong sequences", "\xe2\x80 \xc0\xaf \xed\xa0\x80 \xf4\x90\x80\x80",
         "\\xe2\\x80 \\xc0\\xaf \\xed\\xa0\\x80 \\xf4\\x90\\x80\\x80"},
        {"backslashes stay", R"(C:\x1b)", R"(C:\x1b)"},
        {"empty", "", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(visible(c.in), c.out) << c.name;
}

}  // namespace
}  // namespace zbc
