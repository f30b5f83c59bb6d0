/*
 * Tests the parts the updater decides with, without any network: the order of versions, the
 * reading of the update feed, the state record shown to windows, and the built-in settings.
 * Versions and feeds go through parsers that give either a value or a failure, so the tests check
 * for a value before they use one. The state record is changed through a function given to set,
 * which announces the change, and read as a copy through get.
 */
#include <future>

#include <gtest/gtest.h>

#include "core/base/timings.hpp"
#include "core/update/updater.hpp"

namespace zbc {
namespace updater_test {

// Numbers are compared by value, so 0.8.10 comes after 0.8.9 and beta.11 after beta.2. A numeric
// part ranks below one with letters, and a pre-release below its release. The last case is 2 to
// the power of 64, one more than a 64-bit integer holds, so the parts must not be squeezed into
// one.
TEST(Versions, PrecedenceFollowsSemanticVersioning) {
    struct Case {
        const char* lower;
        const char* higher;
    } cases[] = {
        {"0.8.2", "0.8.10"},
        {"0.8.9", "0.9.0"},
        {"0.9.9", "1.0.0"},
        {"0.9.0-rc.1", "0.9.0"},
        {"1.0.0-alpha", "1.0.0-alpha.1"},
        {"1.0.0-alpha.1", "1.0.0-alpha.beta"},
        {"1.0.0-alpha.beta", "1.0.0-beta"},
        {"1.0.0-beta.2", "1.0.0-beta.11"},
        {"1.0.0-beta.11", "1.0.0-rc.1"},
        {"1.0.0-rc.1", "1.0.0"},
        {"1.0.0-9", "1.0.0-10"},
        {"1.0.0-10", "1.0.0-a"},
        {"2.0.0", "18446744073709551616.0.0"},
    };
    for (const auto& c : cases) {
        auto lo = parse_version(c.lower);
        auto hi = parse_version(c.higher);
        ASSERT_TRUE(lo && hi) << c.lower << " / " << c.higher;
        EXPECT_LT(compare_versions(*lo, *hi), 0) << c.lower << " < " << c.higher;
        // Both directions are checked, and each version against itself, so a comparison that
        // always leans one way fails.
        EXPECT_GT(compare_versions(*hi, *lo), 0) << c.higher << " > " << c.lower;
        EXPECT_EQ(compare_versions(*lo, *lo), 0) << c.lower;
    }
}

TEST(Versions, BuildMetadataIsIgnored) {
    // Build metadata may hold a number with a leading zero, as in "x.01", which the next test
    // refuses in a pre-release ("1.2.3-01").
    for (auto [a, b] : {std::pair{"0.9.0+build.7", "0.9.0"}, std::pair{"0.9.0+1", "0.9.0+2"},
                        std::pair{"1.0.0-rc.1+x.01", "1.0.0-rc.1"}}) {
        auto x = parse_version(a);
        auto y = parse_version(b);
        ASSERT_TRUE(x && y) << a << " / " << b;
        EXPECT_EQ(compare_versions(*x, *y), 0) << a << " = " << b;
    }
}

TEST(Versions, MalformedTextsAreRejected) {
    for (const char* bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.02.3", "1.2.03", "1.2.3-01", "1.2.3-", "1.2.3+",
                            "1.2.3-a..b", "1.2.3+a..b", "v1.2.3", "1.2.3 ", " 1.2.3", "1.2.x", "1.2.3-a_b", "-1.2.3",
                            "1.2.3-\xC3\xA9"})
        EXPECT_FALSE(parse_version(bad)) << "'" << bad << "'";
    // "0a" is allowed although it starts with a zero, because the rule against leading zeros holds
    // for purely numeric parts. Hyphens may stand anywhere in a part, even alone.
    for (const char* good : {"0.0.0", "1.2.3-0", "1.2.3-0a", "1.2.3-a-b.--", "1.2.3+001", "1.2.3-rc.1+build.5"})
        EXPECT_TRUE(parse_version(good)) << good;
}

// An unknown field is skipped and a null for notes counts as none, so a feed may gain fields
// without stopping older readers. Packages for other platforms are kept too; the choice among them
// is not made here.
TEST(Feed, ReadsEveryPlatformsPackage) {
    auto feed = parse_feed(R"({"version":"0.9.0","notes":null,"extra":1,"packages":{
        "linux-x86_64":{"url":"https://d.example/a.tar.gz","size":123,"signature":"c2ln"},
        "macos-arm64":{"url":"https://d.example/b.tar.gz","size":9,"signature":"eA=="}}})");
    ASSERT_TRUE(feed) << feed.error().message;
    EXPECT_EQ(feed->version, "0.9.0");
    EXPECT_FALSE(feed->notes);
    ASSERT_EQ(feed->packages.size(), 2u);
    EXPECT_EQ(feed->packages.at("linux-x86_64").url, "https://d.example/a.tar.gz");
    EXPECT_EQ(feed->packages.at("linux-x86_64").size, 123u);
    EXPECT_EQ(feed->packages.at("macos-arm64").signature, "eA==");
}

// Messages are compared by their beginning: where an expected text ends with a colon, the JSON
// reader's own detail may follow. The repeated version is refused, so neither value can quietly
// win.
TEST(Feed, BadFeedsFailWithAClearText) {
    struct Case {
        std::string text;
        std::string message;
    } cases[] = {
        {"{", "the update feed is not valid: "},
        {R"({"packages":{}})", "the update feed is not valid: missing field `version`"},
        {R"({"version":"0.9","packages":{}})", "the update feed's version is not a semantic version."},
        {R"({"version":"0.9.0","version":"1.0.0","packages":{}})", "the update feed is not valid: duplicate"},
        {R"({"version":"0.9.0"})", "the update feed is not valid: missing field `packages`"},
        {R"({"version":"0.9.0","packages":[]})", "the update feed is not valid: "},
        {R"({"version":"0.9.0","packages":{"linux-x86_64":{"url":"http://d.example/a","size":1,"signature":"x"}}})",
         "the update feed's package for linux-x86_64 is not on an HTTPS address."},
        {R"({"version":"0.9.0","packages":{"linux-x86_64":{"url":"https://d.example/a","size":0,"signature":"x"}}})",
         "the update feed's package for linux-x86_64 has an impossible size."},
        {R"({"version":"0.9.0","packages":{"linux-x86_64":{"url":"https://d.example/a","size":"1","signature":"x"}}})",
         "the update feed is not valid: invalid type"},
        {R"({"version":"0.9.0","packages":{"linux-x86_64":{"url":"https://d.example/a","size":1}}})",
         "the update feed is not valid: missing field `signature`"},
        {"{\"version\":\"0.9.0\",\"notes\":\"" + std::string(feed_limit, 'x') + "\",\"packages\":{}}",
         "the update feed is larger than 1 MiB."},
    };
    for (const auto& c : cases) {
        auto feed = parse_feed(c.text);
        // Shows the first 80 characters on failure, because one case carries a text of feed_limit
        // letters.
        ASSERT_FALSE(feed) << c.text.substr(0, 80);
        EXPECT_TRUE(feed.error().message.starts_with(c.message)) << feed.error().message;
    }
}

// No callback is given, so set has to work without a listener. The exact texts also pin the order
// of the fields and that unset ones are written as null, not left out.
TEST(UpdateStateRecord, StartsWithTheVersionAndEveryOtherFieldNull) {
    Updates u("0.8.2", {});
    EXPECT_EQ(compact(update_state_to_json(u.get())),
              R"({"version":"0.8.2","checking":false,"installing":null,"message":null,"checkedAt":null,"updates":"self"})");
    u.set([](UpdateState& s) {
        s.checking = true;
        s.installing = "0.9.0";
        s.message = "Up to date.";
        // 1500 ms after the epoch, which has to come out as second 1 with .500.
        s.checked_at = TimePoint{} + std::chrono::milliseconds(1500);
    });
    EXPECT_EQ(compact(update_state_to_json(u.get())),
              R"({"version":"0.8.2","checking":true,"installing":"0.9.0","message":"Up to date.","checkedAt":"1970-01-01T00:00:01.500Z","updates":"self"})");
    EXPECT_EQ(update_state_to_json(Updates("0.8.2", {}, UpdateSource::Build).get())["updates"], "build");
    EXPECT_EQ(update_state_to_json(Updates("0.8.2", {}, UpdateSource::Package).get())["updates"], "package");
}

TEST(UpdateStateRecord, EveryChangeIsAnnouncedOnceAfterTheLockIsReleased) {
    int events = 0;
    // Declared before it is filled because the callback captures it by reference and calls get on
    // the object that make_shared has yet to build.
    std::shared_ptr<Updates> u;
    u = std::make_shared<Updates>("0.8.2", [&] {
        ++events;
        // A window reloading at once must not wait on the lock.
        auto copy = std::async(std::launch::async, [&] { return u->get(); });
        ASSERT_EQ(copy.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    });
    u->set([](UpdateState& s) { s.checking = true; });
    EXPECT_EQ(events, 1);
    u->set([](UpdateState& s) { s.checking = false; });
    EXPECT_EQ(events, 2);
}

TEST(UpdateTimings, DefaultsAreAMinuteAndSixHours) {
    Timings t;
    EXPECT_EQ(t.updateFirst, std::chrono::seconds(60));
    EXPECT_EQ(t.updatePeriod, std::chrono::seconds(21'600));
}

TEST(UpdateSettingsDefaults, TheBuiltInKeyIsAMinisignPublicKey) {
    // The feed address is checked by its scheme and its ending; the host in between is left open.
    UpdateSettings s = update_settings();
    EXPECT_EQ(s.public_key.size(), 152u);
    EXPECT_TRUE(parse_public_key(s.public_key)) << "the release key does not parse";
    EXPECT_TRUE(s.feed_url.starts_with("https://")) << s.feed_url;
    EXPECT_TRUE(s.feed_url.ends_with("/downloads/bridge-connect/updater/latest.json")) << s.feed_url;
    EXPECT_EQ(s.windows_install_mode, "passive");
}

TEST(UpdateSettingsDefaults, MalformedKeysAreRefused) {
    for (const char* bad : {"", "not base64!", "aGVsbG8=",
                            // a comment line and a key line that is too short
                            "dW50cnVzdGVkIGNvbW1lbnQ6IHgKUldRPQo="})
        EXPECT_FALSE(parse_public_key(bad)) << bad;
}

}  // namespace updater_test
}  // namespace zbc
