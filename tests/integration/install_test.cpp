// Unpacking and swapping bundles: hostile archives are refused and write nothing outside the private
// folder; a good one trades places with the installed bundle in one step.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/update/install.hpp"
#include "core/update/updater.hpp"
#include "support/support.hpp"
#include "support/update_kit.hpp"

namespace zbc {
namespace install_test {

namespace fs = std::filesystem;
using test::sh;

// Puts a 0.8.2 bundle in a temporary folder and feeds real archives to the install functions,
// judging the result by running the installed program and looking at the files. The calls go
// locate, prepare, install, then undo where wanted, with remove_leftovers last; the Bundle that
// locate returns is passed to the later ones. Hostile archives are made with the shell and tar, so
// their entries are stored as a real tar stores them.
class InstallTest : public ::testing::Test {
protected:
    void SetUp() override {
        test::make_bundle(tmp / "apps");
        // The folder and the program inside share a name, hence the doubled part. A failed
        // assertion here keeps the test body from running with an empty bundle.
        auto b = install::locate(tmp / "apps" / "zelk-bridge-connect" / "zelk-bridge-connect");
        ASSERT_TRUE(b) << b.error().message;
        bundle = *b;
        fs::create_directories(outside);
        fs::create_directories(tree);
    }
    // Builds a package with `script` run in the tree folder, then `tar_args` to make the archive.
    fs::path package(const std::string& script, const std::string& tar_args) {
        if (!script.empty()) sh("cd '" + tree.string() + "' && " + script);
        fs::path p = tmp / "p.tar.gz";
        // tar_args goes into the command unquoted, so a case can pass options, several names or
        // further shell commands after a semicolon.
        sh("cd '" + tree.string() + "' && tar -czf '" + p.string() + "' " + tar_args);
        return p;
    }
    Result<void> install(const fs::path& p) {
        // An error from prepare is returned as it is, so the message tells which step refused.
        if (auto r = install::prepare(bundle); !r) return r;
        auto r = install::install(bundle, p, "0.9.0", [](std::string_view) {});
        return r;
    }
    // A refusal has two sides: nothing landed in the outside folder, and the installed program
    // still answers with the old version.
    void expect_untouched() {
        EXPECT_TRUE(fs::is_empty(outside)) << "something was written outside the bundle";
        EXPECT_EQ(sh(bundle.root.string() + "/zelk-bridge-connect --version"), "0.8.2\n");
    }

    // Must stay ahead of outside and tree: members are initialised in the order they are declared,
    // and both take their path from this one.
    test::TempDir tmp;
    fs::path outside = tmp / "outside";
    fs::path tree = tmp / "tree";
    install::Bundle bundle;
};

TEST_F(InstallTest, HostileArchivesAreRefused) {
    const std::string out = outside.string();
    // script lays out the tree and tar_args packs it. -P keeps the leading slashes and dots that
    // tar would strip, and --transform renames while packing: a/f is stored as ../outside/dotdot,
    // and d/f as l/f, behind a link l that points outside. Two names of one file make tar store
    // the second, g, as a hard link.
    struct Case {
        const char* name;
        std::string script;
        std::string tar_args;
        std::string error;
    } cases[] = {
        {"absolute path", "echo x > '" + out + "/abs'", "-P '" + out + "/abs'",
         "the package cannot be unpacked (Path is absolute)."},
        {"dot dot", "mkdir -p a && echo x > a/f", "-P --transform 's,^a/f,../outside/dotdot,' a/f",
         "the package cannot be unpacked (Path contains '..')."},
        {"through a link", "ln -s '" + out + "' l && mkdir -p d && echo x > d/f", "l --transform 's,^d/f,l/f,' d/f",
         "the package cannot be unpacked (Cannot extract through symlink l/f)."},
        {"hard link", "echo x > f && ln f g", "f g", "the package holds g, which is neither a file, a folder nor a link."},
        {"named pipe", "mkfifo p", "p", "the package holds p, which is neither a file, a folder nor a link."},
        {"not a tar", "", "--version >/dev/null; echo junk | gzip > '" + (tmp / "p.tar.gz").string() + "'; true",
         "the package is not a gzip'd tar (Unrecognized archive format)."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty tree, since names such as f or l could clash with those
        // of another case.
        fs::remove_all(tree);
        fs::create_directories(tree);
        auto r = install(package(c.script, c.tar_args));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, c.error);
        fs::remove(outside / "abs");  // the fixture's own file for the first case
        expect_untouched();
        // Clears the private folder so that prepare starts afresh in the next case.
        install::remove_leftovers(bundle);
    }
}

TEST_F(InstallTest, AGoodBundleTakesThePlaceOfTheOldOneWithoutSpecialBits) {
    auto p = test::make_package(tmp.path(), {.record = tmp / "record"});
    // Add a set-user-id file to the same tree and pack again.
    fs::path t = tmp / "tree-0.9.0";
    test::write_file(t / "helper", "#!/bin/sh\n");
    ::chmod((t / "helper").c_str(), 04777);
    sh("tar -czf '" + p.string() + "' -C '" + t.string() + "' .");
    std::vector<std::string> steps;
    ASSERT_TRUE(install::prepare(bundle));
    auto r = install::install(bundle, p, "0.9.0", [&](std::string_view s) { steps.emplace_back(s); });
    ASSERT_TRUE(r) << r.error().message;
    // The order shows that the checks are done before the swap touches the installed bundle.
    EXPECT_EQ(steps, (std::vector<std::string>{"unpacked", "checked", "swapped"}));
    EXPECT_EQ(sh(bundle.root.string() + "/zelk-bridge-connect --version"), "0.9.0\n");
    // The file was packed with mode 04777; 0755 means that the set-user-id bit and the write bits
    // of group and others were taken off.
    EXPECT_EQ(test::file_mode(bundle.root / "helper"), 0755u);
    // The previous bundle waits in the private folder until undo or the next start.
    EXPECT_EQ(sh((bundle.work / "bundle" / "zelk-bridge-connect").string() + " --version"), "0.8.2\n");
    // undo needs the old bundle that waits in the private folder, so it has to come before
    // remove_leftovers, which deletes that folder.
    ASSERT_TRUE(install::undo(bundle));
    EXPECT_EQ(sh(bundle.root.string() + "/zelk-bridge-connect --version"), "0.8.2\n");
    install::remove_leftovers(bundle);
    EXPECT_FALSE(fs::exists(bundle.work));
}

TEST_F(InstallTest, TheReleaseScriptMakesAnInstallableSignedPackage) {
    test::Signer key(tmp / "keys", "release");
    fs::path frpc = tmp / "frpc";
    test::write_file(frpc, "#!/bin/sh\n");
    fs::path build = fs::path(test::program()).parent_path().parent_path();
    sh(std::string(ZBC_SOURCE_DIR) + "/scripts/make-bundle.sh '" + build.string() + "' '" + frpc.string() + "' '" +
       key.sec.string() + "' '" + (tmp / "out").string() + "' https://downloads.example/bc");
    fs::path p = tmp / "out" / "zelk-bridge-connect-0.8.2-linux-x86_64.tar.gz";
    auto feed = parse_feed(test::read_file(tmp / "out" / "feed-linux-x86_64.json"));
    ASSERT_TRUE(feed) << feed.error().message;
    const Package& entry = feed->packages.at("linux-x86_64");
    EXPECT_EQ(entry.url, "https://downloads.example/bc/zelk-bridge-connect-0.8.2-linux-x86_64.tar.gz");
    // Size and signature in the feed must fit the archive beside it; the signature is checked with
    // the public half of the key the script signed with.
    EXPECT_EQ(entry.size, fs::file_size(p));
    auto pub = parse_public_key(key.key_setting());
    auto sig = parse_signature(*base64_decode(entry.signature));
    ASSERT_TRUE(pub && sig);
    EXPECT_TRUE(verify_file(*pub, *sig, p));
    ASSERT_TRUE(install::prepare(bundle));
    // This is the version already installed, and install accepts it.
    auto r = install::install(bundle, p, "0.8.2", [](std::string_view) {});
    EXPECT_TRUE(r) << r.error().message;
    // A desktop build's bundle carries its desktop module beside the program.
    if (fs::exists(test::desktop_module())) EXPECT_EQ(test::file_mode(bundle.root / "desktop.so"), 0644u);
}

TEST_F(InstallTest, OnlyABundleWithAMarkerInAWritableFolderCanUpdate) {
    auto build_tree = install::locate(test::program());
    ASSERT_FALSE(build_tree);
    EXPECT_TRUE(build_tree.error().message.starts_with("this copy was not installed from a release bundle")) << build_tree.error().message;
    // Replaces the marker with a well-formed one of another application. The platform is right, so
    // the refusal comes from the name.
    test::write_file(bundle.root / "bundle.json", R"({"application":"other","version":"1.0.0","platform":"linux-x86_64"})");
    auto other = install::locate(bundle.root / "zelk-bridge-connect");
    ASSERT_FALSE(other);
    EXPECT_NE(other.error().message.find("is a bundle of other for linux-x86_64"), std::string::npos) << other.error().message;
    // Root is not held back by folder modes, so the last part could not be refused as expected;
    // the checks above have run by then.
    if (::geteuid() == 0) GTEST_SKIP() << "root may write to any folder";
    // Builds the bundle again to restore its marker, so the refusal below comes from the folder's
    // mode.
    test::make_bundle(tmp / "apps");
    ::chmod((tmp / "apps").c_str(), 0555);
    auto locked = install::locate(bundle.root / "zelk-bridge-connect");
    ::chmod((tmp / "apps").c_str(), 0755);
    // The mode is put back before this assertion, because a fatal one returns at once and a
    // read-only folder would hinder the removal of the temporary files.
    ASSERT_FALSE(locked);
    EXPECT_NE(locked.error().message.find("cannot be changed by this user"), std::string::npos);
}

}  // namespace install_test
}  // namespace zbc
