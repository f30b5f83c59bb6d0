#include "core/service/service.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <set>
#include <stdlib.h>
#include <unistd.h>

namespace zbc {
namespace service_test {

TEST(TidyCode, ReadsTwelveAsSymbolsAndFourteenAsPrefixAndSymbols) {
    const std::string tidy = "TQ-ABCD-EFGH-JKLM";
    struct Case {
        std::string typed;
        std::optional<std::string> gives;
    };
    const Case cases[] = {
        {"tq-abcd-efgh-jklm", tidy},
        {"tq abcd efgh jklm", tidy},
        {"TQABCDEFGHJKLM", tidy},
        {"abcd-efgh-jklm", tidy},
        {" ABCDEFGHJKLM\n", tidy},
        {"TQ\xE2\x80\x93" "ABCD\xE2\x80\x94" "EFGH.JKLM", tidy},  // en dash, em dash, dot
        {"TQAB-CDEF-GHJK", "TQ-TQAB-CDEF-GHJK"},                  // 12 are always the symbols alone
        {"2345-6789-NPQR", "TQ-2345-6789-NPQR"},
        {"ABCDEFGHJKL", std::nullopt},       // 11
        {"ABCDEFGHJKLMN", std::nullopt},     // 13
        {"TQABCDEFGHJKLMN", std::nullopt},   // 15
        {"XQABCDEFGHJKLM", std::nullopt},    // 14 without the prefix
        {"ABCDEFGHJKLO", std::nullopt},
        {"ABCDEFGHJKLI", std::nullopt},
        {"ABCDEFGHJKL0", std::nullopt},
        {"ABCDEFGHJKL1", std::nullopt},
        {"\xD0\x90" "BCDEFGHJKLM", std::nullopt},  // Cyrillic A is dropped, leaving 11
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(tidy_code(c.typed), c.gives) << "typed: " << c.typed;
}

TEST(NewConnectionId, TwelveLowerCaseHexDigitsEachTimeNew) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        std::string id = new_connection_id();
        ASSERT_EQ(id.size(), 12u);
        for (char c : id) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 200u);
}

class BaseUrl : public ::testing::Test {
protected:
    void TearDown() override { ::unsetenv("BRIDGE_URL"); }
};

TEST_F(BaseUrl, TrimsEverySlashAndKeepsAnEmptyValue) {
    ::unsetenv("BRIDGE_URL");
    EXPECT_EQ(base_url(), ZBC_SERVICE_ORIGIN);
    EXPECT_TRUE(base_url().starts_with("https://"));
    struct Case {
        const char* value;
        std::string gives;
    };
    const Case cases[] = {
        {"http://127.0.0.1:8080///", "http://127.0.0.1:8080"},
        {"https://svc.example/base/", "https://svc.example/base"},
        {"", ""},
        {"///", ""},
        {"  http://a.example ", "  http://a.example "},  // nothing else is changed
        {"http://bad\xFF.example", ZBC_SERVICE_ORIGIN},    // not valid text: the built-in origin
    };
    for (const auto& c : cases) {
        ::setenv("BRIDGE_URL", c.value, 1);
        EXPECT_EQ(base_url(), c.gives) << c.value;
    }
}

TEST(MachineName, IsTheHostNameAsValidText) {
    char buf[256] = {};
    ASSERT_EQ(::gethostname(buf, sizeof buf - 1), 0);
    EXPECT_EQ(machine_name(), valid_utf8(buf));
    EXPECT_FALSE(machine_name().empty());
}

const char* const minimal_config_text = R"({"config":"c","version":"v1","appAccess":false,"dbAccess":true,"remotePCs":3})";

template <class T>
JsonResult<T> read(RecordReader<T> reader, std::string_view text) {
    auto doc = parse_json(text);
    if (!doc) return std::unexpected(doc.error());
    return reader(*doc);
}

template <class T>
std::string problem(RecordReader<T> reader, std::string_view text) {
    auto r = read(reader, text);
    return r ? "read" : r.error().text();
}

TEST(Records, ActivatedAndRedeemedReadStrictly) {
    auto a = read(read_activated, R"({"customerName":"Acme","hostname":"acme.relay","extra":[1],
                                      "frp":{"user":"u1","secret":"s\"\\1","more":true}})");
    ASSERT_TRUE(a) << a.error().text();
    EXPECT_EQ(*a, (Activated{"Acme", "acme.relay", {"u1", "s\"\\1"}}));

    auto d = read(read_redeemed, R"({"customerName":"Acme","pcName":"Till 2","server":"acme.relay:14333",
                                     "visitor":{"bindPort":65535,"config":"[common]\n"}})");
    ASSERT_TRUE(d) << d.error().text();
    EXPECT_EQ(*d, (Redeemed{"Acme", "Till 2", {65535, "[common]\n"}, "acme.relay:14333", DbKind::SqlServer}));
    auto m = read(read_redeemed, R"({"customerName":"","pcName":"","server":"","dbKind":"mysql",
                                     "visitor":{"bindPort":1,"config":""}})");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->dbKind, DbKind::MySql);

    const std::string ok_visitor = R"("visitor":{"bindPort":14333,"config":"c"})";
    struct Case {
        std::string text;
        std::string problem;
    };
    const Case cases[] = {
        {R"({"customerName":"A","hostname":"h"})", "missing field `frp` at line 1 column 35"},
        {R"({"customerName":"A","hostname":"h","frp":{"user":"u"}})", "missing field `secret` at line 1 column 53"},
        {R"({"customerName":"A","hostname":"h","frp":{"user":"u","secret":7}})",
         "invalid type: integer `7`, expected a string at line 1 column 63"},
        {R"({"customerName":"A","customerName":"B","hostname":"h","frp":{}})", "duplicate field `customerName` at line 1 column 34"},
        {"[]", "invalid type: sequence, expected a map at line 1 column 2"},
    };
    for (const auto& c : cases) EXPECT_EQ(problem(read_activated, c.text), c.problem) << c.text;

    const Case redeemed[] = {
        {R"({"customerName":"A","pcName":"P","server":"s","visitor":{"bindPort":"14333","config":"c"}})",
         "invalid type: string, expected u16 at line 1 column 75"},
        {R"({"customerName":"A","pcName":"P","server":"s","visitor":{"bindPort":70000,"config":"c"}})",
         "invalid value: integer `70000`, expected u16 at line 1 column 73"},
        {R"({"customerName":"A","pcName":"P","server":"s","dbKind":"oracle",)" + ok_visitor + "}",
         "unknown variant, expected one of `sqlserver`, `mysql`, `postgres`, `mongodb`, `tcp` at line 1 column 63"},
        {R"({"customerName":"A","pcName":"P",)" + ok_visitor + "}", "missing field `server` at line 1 column 75"},
    };
    for (const auto& c : redeemed) EXPECT_EQ(problem(read_redeemed, c.text), c.problem) << c.text;
}

TEST(Records, UnreadableAnswerNamesTheProblemNeverTheText) {
    // A cut answer: the reader stops inside the secret and must not quote it.
    auto r = read(read_activated, R"({"customerName":"A","hostname":"h","frp":{"user":"u","secret":"hunter2-)");
    ASSERT_FALSE(r);
    std::string text = unreadable_answer(r.error());
    EXPECT_EQ(text, "Zelk Bridge sent an answer this app cannot read: EOF while parsing a string at line 1 column 71");
    EXPECT_EQ(text.find("hunter2"), std::string::npos);
}

// Every text a record carries is bounded; the tunnel configuration only by the answer's size.
TEST(Records, TextsPastTheirBoundAreRefusedAsUnreadable) {
    const std::string at(service_text_cap, 'n'), past(service_text_cap + 1, 'n');
    const std::string config(2 * service_text_cap, 'c');
    auto activated = [](const std::string& customer, const std::string& host, const std::string& user) {
        return Json{{"customerName", customer}, {"hostname", host}, {"frp", {{"user", user}, {"secret", "s"}}}}.dump();
    };
    auto redeemed = [&](const std::string& customer, const std::string& pc, const std::string& server) {
        return Json{{"customerName", customer}, {"pcName", pc}, {"server", server},
                    {"visitor", {{"bindPort", 1}, {"config", config}}}}.dump();
    };
    auto link = [&](const std::string& key, const std::string& value) {
        Json j = Json::parse(minimal_config_text);
        j["config"] = config;
        if (key == "service") j["services"] = Json::array({{{"name", value}, {"port", 1}}});
        else j[key] = value;
        return j.dump();
    };
    const struct {
        std::string name, text;
        RecordReader<Activated> a = nullptr;
        RecordReader<Redeemed> d = nullptr;
        RecordReader<LinkConfig> l = nullptr;
        std::string field;  // the field refused; empty: read
    } cases[] = {
        {"names at the bound", activated(at, at, at), read_activated},
        {"a customer past it", activated(past, "h", "u"), read_activated, nullptr, nullptr, "customerName"},
        {"a host past it", activated("A", past, "u"), read_activated, nullptr, nullptr, "hostname"},
        {"a link user past it", activated("A", "h", past), read_activated, nullptr, nullptr, "user"},
        {"a long visitor configuration", redeemed(at, at, at), nullptr, read_redeemed},
        {"a PC name past it", redeemed("A", past, "s"), nullptr, read_redeemed, nullptr, "pcName"},
        {"a server past it", redeemed("A", "P", past), nullptr, read_redeemed, nullptr, "server"},
        {"a long link configuration", link("hostname", at), nullptr, nullptr, read_link_config},
        {"a link host past it", link("hostname", past), nullptr, nullptr, read_link_config, "hostname"},
        {"an app URL past it", link("appUrl", past), nullptr, nullptr, read_link_config, "appUrl"},
        {"a version past it", link("version", past), nullptr, nullptr, read_link_config, "version"},
        {"a service name past it", link("service", past), nullptr, nullptr, read_link_config, "name"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string got = c.a ? problem(c.a, c.text) : c.d ? problem(c.d, c.text) : problem(c.l, c.text);
        if (c.field.empty()) {
            EXPECT_EQ(got, "read");
        } else {
            EXPECT_TRUE(got.starts_with(fmt::format("field `{}` longer than {} bytes at line 1 column ", c.field,
                                                    service_text_cap)))
                << got;
            EXPECT_EQ(got.find("nnnn"), std::string::npos) << "never quoted";
        }
    }
}

TEST(Records, AnErrorTextPastTheBoundIsShownCut) {
    const std::string at(service_text_cap, 'e');
    const std::string wide = std::string(service_text_cap - 1, 'e') + "\xc3\xa9" + "tail";  // the cut falls inside "é"
    const struct {
        std::string error, shown;
    } cases[] = {
        {"No such code.", "No such code."},
        {at, at},
        {at + "x", at + "\xe2\x80\xa6"},
        {wide, std::string(service_text_cap - 1, 'e') + "\xe2\x80\xa6"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(refusal_message(400, Json{{"error", c.error}}.dump()), c.shown) << c.error.size();
    EXPECT_EQ(refusal_message(502, "<html>" + at + at + "</html>"), "Zelk Bridge refused (HTTP 502).");
}

TEST(Unreachable, TheSameFailureReadsTheSameWhateverTheWait) {
    const std::string o = "https://svc.example";
    auto text = [&](const std::string& why) {
        return "Could not reach Zelk Bridge (" + o + "). Check this PC's internet connection. (" + why + ")";
    };
    const struct {
        std::vector<std::string> failures;  // libcurl's texts of one failure on passes that waited differently
        std::string shown;
    } cases[] = {
        {{"Failed to connect to svc.example port 443 after 700 ms: Couldn't connect to server",
          "Failed to connect to svc.example port 443 after 7021 ms: Couldn't connect to server"},
         "Failed to connect to svc.example port 443: Couldn't connect to server"},
        {{"Connection timed out after 700 milliseconds", "Connection timed out after 701 milliseconds"},
         "Connection timed out"},
        {{"Operation timed out after 30000 milliseconds with 0 bytes received",
          "Operation timed out after 30002 milliseconds with 0 bytes received"},
         "Operation timed out with 0 bytes received"},
        {{"Resolving timed out after 5000 milliseconds"}, "Resolving timed out"},
        {{"Could not resolve host: svc.example"}, "Could not resolve host: svc.example"},
        // Not a wait: left as it is.
        {{"after 5 ms"}, "after 5 ms"},
        {{"retry after 5 msgs"}, "retry after 5 msgs"},
        {{"stopped after 12 seconds"}, "stopped after 12 seconds"},
        {{""}, ""},
    };
    for (const auto& c : cases)
        for (const auto& f : c.failures) EXPECT_EQ(unreachable_message(o, f), text(c.shown)) << f;
}

const char* minimal_config = minimal_config_text;

TEST(LinkConfigRecord, ReadsDefaultsAndRejectsWhatDoesNotFit) {
    auto c = read(read_link_config, minimal_config);
    ASSERT_TRUE(c) << c.error().text();
    LinkConfig want;
    want.config = "c";
    want.version = "v1";
    want.dbAccess = true;
    want.remotePCs = 3;
    EXPECT_EQ(*c, want);

    auto full = read(read_link_config, R"({"config":"c","version":"v","customerName":"Acme","hostname":"h",
        "appAccess":true,"appPort":65535,"appHttps":true,"appRoute":"host","appUrl":"https://api","dbAccess":false,
        "dbPort":1433,"dbKind":"postgres","remotePCs":4294967295,"new":{"x":1},
        "services":[{"name":"Web","port":8080,"later":1},{"name":"Shop","port":443,"https":true,"public":true,"url":"u"}]})");
    ASSERT_TRUE(full) << full.error().text();
    EXPECT_EQ(full->appPort, 65535);
    EXPECT_EQ(full->remotePCs, 4294967295u);
    EXPECT_EQ(full->dbKind, DbKind::Postgres);
    ASSERT_EQ(full->services.size(), 2u);
    EXPECT_EQ(full->services[0], (LinkService{"Web", 8080, false, false, ""}));
    EXPECT_EQ(full->services[1], (LinkService{"Shop", 443, true, true, "u"}));

    auto with = [](std::string tail) {
        return R"({"config":"c","version":"v","appAccess":false,"dbAccess":false,"remotePCs":1,)" + tail + "}";
    };
    const std::string unreadable[] = {
        R"({"version":"v","appAccess":false,"dbAccess":false,"remotePCs":1})",
        R"({"config":"c","appAccess":false,"dbAccess":false,"remotePCs":1})",
        R"({"config":"c","version":"v","dbAccess":false,"remotePCs":1})",
        R"({"config":"c","version":"v","appAccess":false,"remotePCs":1})",
        R"({"config":"c","version":"v","appAccess":false,"dbAccess":false})",
        with(R"("services":[{"port":1}])"),
        with(R"("services":[{"name":"n"}])"),
        with(R"("dbKind":"oracle")"),
        with(R"("appPort":65536)"),
        R"({"config":"c","version":"v","appAccess":false,"dbAccess":false,"remotePCs":-1})",
        R"({"config":"c","version":"v","appAccess":false,"dbAccess":false,"remotePCs":4294967296})",
        R"({"config":"c","version":"v","appAccess":"true","dbAccess":false,"remotePCs":1})",
        with(R"("appUrl":null)"),
        with(R"("services":{})"),
        with(R"("version":"again")"),
    };
    for (const auto& text : unreadable) EXPECT_FALSE(read(read_link_config, text)) << text;
}

TEST(LinkConfigRecord, WritesIntoAnObjectInOrderWithoutTheConfig) {
    LinkConfig c = *read(read_link_config, minimal_config);
    c.config = "secret tunnel text";
    c.services.push_back(LinkService{"Web", 8080, true, false, "https://web"});
    Json out = Json::object();
    out["first"] = 1;
    write_link_config(c, out);
    EXPECT_EQ(compact(out),
              R"({"first":1,"version":"v1","customerName":"","hostname":"","appAccess":false,"appPort":0,"appHttps":false,)"
              R"("appRoute":"","appUrl":"","dbAccess":true,"dbPort":0,"dbKind":"sqlserver","remotePCs":3,)"
              R"("services":[{"name":"Web","port":8080,"https":true,"public":false,"url":"https://web"}]})");
    EXPECT_EQ(compact(out).find("secret tunnel text"), std::string::npos);

    LinkConfig other = c;
    EXPECT_EQ(other, c);
    other.config = "another text";
    EXPECT_NE(other, c);
    other = c;
    other.services[0].isPublic = true;
    EXPECT_NE(other, c);
}

}  // namespace service_test
}  // namespace zbc
