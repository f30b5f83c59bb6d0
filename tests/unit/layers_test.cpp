// The core's folders stand bottom to top: a folder may include its own files and those of folders
// below it, never one above. docs/architecture.md draws the same order.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

namespace layers_test {

namespace fs = std::filesystem;

// The position in this list is the folder's floor, and so decides what it may include. A new
// folder under src/core has to be entered here, or the first test fails.
const std::vector<std::string> bottom_to_top = {
    "base",   "runtime", "http",  "store",  "history", "service", "tunnels", "checks",
    "connections", "surface", "instance", "login", "update", "doctor", "app",
};

// The -1 for an unknown folder is lower than any real floor and would pass as "below", so callers
// check for it before comparing.
int floor_of(const std::string& folder) {
    auto it = std::find(bottom_to_top.begin(), bottom_to_top.end(), folder);
    return it == bottom_to_top.end() ? -1 : static_cast<int>(it - bottom_to_top.begin());
}

struct Include {
    fs::path file;
    std::string folder;    // of the file
    std::string included;  // the folder it names
};

// Goes line by line and keeps quoted includes of the form `core/<folder>/...`; others are passed
// over. A file's own folder is the name of the directory that directly holds it.
std::vector<Include> core_includes(const fs::path& core) {
    std::vector<Include> out;
    const std::regex include(R"re(^\s*#\s*include\s+"core/([^/"]+)/[^"]+")re");
    for (const auto& e : fs::recursive_directory_iterator(core)) {
        if (!e.is_regular_file()) continue;
        std::string folder = e.path().parent_path().filename().string();
        std::ifstream in(e.path());
        std::string line;
        std::smatch m;
        while (std::getline(in, line))
            if (std::regex_search(line, m, include)) out.push_back({e.path(), folder, m[1]});
    }
    return out;
}

TEST(Layers, EveryCoreFileSitsInAKnownFolder) {
    const fs::path core = fs::path(ZBC_SOURCE_DIR) / "src" / "core";
    for (const auto& e : fs::directory_iterator(core)) {
        SCOPED_TRACE(e.path().string());
        EXPECT_TRUE(e.is_directory()) << "a file at the top of src/core";
        EXPECT_GE(floor_of(e.path().filename().string()), 0) << "a folder missing from the order";
    }
}

TEST(Layers, NoIncludeRunsBackUp) {
    const auto includes = core_includes(fs::path(ZBC_SOURCE_DIR) / "src" / "core");
    // If the pattern matched nothing, the loop would have nothing to check and the test would pass
    // empty.
    ASSERT_FALSE(includes.empty());
    for (const auto& i : includes) {
        SCOPED_TRACE(i.file.string());
        ASSERT_GE(floor_of(i.included), 0) << "includes an unknown folder " << i.included;
        // Equal floors are a folder including itself. `http` (2) may include `base` (0), but not
        // `store` (3).
        EXPECT_LE(floor_of(i.included), floor_of(i.folder)) << i.folder << " includes " << i.included << ", above it";
    }
}

}  // namespace layers_test
