// The seeds a fuzz target's property stands on are what the target takes them for: fuzz-update-signature
// says "only a genuine signature passes", which proves something only while its genuine seeds pass.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/update/updater.hpp"
#include "support/support.hpp"

namespace fuzz_seeds_test {

// Reads in binary so that line endings, which the CRLF seed is about, arrive unchanged. A seed
// that cannot be opened marks the test failed but still returns, with an empty text.
std::string seed(const std::string& name) {
    const std::filesystem::path file = std::filesystem::path(ZBC_SOURCE_DIR) / "fuzz" / "corpus" / "update_signature" / name;
    std::ifstream in(file, std::ios::binary);
    EXPECT_TRUE(in) << name;
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(FuzzSeeds, UpdateSignatureSeedsPassOrFailAsNamed) {
    zbc::test::TempDir dir;
    const auto package = dir.path() / "package";
    // The genuine seeds are signatures over exactly these bytes, newline included, so changing the
    // text makes them fail. The unnamed stream is closed at the end of the statement, which puts
    // the bytes in the file before verify_file reads it.
    std::ofstream(package, std::ios::binary) << "the package's bytes\n";
    auto key = zbc::parse_public_key(seed("public-key-setting"));
    ASSERT_TRUE(key) << key.error().message;

    struct Case {
        const char* file;
        const char* problem;  // empty: passes
    } cases[] = {
        {"genuine-prehashed.minisig", ""},
        {"genuine-legacy.minisig", ""},
        {"crlf.minisig", ""},
        {"tampered-comment.minisig", "the signature's trusted comment does not match its signature."},
        {"three-lines.minisig", "the signature is not a minisign signature."},
        {"other-algorithm.minisig", "the signature uses an algorithm that is not supported."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        auto sig = zbc::parse_signature(seed(c.file));
        // A signature that does not parse passes its error on in the same result type, so cases
        // refused by the parser and by the check are compared alike below.
        auto checked = sig ? zbc::verify_file(*key, *sig, package) : zbc::Result<void>(std::unexpected(sig.error()));
        if (*c.problem == '\0') {
            EXPECT_TRUE(checked) << checked.error().message;
        } else {
            ASSERT_FALSE(checked);
            EXPECT_EQ(checked.error().message, c.problem);
        }
    }
}

}  // namespace fuzz_seeds_test
