/*
 * Checks how text from outside is made fit for a terminal: which bytes are replaced by a written
 * escape, and how many columns the result takes. Each width is checked on the raw text and again
 * on its escaped form, so a table laid out with the one and printed with the other keeps its
 * columns.
 */
#include "core/base/visible.hpp"

#include <gtest/gtest.h>

namespace zbc {
namespace visible_test {

TEST(Visible, ControlCharactersAndBrokenBytesAreShownEscapedTheRestAsItIs) {
    // The case with a NUL gives its length, 4, since a plain literal would end at the NUL. Some
    // literals are split so that a hex escape does not take in the digit or letter after it.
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

TEST(Visible, DisplayWidthCountsTerminalColumns) {
    const struct {
        const char* name;
        std::string text;
        std::size_t width;
    } cases[] = {
        {"ascii", "Acme Ltd", 8},
        {"accents made of one code point", "Caf\xc3\xa9 M\xc3\xbcller", 11},
        {"an accent as a combining mark", "Cafe\xcc\x81", 4},
        {"Japanese", "\xe6\x9d\xb1\xe4\xba\xac\xe5\x95\x86\xe4\xba\x8b", 8},
        {"Korean", "\xed\x95\x9c\xea\xb5\xad", 4},
        {"full-width letters", "\xef\xbc\xa1\xef\xbc\xa2", 4},
        {"an emoji", "PC \xf0\x9f\x98\x80", 5},
        {"a zero-width space", "a\xe2\x80\x8b" "b", 2},
        {"controls as their escapes", "a\x1b" "b\xc2\x9b", 12},
        {"a broken byte as its escape", "a\xff", 5},
        {"empty", "", 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(display_width(c.text), c.width) << c.name;
        // What the command line prints is the escaped text: it takes the same columns.
        EXPECT_EQ(display_width(visible(c.text)), c.width) << c.name;
    }
}

}  // namespace visible_test
}  // namespace zbc
