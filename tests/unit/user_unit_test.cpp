// The systemd user unit for a headless server PC, read as systemd reads it.
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "core/base/exit_status.hpp"
#include "support/support.hpp"

namespace zbc::test {
namespace user_unit_test {

// "Section.Key" to its values, in order.
std::multimap<std::string, std::string> read_unit(const std::string& text) {
    std::multimap<std::string, std::string> out;
    std::istringstream lines(text);
    std::string section;
    for (std::string l; std::getline(lines, l);) {
        if (l.empty() || l[0] == '#' || l[0] == ';') continue;
        if (l.front() == '[' && l.back() == ']') {
            section = l.substr(1, l.size() - 2);
            continue;
        }
        auto eq = l.find('=');
        if (eq != std::string::npos) out.emplace(section + "." + l.substr(0, eq), l.substr(eq + 1));
    }
    return out;
}

TEST(UserUnit, RestartsOnFailureButNotWhileAnotherInstanceHoldsTheFolder) {
    auto unit = read_unit(read_file(fs::path(ZBC_SOURCE_DIR) / "packaging/linux/zelk-bridge-connect.service"));
    auto one = [&](const std::string& key) {
        EXPECT_EQ(unit.count(key), 1u) << key;
        auto it = unit.find(key);
        return it == unit.end() ? std::string() : it->second;
    };
    EXPECT_EQ(one("Service.ExecStart"), "/usr/bin/zelk-bridge-connect --headless --serve");
    EXPECT_EQ(one("Service.Restart"), "on-failure");
    // The status a headless start exits with when a desktop (or any instance) holds the data folder.
    EXPECT_EQ(one("Service.RestartPreventExitStatus"), std::to_string(start_folder_in_use));
    // A user unit cannot order itself after the system's network target: it would only look as if it did.
    for (const auto& [key, value] : unit) EXPECT_EQ(value.find("network-online.target"), std::string::npos) << key;
    EXPECT_EQ(one("Install.WantedBy"), "default.target");
}

}  // namespace user_unit_test
}  // namespace zbc::test
