/*
 * Pins two things about ShareInfo: the JSON it turns into and what counts as a change. One helper
 * builds the link settings, a second lays probe results over them, and the tests call these afresh
 * so that an altered copy never leaks into another case. The JSON is compared by key order as well
 * as by value.
 */
#include "core/connections/share_info.hpp"

#include <gtest/gtest.h>

namespace zbc {
namespace share_info_test {

LinkConfig link() {
    LinkConfig c;
    c.config = "[common]\nserver_addr = \"relay\"\n";
    c.version = "v7";
    c.customerName = "Acme";
    c.hostname = "acme.relay";
    c.appAccess = true;
    c.appPort = 8080;
    c.appRoute = "host";
    c.dbAccess = true;
    c.dbPort = 5432;
    c.dbKind = DbKind::Postgres;
    c.remotePCs = 3;
    c.services = {LinkService{.name = "Files", .port = 9000, .https = true, .isPublic = false, .url = "u"}};
    return c;
}

// Leaves appListening and instances at their defaults on purpose, so the JSON test sees both
// filled and untouched fields. The two serviceChecks differ from each other, which the "service
// order" case needs: swapping equal entries would change nothing.
ShareInfo facts() {
    ShareInfo s;
    s.link = link();
    s.dbListening = true;
    s.database = Probe{.ok = true, .product = "PostgreSQL"};
    s.api = Local{.ok = false, .problem = "Nothing answers"};
    s.serviceChecks = {Local{.ok = true, .status = 404}, Local{}};
    return s;
}

TEST(ShareInfo, JsonHasTheLinkKeysThenTheFactsAndNeverTheConfigText) {
    Json j = share_info_to_json(facts());
    std::vector<std::string> keys;
    for (const auto& [k, v] : j.items()) keys.push_back(k);
    // The expected order is not alphabetical, so this holds only while Json keeps keys in the
    // order they were inserted.
    EXPECT_EQ(keys, (std::vector<std::string>{"version", "customerName", "hostname", "appAccess", "appPort", "appHttps",
                                              "appRoute", "appUrl", "dbAccess", "dbPort", "dbKind", "remotePCs",
                                              "services", "dbListening", "appListening", "database", "instances",
                                              "api", "serviceChecks"}));
    // The sample config text contains server_addr, so searching the whole dump catches the text at
    // any depth and under any key.
    EXPECT_EQ(j.dump().find("server_addr"), std::string::npos);
    EXPECT_EQ(j["dbListening"], true);
    EXPECT_EQ(j["appListening"], false);
    EXPECT_EQ(j["database"], Json::parse(R"({"ok": true, "product": "PostgreSQL", "version": null, "problem": null, "found": null})"));
    EXPECT_EQ(j["instances"], Json::array());
    EXPECT_EQ(j["api"], Json::parse(R"({"ok": false, "status": null, "problem": "Nothing answers"})"));
    EXPECT_EQ(j["serviceChecks"], Json::parse(R"([{"ok": true, "status": 404, "problem": null},
                                                  {"ok": false, "status": null, "problem": null}])"));

    // With no facts set, an absent probe reads as null while an absent list of checks is an empty
    // array.
    ShareInfo none;
    none.link = link();
    Json n = share_info_to_json(none);
    EXPECT_EQ(n["database"], nullptr);
    EXPECT_EQ(n["api"], nullptr);
    EXPECT_EQ(n["serviceChecks"], Json::array());
}

// Every field takes part in equality, the configuration text included, so a changed fact is announced.
TEST(ShareInfo, DiffersWhenAnyFieldDiffers) {
    const ShareInfo base = facts();
    EXPECT_EQ(base, facts());
    // The lambdas capture nothing, which lets them convert to plain function pointers.
    struct Case {
        const char* name;
        void (*change)(ShareInfo&);
    } cases[] = {
        {"config text", [](ShareInfo& s) { s.link.config += " "; }},
        {"version", [](ShareInfo& s) { s.link.version = "v8"; }},
        {"service url", [](ShareInfo& s) { s.link.services[0].url = "v"; }},
        {"dbListening", [](ShareInfo& s) { s.dbListening = false; }},
        {"appListening", [](ShareInfo& s) { s.appListening = true; }},
        {"probe gone", [](ShareInfo& s) { s.database.reset(); }},
        {"probe found", [](ShareInfo& s) { s.database->found = DbKind::MySql; }},
        {"instances", [](ShareInfo& s) { s.instances.push_back(Instance{.name = "SQLEXPRESS"}); }},
        {"api status", [](ShareInfo& s) { s.api->status = 200; }},
        {"service order", [](ShareInfo& s) { std::swap(s.serviceChecks[0], s.serviceChecks[1]); }},
        {"service count", [](ShareInfo& s) { s.serviceChecks.pop_back(); }},
    };
    for (const auto& c : cases) {
        // Each case alters its own copy, so an inequality can come only from the one field it
        // touched.
        ShareInfo changed = facts();
        c.change(changed);
        EXPECT_NE(base, changed) << c.name;
    }
}

}  // namespace share_info_test
}  // namespace zbc
