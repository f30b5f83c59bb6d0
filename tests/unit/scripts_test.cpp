// The set-up scripts a new user runs: what they install and what they never do. Read, or asked to list
// their packages (--print installs nothing).
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>

#include "support/support.hpp"

namespace zbc::test {
namespace scripts_test {

const fs::path source = ZBC_SOURCE_DIR;

std::set<std::string> listed(const std::string& args) {
    ShellRun r = shell("bash " + (source / "scripts/install-deps.sh").string() + " " + args);
    EXPECT_EQ(r.status, 0) << r.out;
    std::set<std::string> out;
    std::istringstream lines(r.out);
    for (std::string l; std::getline(lines, l);) out.insert(l);
    return out;
}

TEST(Scripts, RunningInstallsOnlyWhatBuildingAndRunningNeedTheTestsGetTheRest) {
    const auto run = listed("--print");
    const auto tests = listed("--tests --print");
    for (std::string needed : {"cmake", "qt6-base-dev", "qt6-webengine-dev", "libcurl4-openssl-dev", "nodejs", "npm"}) {
        EXPECT_TRUE(run.contains(needed)) << needed;
        EXPECT_TRUE(tests.contains(needed)) << needed;
    }
    // A server PC that only runs the program keeps its own database servers and gets no browser or clang.
    for (std::string test_only : {"mariadb-server", "postgresql", "chromium", "clang-19", "xvfb", "libgtest-dev",
                                  "libcpp-httplib-dev", "minisign", "dpkg-dev", "openbox", "trayer",
                                  "lintian", "appstream"}) {
        EXPECT_FALSE(run.contains(test_only)) << test_only;
        EXPECT_TRUE(tests.contains(test_only)) << test_only;
    }
}

TEST(Scripts, NoneTouchesASystemService) {
    for (std::string script : {"scripts/run.sh", "scripts/install-deps.sh", "scripts/test.sh", "scripts/screenshot.sh", "tools/demo"}) {
        const std::string text = read_file(source / script);
        ASSERT_FALSE(text.empty()) << script;
        for (std::string word : {"systemctl", "invoke-rc.d", "update-rc.d"}) EXPECT_EQ(text.find(word), std::string::npos) << script << ": " << word;
    }
}

// A headless start's standard output is the program's alone: what run.sh runs before it goes to
// standard error.
TEST(Scripts, RunShSendsEverythingButTheProgramToStandardError) {
    std::istringstream lines(read_file(source / "scripts/run.sh"));
    int commands = 0;
    for (std::string l; std::getline(lines, l);) {
        if (l.find("#") == 0) continue;
        const bool runs = l.find("cmake ") != std::string::npos || l.find("install-deps.sh") != std::string::npos;
        if (!runs) continue;
        ++commands;
        const bool to_stderr = l.ends_with(">&2");
        const bool read_here = l.find("| grep -q") != std::string::npos;  // its output never reaches ours
        EXPECT_TRUE(to_stderr || read_here) << l;
    }
    EXPECT_GE(commands, 4);
}

}  // namespace scripts_test
}  // namespace zbc::test
