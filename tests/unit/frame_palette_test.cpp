// The window's first-frame colours as stored beside the web engine's storage: a file that is not one
// this program wrote gives none (the window then uses its own colours), and never a wrong colour.
#include "shell/window/palette.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/support.hpp"

namespace zbc::window {
namespace frame_palette_test {

namespace fs = std::filesystem;
using test::file_mode;
using test::read_file;
using test::TempDir;
using test::write_file;

// This must be byte for byte what write_palette stores for dark_palette, because the last test
// compares the whole file with it. Member order, lower-case digits and the lack of a closing
// newline therefore all count.
const std::string dark_text =
    R"({"surface":"#0b0f17","header":"#111724","line":"#1f2836","ink":"#e6e9ef","muted":"#8d97a7","accent":"#3b82f6"})";

// Members with other names are ignored and hex digits may be in either case, but a colour must be
// `#` and six digits: `#0b0f1` and `#1f2836cc` are both refused. In the last case `substr(1)`
// drops the opening brace of dark_text so that the padding becomes one more member. That text
// would otherwise be a good palette, so its size of over 8192 bytes is what refuses it.
TEST(FramePalette, ReadsOnlyAFileOfEveryColour) {
    struct Case {
        const char* name;
        std::optional<std::string> text;  // none: no file
        std::optional<PagePalette> palette;
        const char* problem;  // a part of the problem told; "" for none
    } cases[] = {
        {"stored", dark_text, dark_palette, ""},
        {"upper case and another member",
         R"({"later":1,"surface":"#0B0F17","header":"#111724","line":"#1F2836","ink":"#E6E9EF","muted":"#8D97A7","accent":"#3B82F6"})",
         dark_palette, ""},
        {"no file", std::nullopt, std::nullopt, ""},
        {"empty", "", std::nullopt, "frame.json: "},
        {"garbage", "\x89PNG\r\n\x1a\n", std::nullopt, "frame.json: "},
        {"an array", "[\"#0b0f17\"]", std::nullopt, "not an object of colours"},
        {"a colour missing", R"({"surface":"#0b0f17"})", std::nullopt, "no colour `header`"},
        {"a name", R"({"surface":"black","header":"#111724","line":"#1f2836","ink":"#e6e9ef","muted":"#8d97a7","accent":"#3b82f6"})",
         std::nullopt, "`surface` is not a colour"},
        {"short", R"({"surface":"#0b0f1","header":"#111724","line":"#1f2836","ink":"#e6e9ef","muted":"#8d97a7","accent":"#3b82f6"})",
         std::nullopt, "`surface` is not a colour"},
        {"not hex", R"({"surface":"#0b0f17","header":"#11172g","line":"#1f2836","ink":"#e6e9ef","muted":"#8d97a7","accent":"#3b82f6"})",
         std::nullopt, "`header` is not a colour"},
        {"with alpha", R"({"surface":"#0b0f17","header":"#111724","line":"#1f2836cc","ink":"#e6e9ef","muted":"#8d97a7","accent":"#3b82f6"})",
         std::nullopt, "`line` is not a colour"},
        {"a number", R"({"surface":"#0b0f17","header":"#111724","line":"#1f2836","ink":15133167,"muted":"#8d97a7","accent":"#3b82f6"})",
         std::nullopt, "`ink` is not a colour"},
        {"too big", "{\"pad\":\"" + std::string(8192, 'x') + "\"," + dark_text.substr(1), std::nullopt, "read "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path file = dir / "frame.json";
        // Without a text the path stays absent, which must give no palette and no problem. An
        // empty file, by contrast, is told as a problem.
        if (c.text) write_file(file, *c.text);
        // Starts filled so that the cases expecting no problem pass only if read_palette clears
        // the string itself.
        std::string problem = "left over";
        auto read = read_palette(file, problem);
        EXPECT_EQ(read, c.palette);
        // The empty case needs its own exact comparison, since searching for "" succeeds in any
        // string.
        if (*c.problem == '\0') EXPECT_EQ(problem, "");
        else EXPECT_NE(problem.find(c.problem), std::string::npos) << problem;
    }
}

// A plain blocking open of a FIFO for reading waits until a writer comes, and none does here, so a
// reader that waited would hang the test.
TEST(FramePalette, AFolderOrAFifoAtTheNameIsRefusedWithoutWaiting) {
    TempDir dir;
    fs::create_directory(dir / "folder");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    for (const char* name : {"folder", "fifo"}) {
        std::string problem;
        EXPECT_EQ(read_palette(dir / name, problem), std::nullopt) << name;
        EXPECT_NE(problem, "") << name;
    }
}

TEST(FramePalette, WrittenForTheOwnerAloneAndReadBack) {
    TempDir dir;
    const fs::path file = dir / "frame.json";
    ASSERT_TRUE(write_palette(file, dark_palette));
    EXPECT_EQ(file_mode(file), 0600u);
    std::string problem;
    EXPECT_EQ(read_palette(file, problem), dark_palette);
    EXPECT_EQ(read_file(file), dark_text);

    // A link at the name is replaced; what it pointed to stays as it was.
    write_file(dir / "elsewhere", "theirs");
    // The name has to be free first, as create_symlink fails on an existing file.
    fs::remove(file);
    fs::create_symlink(dir / "elsewhere", file);
    ASSERT_TRUE(write_palette(file, light_palette));
    // Writing through the link would leave it a link and change `elsewhere`, so this check and the
    // next together show that the name itself was replaced.
    EXPECT_FALSE(fs::is_symlink(file));
    EXPECT_EQ(read_file(dir / "elsewhere"), "theirs");
    EXPECT_EQ(read_palette(file, problem), light_palette) << problem;
}

}  // namespace frame_palette_test
}  // namespace zbc::window
