// The Debian package of this build (made by cpack after the build, see scripts/test.sh), unpacked with
// dpkg-deb -x into a temporary folder instead of a system-wide install: its fields, where its files
// land, and the unpacked program run from there.
#include <csignal>
#include <cstdlib>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/base/identity.hpp"
#include "support/support.hpp"
#include "support/update_kit.hpp"

#ifndef ZBC_PACKAGE_DIR
#define ZBC_PACKAGE_DIR ""
#endif
#ifndef ZBC_FRPC_PATH
#define ZBC_FRPC_PATH ""
#endif
#ifndef ZBC_SHELL_BUILT
#define ZBC_SHELL_BUILT 0
#endif

namespace zbc::test {
namespace {

using namespace std::chrono_literals;

std::string q(const fs::path& p) { return "'" + p.string() + "'"; }

std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

std::string architecture() { return trimmed(sh("dpkg --print-architecture")); }

// The package cpack made from this build: present and not older than the built program.
std::optional<fs::path> built_package(std::string& why) {
    fs::path deb = fs::path(ZBC_PACKAGE_DIR) /
                   (std::string(identity::package) + "_" + std::string(identity::version) + "_" + architecture() + ".deb");
    if (!fs::exists(deb)) {
        why = deb.string() + " is not there";
        return std::nullopt;
    }
    if (fs::last_write_time(deb) < fs::last_write_time(program())) {
        why = deb.string() + " is older than the built program";
        return std::nullopt;
    }
    return deb;
}

class Package : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        auto found = built_package(why);
        if (!found) {
            const std::string hint = why + "; make it with: cpack --config build/CPackConfig.cmake -G DEB -B build/package";
            // CI builds the package before the tests; there its absence is a failure.
            if (std::getenv("ZBC_REQUIRE_PACKAGE") != nullptr) FAIL() << hint;
            GTEST_SKIP() << hint;
        }
        deb = *found;
        sh("dpkg-deb -x " + q(deb) + " " + q(root.path()));
    }

    std::string field(const std::string& name) const { return trimmed(sh("dpkg-deb -f " + q(deb) + " " + name)); }
    // The package names of Depends, without their versions.
    std::set<std::string> depends() const {
        std::set<std::string> out;
        std::istringstream in(field("Depends"));
        for (std::string item; std::getline(in, item, ',');) {
            item.erase(0, item.find_first_not_of(' '));
            out.insert(item.substr(0, item.find_first_of(" (")));
        }
        return out;
    }
    fs::path bin(const std::string& name) const { return root / "usr" / "bin" / name; }

    fs::path deb;
    TempDir root;
};

TEST_F(Package, FieldsNameTheProgramAndTheLibrariesItLinks) {
    EXPECT_EQ(field("Package"), identity::package);
    EXPECT_EQ(field("Version"), identity::version);
    EXPECT_EQ(field("Architecture"), architecture());
    // The summary line, then the long description that package managers show under it.
    std::string description = field("Description");
    EXPECT_EQ(description.substr(0, description.find('\n')), identity::description);
    EXPECT_NE(description.find("\n A per-user tray program"), std::string::npos) << description;

    // Depends as dpkg-shlibdeps found it and the packaging added: package names, each maybe with a version.
    const std::set<std::string> depends = this->depends();
    std::vector<std::string> wanted = {"libc6", "libstdc++6", "libcurl4", "libarchive13", "libsodium23", "libfmt9", "libsystemd0"};
    if (ZBC_SHELL_BUILT)
        for (const char* qt : {"libqt6core6", "libqt6widgets6", "libqt6webenginewidgets6", "libqt6webenginecore6",
                               "libqt6webchannel6"})
            wanted.emplace_back(qt);
    for (const auto& w : wanted) EXPECT_TRUE(depends.contains(w)) << w << " is missing from " << field("Depends");
    for (const auto& d : depends) EXPECT_EQ(d.find("frpc"), std::string::npos) << "frpc is not a Debian package";
}

TEST_F(Package, FilesLandWhereTheSystemLooksForThem) {
    struct Entry {
        std::string path;
        unsigned mode;
    };
    std::vector<Entry> files = {
        {"usr/bin/zelk-bridge-connect", 0755},
        {"usr/share/applications/com.zelk.bridge-connect.desktop", 0644},
        {"usr/share/icons/hicolor/scalable/apps/com.zelk.bridge-connect.svg", 0644},
        {"usr/share/metainfo/com.zelk.bridge-connect.metainfo.xml", 0644},
        {"usr/lib/systemd/user/zelk-bridge-connect.service", 0644},
        {"usr/share/doc/zelk-bridge-connect/copyright", 0644},
        {"usr/share/doc/zelk-bridge-connect/changelog.gz", 0644},
        {"usr/share/man/man1/zelk-bridge-connect.1.gz", 0644},
    };
    for (int size : {16, 24, 32, 48, 64, 128, 256})
        files.push_back({fmt::format("usr/share/icons/hicolor/{0}x{0}/apps/com.zelk.bridge-connect.png", size), 0644});
    if (ZBC_SHELL_BUILT) {
        files.push_back({"usr/bin/zelk-bridge-connect-window", 0755});
        files.push_back({"usr/share/man/man1/zelk-bridge-connect-window.1.gz", 0644});
        files.push_back({"usr/lib/zelk-bridge-connect/desktop.so", 0644});
    }
    const bool ships_frpc = std::string(ZBC_FRPC_PATH).size() > 0;
    if (ships_frpc) files.push_back({"usr/bin/frpc", 0755});
    for (const auto& f : files) {
        SCOPED_TRACE(f.path);
        struct stat st {};
        ASSERT_EQ(::lstat((root / f.path).c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, f.mode);
    }
    EXPECT_EQ(fs::exists(bin("frpc")), ships_frpc) << "frpc ships only when the build names one";

    // Everything under /usr, owned by root, nothing else in the package.
    std::set<std::string> listed;
    std::istringstream listing(sh("dpkg-deb -c " + q(deb)));
    for (std::string line; std::getline(listing, line);) {
        std::istringstream cols(line);
        std::string perms, owner, size, date, time, path;
        cols >> perms >> owner >> size >> date >> time >> path;
        EXPECT_EQ(owner, "root/root") << line;
        EXPECT_TRUE(path.starts_with("./usr/")) << line;
        if (perms[0] == '-') listed.insert(path.substr(2));
    }
    EXPECT_EQ(listed.size(), files.size()) << "files besides the expected ones";
    for (const auto& f : files) EXPECT_TRUE(listed.contains(f.path)) << f.path;

    // The desktop entry and the user unit name what the package holds.
    std::string entry = read_file(root / "usr/share/applications/com.zelk.bridge-connect.desktop");
    EXPECT_NE(entry.find("\nExec=zelk-bridge-connect\n"), std::string::npos) << entry;
    EXPECT_NE(entry.find("\nIcon=com.zelk.bridge-connect\n"), std::string::npos) << entry;
    std::string unit = read_file(root / "usr/lib/systemd/user/zelk-bridge-connect.service");
    EXPECT_NE(unit.find("\nExecStart=/usr/bin/zelk-bridge-connect --headless --serve\n"), std::string::npos) << unit;
}

// dpkg-shlibdeps sees only the libraries a file links; the program opens libcurl, libarchive and its
// desktop module when a call needs them. Every library a file of the package loads, either way, comes
// from a package that Depends names.
TEST_F(Package, DependsNamesEveryLibraryItsFilesLoad) {
    TempDir home;
    const std::string env = "env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM HOME=" + q(home.path()) +
                            " XDG_DATA_HOME=" + q(home / "data") + " XDG_CONFIG_HOME=" + q(home / "config") +
                            " XDG_RUNTIME_DIR= BRIDGE_URL=http://127.0.0.1:" + std::to_string(free_port()) +
                            " LD_DEBUG=files,libs ";
    const std::string program = q(bin("zelk-bridge-connect"));
    // The doctor asks the service (libcurl) and writes a bundle (libarchive); without a display the desktop
    // loads its module before it says so.
    std::vector<std::string> runs = {program + " doctor --bundle " + q(home / "bundle.tar")};
    if (ZBC_SHELL_BUILT) {
        runs.push_back(program);
        runs.push_back(q(bin("zelk-bridge-connect-window")));
    }
    std::string log;
    for (const auto& r : runs) log += sh(env + r + " 2>&1 || true");

    const std::regex loaded(R"(file=(\S+) \[\d+\];\s+(needed|dynamically loaded) by (\S+))");
    const std::regex at(R"((calling init:|trying file=)\s*(/\S+))");
    std::map<std::string, std::string> path_of;  // file name -> where the loader found it
    std::set<std::string> wanted;                // file names a file of the package loads
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (std::regex_search(line, m, at)) path_of[fs::path(m[2].str()).filename().string()] = m[2];
        if (std::regex_search(line, m, loaded) && m[3].str().starts_with(root.path().string()) &&
            !m[1].str().starts_with(root.path().string()))
            wanted.insert(m[1]);
    }
    for (std::string lib : {"libcurl.so.4", "libarchive.so.13"})
        EXPECT_TRUE(wanted.contains(lib)) << lib << " was not loaded:\n" << log;
    if (ZBC_SHELL_BUILT) EXPECT_TRUE(wanted.contains("libQt6Widgets.so.6")) << log;

    const std::set<std::string> depends = this->depends();
    for (const auto& lib : wanted) {
        SCOPED_TRACE(lib);
        ASSERT_TRUE(path_of.contains(lib)) << log;
        // Debian 12 records some libraries under /lib, others under /usr/lib.
        std::string p = path_of[lib];
        std::string other = p.starts_with("/usr/") ? p.substr(4) : "/usr" + p;
        ShellRun owner = shell("dpkg -S " + q(p) + " 2>/dev/null || dpkg -S " + q(other));
        ASSERT_EQ(owner.status, 0) << p << " belongs to no package";
        std::string package = owner.out.substr(0, owner.out.find_first_of(":"));
        EXPECT_TRUE(depends.contains(package)) << package << " (" << lib << ") is missing from " << field("Depends");
    }
}

// The checks a Debian user's tools make: lintian, the AppStream and desktop-entry validators, man.
TEST_F(Package, DebiansToolsAcceptIt) {
    for (const char* tool : {"lintian", "appstreamcli", "desktop-file-validate", "groff"}) {
        if (shell(std::string("command -v ") + tool + " >/dev/null").status == 0) continue;
        const std::string hint = std::string(tool) + " is not installed (scripts/install-deps.sh --tests)";
        if (std::getenv("ZBC_REQUIRE_PACKAGE") != nullptr) FAIL() << hint;
        GTEST_SKIP() << hint;
    }
    // Errors fail; warnings and notes are shown.
    ShellRun lint = shell("lintian --tag-display-limit 0 " + q(deb) + " 2>&1");
    std::istringstream tags(lint.out);
    for (std::string line; std::getline(tags, line);) EXPECT_FALSE(line.starts_with("E: ")) << lint.out;
    EXPECT_EQ(lint.status, 0) << lint.out;

    ShellRun appstream =
        shell("appstreamcli validate --no-net " + q(root / "usr/share/metainfo/com.zelk.bridge-connect.metainfo.xml") + " 2>&1");
    EXPECT_EQ(appstream.status, 0) << appstream.out;
    ShellRun entry = shell("desktop-file-validate " + q(root / "usr/share/applications/com.zelk.bridge-connect.desktop") + " 2>&1");
    EXPECT_EQ(entry.status, 0) << entry.out;
    EXPECT_EQ(entry.out, "");

    // The manual page renders without a warning and gives each command the usage the help gives it.
    ShellRun man = shell("zcat " + q(root / "usr/share/man/man1/zelk-bridge-connect.1.gz") +
                         " | groff -man -Tutf8 -P-cbou -ww 2>&1");
    ASSERT_EQ(man.status, 0) << man.out;
    EXPECT_EQ(man.out.find("warning"), std::string::npos) << man.out;
    std::istringstream help(sh(q(bin("zelk-bridge-connect")) + " help"));
    int commands = 0;
    for (std::string line; std::getline(help, line);) {
        // "  list [--json]      List the ...": a command's usage, then two spaces or more.
        if (!line.starts_with("  ") || line.size() < 3 || line[2] < 'a' || line[2] > 'z') continue;
        std::string usage = line.substr(2, line.find("  ", 2) - 2);
        ++commands;
        EXPECT_NE(man.out.find("\n       " + usage + "\n"), std::string::npos) << usage << " is not in the manual page";
    }
    EXPECT_GE(commands, 9) << "the help lists no commands";
    EXPECT_TRUE(read_file(root / "usr/share/doc/zelk-bridge-connect/copyright")
                    .starts_with("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"));
}

TEST_F(Package, TheUnpackedProgramRunsFromWhereItLanded) {
    EXPECT_EQ(sh(q(bin("zelk-bridge-connect")) + " --version"), std::string(identity::version) + "\n");
    if (ZBC_SHELL_BUILT) {
        // Its libraries resolve: it starts and says it is only started by the program itself.
        std::string out = sh("status=0; " + q(bin("zelk-bridge-connect-window")) + " 2>&1 || status=$?; echo \"exit $status\"");
        EXPECT_TRUE(out.ends_with("exit 2\n")) << out;
        EXPECT_NE(out.find("is started by Zelk Bridge Connect itself"), std::string::npos) << out;
        // The desktop module loads from where it landed: without a display, the desktop itself says so.
        out = sh("status=0; env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM " + q(bin("zelk-bridge-connect")) +
                 " 2>&1 || status=$?; echo \"exit $status\"");
        EXPECT_TRUE(out.ends_with("exit 1\n")) << out;
        EXPECT_NE(out.find("there is no display to show the window and tray on"), std::string::npos) << out;
    }

    // The headless console.
    {
        Headless h(Headless::Options{.program = bin("zelk-bridge-connect")});
        EXPECT_EQ(h.call("list_connections")["result"], Json::array());
        Json state = h.call("update_state")["result"];
        EXPECT_EQ(state["version"], identity::version);
        // A system install is updated by the system's package manager, never by itself, and says so.
        EXPECT_EQ(state["updates"], "package") << state.dump();
        Json check = h.call("check_updates");
        EXPECT_EQ(check["ok"], false);
        EXPECT_EQ(check["error"], "Updates come from your package manager.") << check.dump();
        h.close_input();
        EXPECT_EQ(h.wait_exit(), 0) << h.error_text();
    }

    // The user unit's command, asked through the command line of the same unpacked program.
    Headless served(Headless::Options{.args = {"--serve"}, .program = bin("zelk-bridge-connect")});
    const fs::path& home = served.home();
    std::string env = "env HOME=" + q(home) + " XDG_DATA_HOME=" + q(home / "data") + " XDG_CONFIG_HOME=" +
                      q(home / "config") + " XDG_RUNTIME_DIR=" + q(home / "run") + " ";
    std::string listed;
    EXPECT_TRUE(eventually([&] {
        try {
            listed = sh(env + q(bin("zelk-bridge-connect")) + " list --json 2>&1");
            return true;
        } catch (const std::exception&) {
            return false;
        }
    })) << "the served instance never answered";
    EXPECT_EQ(trimmed(listed), "[]");
    served.kill(SIGTERM);
    EXPECT_EQ(served.wait_exit(), 0) << served.error_text();
}

}  // namespace
}  // namespace zbc::test
