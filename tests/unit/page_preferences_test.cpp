/*
 * Checks a small set of named texts that is kept on disk as one JSON object. PreferenceFile::parse
 * judges a text against the limits, and `load` turns a path into values plus a problem to report.
 * An object built on a path and starting values stores each accepted `set` or `remove` in the
 * file. The tests therefore change values through such an object and load the path anew to see
 * what was really stored.
 */
#include "shell/window/preferences.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/support.hpp"

namespace zbc::window {
namespace page_preferences_test {

using test::file_mode;
using test::read_file;
using test::TempDir;
using test::write_file;

// A single fault refuses the whole text: a value that is not a string, an empty name or one with a
// space, a name given twice, or a limit passed.
TEST(PagePreferences, ReadsOnlyAnObjectOfShortTexts) {
    struct Case {
        std::string text;
        bool ok;
    };
    const std::string long_value(PreferenceFile::most_value_bytes + 1, 'x');
    std::string many = "{";
    // The loop runs up to and including most_keys, which makes one name more than allowed.
    for (std::size_t i = 0; i <= PreferenceFile::most_keys; ++i) many += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":\"v\"";
    many += "}";
    const Case cases[] = {
        {R"({"zelk-bridge-theme":"dark","autostart-asked":"1"})", true},
        {"{}", true},
        {R"(["dark"])", false},
        {R"({"zelk-bridge-theme":1})", false},
        {R"({"zelk-bridge-theme":null})", false},
        {R"({"a b":"x"})", false},
        {R"({"":"x"})", false},
        {R"({"t":")" + long_value + "\"}", false},
        {many, false},
        {R"({"t":"dark")", false},
        {R"({"t":"a","t":"b"})", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 80));
        auto v = PreferenceFile::parse(c.text);
        EXPECT_EQ(v.has_value(), c.ok) << (v ? "" : v.error().message);
    }
    auto v = PreferenceFile::parse(R"({"zelk-bridge-theme":"dark","autostart-asked":"1"})");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->at("zelk-bridge-theme"), "dark");
}

TEST(PagePreferences, AFileThatDoesNotReadStartsEmptyWithItsReasonAndTheNextChangeWritesAGoodOne) {
    TempDir dir;
    const auto path = dir / "page-preferences.json";
    EXPECT_TRUE(PreferenceFile::load(path).values.empty());
    EXPECT_TRUE(PreferenceFile::load(path).problem.empty()) << "a first start has nothing to report";

    write_file(path, "{\"zelk-bridge-theme\": 7}");
    auto loaded = PreferenceFile::load(path);
    EXPECT_TRUE(loaded.values.empty());
    EXPECT_NE(loaded.problem.find("page-preferences.json"), std::string::npos) << loaded.problem;

    // Starts from the empty values of the failed load, so the next change writes a whole new file
    // and nothing of the bad one is kept.
    PreferenceFile file(path, loaded.values);
    ASSERT_TRUE(file.set("zelk-bridge-theme", "dark"));
    auto again = PreferenceFile::load(path);
    EXPECT_TRUE(again.problem.empty()) << again.problem;
    // The extra parentheses keep the preprocessor from splitting the braces at their comma into
    // two macro arguments.
    EXPECT_EQ(again.values, (PreferenceFile::Values{{"zelk-bridge-theme", "dark"}}));

    ASSERT_TRUE(file.remove("zelk-bridge-theme"));
    EXPECT_TRUE(PreferenceFile::load(path).values.empty());

    // Not a regular file: refused without waiting on it.
    const auto fifo = dir / "fifo.json";
    // Nothing opens the other end, so a plain blocking open for reading would hang here.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto from_fifo = PreferenceFile::load(fifo);
    EXPECT_TRUE(from_fifo.values.empty());
    EXPECT_FALSE(from_fifo.problem.empty());
}

TEST(PagePreferences, RefusesWhatPassesTheLimitsAndKeepsTheRest) {
    TempDir dir;
    const auto path = dir / "page-preferences.json";
    PreferenceFile file(path);
    ASSERT_TRUE(file.set("zelk-bridge-theme", "dark"));
    EXPECT_EQ(file_mode(path), 0600u) << "a new file is private";
    // Empties the set again so that exactly most_keys names fit in the loop below. The refused
    // calls in between must not take up room either, or the loop's last `set` would fail.
    ASSERT_TRUE(file.remove("zelk-bridge-theme"));
    EXPECT_FALSE(file.set("a b", "x"));
    EXPECT_FALSE(file.set(std::string(PreferenceFile::most_key_bytes + 1, 'k'), "x"));
    EXPECT_FALSE(file.set("t", std::string(PreferenceFile::most_value_bytes + 1, 'x')));
    for (std::size_t i = 0; i < PreferenceFile::most_keys; ++i) ASSERT_TRUE(file.set("k" + std::to_string(i), "v"));
    EXPECT_FALSE(file.set("one-more", "v"));
    EXPECT_TRUE(file.set("k0", "changed")) << "an existing name can always change";
    auto loaded = PreferenceFile::load(path);
    // The loaded file shows that the refused name was not stored and that changing `k0` did not
    // add to the count.
    EXPECT_EQ(loaded.values.size(), PreferenceFile::most_keys);
    EXPECT_EQ(loaded.values.at("k0"), "changed");
}

// Letters outside ASCII have to come out as escapes, among them U+2028, a line separator. Parsing
// the result must give back the very same bytes, so escaping loses nothing.
TEST(PagePreferences, TheScriptTextIsPlainAsciiJson) {
    const std::string json = PreferenceFile::json({{"t", "d\xc3\xa9j\xc3\xa0 \xe2\x80\xa8 </script> \"q\""}});
    for (unsigned char c : json) EXPECT_LT(c, 0x80u);
    EXPECT_EQ(json.find('\n'), std::string::npos);
    auto back = PreferenceFile::parse(json);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->at("t"), "d\xc3\xa9j\xc3\xa0 \xe2\x80\xa8 </script> \"q\"");
}

}  // namespace page_preferences_test
}  // namespace zbc::window
