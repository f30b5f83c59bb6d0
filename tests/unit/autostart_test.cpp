// The start-at-login texts, read back the way a desktop session reads them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/login/autostart.hpp"
#include "core/base/identity.hpp"

namespace zbc {
namespace autostart_test {

// The Exec value as a launcher splits it: string escapes first, then the quoting rules, then %%.
std::vector<std::string> parse_exec(const std::string& value) {
    std::string unescaped;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '\\' && i + 1 < value.size()) {
            char n = value[++i];
            unescaped += n == 's' ? ' ' : n == 'n' ? '\n' : n == 't' ? '\t' : n == 'r' ? '\r' : n;
            if (n != 's' && n != 'n' && n != 't' && n != 'r' && n != '\\') unescaped.insert(unescaped.size() - 1, "\\");
        } else {
            unescaped += value[i];
        }
    }
    std::vector<std::string> args;
    std::string cur;
    bool in_arg = false, quoted = false;
    for (std::size_t i = 0; i < unescaped.size(); ++i) {
        char c = unescaped[i];
        if (quoted) {
            if (c == '\\' && i + 1 < unescaped.size() && std::string("\"`$\\").find(unescaped[i + 1]) != std::string::npos) {
                cur += unescaped[++i];
            } else if (c == '"') {
                quoted = false;
            } else {
                cur += c;
            }
        } else if (c == '"') {
            quoted = in_arg = true;
        } else if (c == ' ') {
            if (in_arg) args.push_back(cur);
            cur.clear();
            in_arg = false;
        } else {
            cur += c;
            in_arg = true;
        }
    }
    if (in_arg) args.push_back(cur);
    for (auto& a : args) {
        std::string out;
        for (std::size_t i = 0; i < a.size(); ++i) {
            out += a[i];
            if (a[i] == '%' && i + 1 < a.size() && a[i + 1] == '%') ++i;
        }
        a = out;
    }
    return args;
}

std::string line_of(const std::string& text, const std::string& key) {
    auto at = text.find("\n" + key + "=");
    if (at == std::string::npos) return {};
    at += key.size() + 2;
    return text.substr(at, text.find('\n', at) - at);
}

TEST(Autostart, ExecLineGivesTheExecutableBackAndThenHidden) {
    const char* paths[] = {
        "/usr/bin/zelk-bridge-connect",
        "/home/ann/My Apps/zelk-bridge-connect",
        "/opt/a \"quoted\" b/zbc",
        "/opt/$HOME/`id`/zbc",
        "/opt/back\\slash/zbc",
        "/opt/100% sure/zbc",
        "/opt/it's;here&(now)|<x>~*?#/zbc",
        "/opt/Zürich — büro/zbc",
        "/opt/tab\tin name/zbc",
    };
    for (std::string p : paths) {
        if (p.find('\t') != std::string::npos) {
            EXPECT_FALSE(desktop_entry_text(p)) << "a control character cannot be carried: " << p;
            continue;
        }
        auto text = desktop_entry_text(p);
        ASSERT_TRUE(text) << p;
        EXPECT_EQ(parse_exec(line_of(*text, "Exec")), (std::vector<std::string>{p, "--hidden"})) << line_of(*text, "Exec");
    }
}

TEST(Autostart, DesktopEntryNamesTheApplication) {
    auto text = desktop_entry_text("/usr/bin/zelk-bridge-connect");
    ASSERT_TRUE(text);
    EXPECT_EQ(text->substr(0, 16), "[Desktop Entry]\n");
    EXPECT_EQ(line_of(*text, "Type"), "Application");
    EXPECT_EQ(line_of(*text, "Name"), "Zelk Bridge Connect");
    EXPECT_EQ(line_of(*text, "Comment"), std::string(identity::description));
}

TEST(Autostart, LaunchAgentRunsTheExecutableHiddenAtLoad) {
    std::string text = launch_agent_text("/Applications/A & B <x>.app/Contents/MacOS/zelk-bridge-connect");
    EXPECT_NE(text.find("<key>Label</key>\n  <string>com.zelk.bridge-connect</string>"), std::string::npos);
    EXPECT_NE(text.find("<array>\n    <string>/Applications/A &amp; B &lt;x&gt;.app/Contents/MacOS/zelk-bridge-connect"
                        "</string>\n    <string>--hidden</string>\n  </array>"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("<key>RunAtLoad</key>\n  <true/>"), std::string::npos);
}

}  // namespace autostart_test
}  // namespace zbc
