// The service client against the scripted test service over real sockets, HTTP and HTTPS.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "core/service/service.hpp"
#include "core/base/door.hpp"
#include "core/runtime/runtime.hpp"
#include "support/support.hpp"
#include "support/test_service.hpp"

namespace zbc {
namespace service_test {

using test::Reply;
using test::SilentListener;
using test::TestService;

// Handed to the door as serviceTotal, so a stalled answer costs the suite this many milliseconds;
// the silent-listener test uses it as its lower bound too.
constexpr int limit_ms = 1500;

// A complete activation answer. Tests copy it before adding or removing keys, and its s3cret value
// is what the refusal texts are searched for.
const Json activation = Json::parse(R"({"customerName":"Acme","hostname":"acme.relay","frp":{"user":"u1","secret":"s3cret"}})");

// The environment is prepared once for the suite, while GoogleTest builds a new fixture, and so a
// new runtime, for each test. Tests either pass an origin straight to post through the helpers, or
// set BRIDGE_URL and go through activate and redeem.
class Service : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // libcurl takes proxies from these variables, and a proxy on the developer's machine would
        // come between the client and the loopback services.
        for (const char* proxy : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
            ::unsetenv(proxy);
        // caFile names the test authority, which lets the Trusted service pass the certificate
        // check while the self-signed one still fails it.
        Json door = {{"timings", {{"serviceTotal", limit_ms}}}, {"caFile", test::certificates().ca.string()}};
        ::setenv("ZBC_TEST_DOOR", door.dump().c_str(), 1);
        // The variable has to be set before this call, and a failure here stops the suite, since
        // the tests would otherwise run with other time limits and authorities.
        ASSERT_TRUE(open_door());
    }
    // Runs even after a failed ASSERT, so one test's origin is not left in the environment for the
    // next.
    void TearDown() override { ::unsetenv("BRIDGE_URL"); }

    // Runs post to its end on the fixture's runtime and hands back the raw Refusal, which still
    // tells Refused from Unreachable. T is deduced from the reader, so passing read_redeemed is
    // enough to get a ServiceResult<Redeemed>.
    template <class T>
    ServiceResult<T> call(std::string origin, std::string path, RecordReader<T> reader, Json body = Json::object()) {
        // Captured by value, so the coroutine works on copies and not on the caller's strings.
        return runtime.run_sync<ServiceResult<T>>([=]() -> Awaitable<ServiceResult<T>> {
            co_return co_await post(origin, path, body, reader);
        });
    }
    // Goes around activate: no code is checked, BRIDGE_URL is not involved, and the body sent is
    // the default {}.
    ServiceResult<Activated> activate_at(const std::string& origin, const std::string& path = "/api/activate") {
        return call(origin, path, read_activated);
    }

    Runtime runtime;
};

std::string text(const Refusal& r) { return refusal_text(r); }
bool unreachable(const Refusal& r) { return std::holds_alternative<Unreachable>(r); }
// The origin is repeated as given, even when empty. The last parenthesis stays open because
// libcurl's text and a closing one follow it.
std::string unreachable_prefix(const std::string& origin) {
    return "Could not reach Zelk Bridge (" + origin + "). Check this PC's internet connection. (";
}

// The text of an Unreachable with libcurl's own description in its second place.
void expect_unreachable(const ServiceResult<Activated>& r, const std::string& origin) {
    // An ASSERT in a helper leaves only the helper. It still protects the r.error() calls below,
    // which need a failed result.
    ASSERT_FALSE(r);
    ASSERT_TRUE(unreachable(r.error())) << text(r.error());
    const std::string t = text(r.error());
    EXPECT_TRUE(t.starts_with(unreachable_prefix(origin))) << t;
    EXPECT_TRUE(t.ends_with(")")) << t;
    // With no description the text would be the prefix plus ")", exactly one character longer, so
    // anything above that is libcurl's.
    EXPECT_GT(t.size(), unreachable_prefix(origin).size() + 1) << "libcurl's text is missing: " << t;
}

// Checks the exact bytes sent by both pairing calls, starting from codes typed untidily: lower
// case with spaces for activate, no prefix or dashes for redeem. Both must arrive as
// TQ-ABCD-EFGH-JKLM.
TEST_F(Service, SendsExactlyTheBodyAndHeadersToOriginPlusPath) {
    TestService svc;
    svc.on("/api/activate", Reply::json(201, activation));
    svc.on("/api/remote/activate", Reply::json(200, Json::parse(R"({"customerName":"Acme","pcName":"Till","server":"s",
        "visitor":{"bindPort":14400,"config":"[common]\n"}})")));
    ::setenv("BRIDGE_URL", (svc.origin() + "///").c_str(), 1);

    // activate takes no origin, so it finds the service through BRIDGE_URL. The three extra
    // slashes set there must not show up in the path checked below.
    auto a = runtime.run_sync<Result<Activated>>([]() -> Awaitable<Result<Activated>> { co_return co_await activate("tq abcd efgh jklm"); });
    ASSERT_TRUE(a) << a.error().message;
    EXPECT_EQ(*a, (Activated{"Acme", "acme.relay", {"u1", "s3cret"}}));
    auto d = runtime.run_sync<Result<Redeemed>>([]() -> Awaitable<Result<Redeemed>> { co_return co_await redeem("ABCDEFGHJKLM", 14400); });
    ASSERT_TRUE(d) << d.error().message;
    EXPECT_EQ(d->visitor, (Visitor{14400, "[common]\n"}));

    auto seen = svc.requests();
    ASSERT_EQ(seen.size(), 2u);
    // Serialised as JSON, which adds the quotes and escapes any special character in this PC's
    // name, so it can be spliced into the expected bodies.
    const std::string machine = compact(Json(machine_name()));
    EXPECT_EQ(seen[0].path, "/api/activate");
    // Compared as text, not as parsed JSON, so key order and the absence of spaces count: the keys
    // come in alphabetical order.
    EXPECT_EQ(seen[0].body, R"({"code":"TQ-ABCD-EFGH-JKLM","machine":)" + machine + R"(,"providers":["frp"]})");
    EXPECT_EQ(seen[1].path, "/api/remote/activate");
    EXPECT_EQ(seen[1].body, R"({"bindPort":14400,"code":"TQ-ABCD-EFGH-JKLM","machine":)" + machine + "}");
    for (const auto& r : seen) {
        EXPECT_EQ(r.method, "POST");
        EXPECT_EQ(r.header("content-type"), "application/json");
        // The length is compared with the body as received, which also rules out a chunked upload
        // without a declared length.
        EXPECT_EQ(r.header("content-length"), std::to_string(r.body.size()));
        for (const char* absent : {"user-agent", "cookie", "authorization"}) EXPECT_FALSE(r.has(absent)) << absent;
    }
}

TEST_F(Service, AnUntidyCodeSendsNothing) {
    TestService svc;
    ::setenv("BRIDGE_URL", svc.origin().c_str(), 1);
    // Twelve characters after TQ, as in a good code, but the last is a 0, so the characters are
    // checked and not just the length. The empty code below gets the same sentence.
    auto a = runtime.run_sync<Result<Activated>>([]() -> Awaitable<Result<Activated>> { co_return co_await activate("TQ-ABCD-EFGH-JKL0"); });
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().message, "That is not a Zelk code. It looks like TQ-XXXX-XXXX-XXXX.");
    auto d = runtime.run_sync<Result<Redeemed>>([]() -> Awaitable<Result<Redeemed>> { co_return co_await redeem("", 14400); });
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().message, "That is not a Zelk code. It looks like TQ-XXXX-XXXX-XXXX.");
    // The refusals could also have come after a request; this shows the code is checked before
    // anything goes out.
    EXPECT_TRUE(svc.requests().empty());
}

// The service's own words are used only when the body is a JSON object with one string under
// "error". An array, a number, HTML or a repeated key gives the general sentence with the status
// instead.
TEST_F(Service, AnswersOutsideTwoHundredAreRefusedWithTheirStatus) {
    TestService svc;
    struct Case {
        Reply reply;
        std::uint16_t status;
        std::string message;
    };
    // The 409 row pins an edge: an empty "error" is still a string, so the message is empty and
    // not replaced by the general sentence.
    const Case cases[] = {
        {Reply::json(404, {{"error", "This code was already used."}}), 404, "This code was already used."},
        {Reply::json(409, {{"error", ""}, {"more", 1}}), 409, ""},
        {Reply::text(500, "<html><body>Oops</body></html>", "text/html"), 500, "Zelk Bridge refused (HTTP 500)."},
        {Reply::json(400, Json::array({"error"})), 400, "Zelk Bridge refused (HTTP 400)."},
        {Reply::json(422, {{"message", "no"}}), 422, "Zelk Bridge refused (HTTP 422)."},
        {Reply::json(403, {{"error", 17}}), 403, "Zelk Bridge refused (HTTP 403)."},
        {Reply::text(401, R"({"error":"a","error":"b"})", "application/json"), 401, "Zelk Bridge refused (HTTP 401)."},
        {Reply::json(302, {{"error", "moved"}}), 302, "moved"},  // a 3xx without Location is the final answer
        {Reply::text(301, ""), 301, "Zelk Bridge refused (HTTP 301)."},
    };
    for (const auto& c : cases) {
        // Sets the reply for the same path again, so one service serves the whole table.
        svc.on("/api/activate", c.reply);
        auto r = activate_at(svc.origin());
        ASSERT_FALSE(r) << c.message;
        ASSERT_TRUE(std::holds_alternative<Refused>(r.error())) << text(r.error());
        EXPECT_EQ(std::get<Refused>(r.error()).status, c.status);
        EXPECT_EQ(text(r.error()), c.message);
    }
}

// A 2xx answer that cannot be turned into a record is reported as status 0, not as its HTTP
// status, so callers can tell it from a refusal by the service.
TEST_F(Service, SuccessfulAnswersThatDoNotReadAreRefusedWithStatusZero) {
    TestService svc;
    const std::string cannot = "Zelk Bridge sent an answer this app cannot read: ";
    Json missing = activation;
    // The compact text left is 61 characters long, and the missing field is noticed at the closing
    // brace, hence column 61 in the table.
    missing.erase("hostname");
    struct Case {
        Reply reply;
        std::string message;  // whole, or the start when it ends in "…"
    };
    // Columns count from 1 and point at the last character read. In the duplicate row the first
    // pair and its comma take 20 characters and the second key 14 more, giving 34; the cut-off row
    // ends inside a string after 69.
    const Case cases[] = {
        {Reply::text(204, ""), cannot + "EOF while parsing a value at line 1 column 0"},
        {Reply::text(200, ""), cannot + "EOF while parsing a value at line 1 column 0"},
        {Reply::text(200, "<html>hello</html>", "text/html"), cannot + "expected value at line 1 column 1"},
        {Reply::json(200, missing), cannot + "missing field `hostname` at line 1 column 61"},
        {Reply::text(200, R"({"customerName":"A","customerName":"B"})"), cannot + "duplicate field `customerName` at line 1 column 34"},
        {Reply::text(200, R"({"customerName":"A","hostname":"h","frp":{"user":"u","secret":"s3cret)"),
         cannot + "EOF while parsing a string at line 1 column 69"},
    };
    for (const auto& c : cases) {
        svc.on("/api/activate", c.reply);
        auto r = activate_at(svc.origin());
        ASSERT_FALSE(r) << c.message;
        ASSERT_TRUE(std::holds_alternative<Refused>(r.error())) << text(r.error());
        EXPECT_EQ(std::get<Refused>(r.error()).status, 0);
        EXPECT_EQ(text(r.error()), c.message);
        // Two of the bodies contain the secret, one of them cut off in the middle of it; the parse
        // error must not quote it.
        EXPECT_EQ(text(r.error()).find("s3cret"), std::string::npos);
    }

    // The same rules through the other two records.
    const std::pair<std::string, std::string> redeemed[] = {
        {R"({"customerName":"A","pcName":"P","server":"s","visitor":{"bindPort":"14333","config":"c"}})", "invalid type: string, expected u16"},
        {R"({"customerName":"A","pcName":"P","server":"s","visitor":{"bindPort":70000,"config":"c"}})", "invalid value: integer `70000`, expected u16"},
        {R"({"customerName":"A","pcName":"P","server":"s","dbKind":"oracle","visitor":{"bindPort":1,"config":"c"}})", "unknown variant"},
    };
    // Each body has one fault: a port given as a string, a port above 65535, and a database kind
    // that is not known. Only the start of the message is compared, so the position is left open.
    for (const auto& [body, what] : redeemed) {
        svc.on("/api/remote/activate", Reply::text(200, body));
        auto r = call(svc.origin(), "/api/remote/activate", read_redeemed);
        ASSERT_FALSE(r);
        // Zero means an answer came but could not be read. An empty optional would mean that there
        // was no answer to take a status from.
        EXPECT_EQ(refusal_status(r.error()), std::optional<std::uint16_t>(0));
        EXPECT_TRUE(text(r.error()).starts_with(cannot + what)) << text(r.error());
    }
}

TEST_F(Service, ExtraKeysAndRedirectsUnderTheLimitReadTheRecord) {
    TestService svc;
    Json extra = activation;
    extra["welcome"] = "hi";
    // Unknown keys are ignored inside the nested frp object as well as at the top level.
    extra["frp"]["region"] = "eu";
    svc.on("/api/activate", Reply::json(201, extra));
    auto plain = activate_at(svc.origin());
    ASSERT_TRUE(plain) << text(plain.error());
    EXPECT_EQ(plain->frp.secret, "s3cret");

    // 307 and 308 repeat the POST; 303 turns it into a GET, as libcurl does.
    svc.on("/moved", Reply::json(201, activation));
    for (int status : {307, 308, 303}) {
        svc.on("/start", Reply::redirect(status, "/moved"));
        // The service keeps its list of requests across the three rounds, so each round compares
        // with the count before it.
        auto before = svc.requests("/moved").size();
        auto r = activate_at(svc.origin(), "/start");
        ASSERT_TRUE(r) << status << ": " << text(r.error());
        auto moved = svc.requests("/moved");
        ASSERT_EQ(moved.size(), before + 1);
        EXPECT_EQ(moved.back().method, status == 303 ? "GET" : "POST") << status;
        // The GET that follows a 303 carries no body, so only the repeated POSTs are checked for
        // the default {}.
        if (status != 303) EXPECT_EQ(moved.back().body, "{}");
    }
}

TEST_F(Service, TenRedirectsAreFollowedAndTheEleventhIsUnreachable) {
    TestService svc;
    for (int k = 1; k <= 11; ++k) svc.on("/hop/" + std::to_string(k), Reply::redirect(307, "/hop/" + std::to_string(k + 1)));
    // Replaces the redirect the loop gave /hop/11. Hops 1 to 10 each redirect once, so the answer
    // comes after exactly ten.
    svc.on("/hop/11", Reply::json(201, activation));
    auto ten = activate_at(svc.origin(), "/hop/1");
    EXPECT_TRUE(ten) << text(ten.error());

    svc.on("/hop/12", Reply::json(201, activation));
    // Now /hop/11 redirects too, making eleven. /hop/12 would answer properly, so success here
    // would mean the limit was passed.
    svc.on("/hop/11", Reply::redirect(307, "/hop/12"));
    auto before = svc.requests("/hop/12").size();
    auto eleven = activate_at(svc.origin(), "/hop/1");
    expect_unreachable(eleven, svc.origin());
    // The client must stop at the limit and not send the eleventh request and then discard its
    // answer.
    EXPECT_EQ(svc.requests("/hop/12").size(), before);
}

// Four ways to get no HTTP answer: a port with no listener, an empty origin that leaves a URL
// without a host, a scheme other than HTTP, and a listener that accepts and says nothing. All must
// give the same sentence with a reason from libcurl.
TEST_F(Service, NoAnswerIsUnreachableWithLibcurlsText) {
    const std::string nobody = "http://127.0.0.1:" + std::to_string(test::free_port());
    expect_unreachable(activate_at(nobody), nobody);
    expect_unreachable(activate_at(""), "");
    const std::string ftp = "ftp://127.0.0.1:" + std::to_string(test::free_port());
    expect_unreachable(activate_at(ftp), ftp);

    SilentListener silent;
    auto start = std::chrono::steady_clock::now();
    expect_unreachable(activate_at(silent.origin()), silent.origin());
    // libcurl checks its limit on a millisecond clock of its own, so it can end a hair before ours says.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(limit_ms - 5));
    // A timed-out call is not tried again; a second attempt would show as a second connection.
    EXPECT_EQ(silent.accepted(), 1);
}

// A body that stalls, is cut off or exceeds the cap is dropped whole, and what did arrive is not
// parsed. The status line still counts: a 404 stays a 404 but loses its "error" text, and a 2xx
// fails as an empty body would.
TEST_F(Service, ABodyNotReadToItsEndCountsAsEmpty) {
    TestService svc;
    // The x's alone fill the cap, and the JSON around them adds 12 bytes, so the body is just over
    // it.
    std::string big_error = Json{{"error", std::string(answer_cap, 'x')}}.dump();
    struct Case {
        const char* name;
        Reply reply;
        std::uint16_t status;
        std::string message;
    };
    const std::string empty_2xx = "Zelk Bridge sent an answer this app cannot read: EOF while parsing a value at line 1 column 0";
    const Case cases[] = {
        {"stall 2xx", Reply::json(201, activation).as(Reply::Body::Stall), 0, empty_2xx},
        {"stall 404", Reply::json(404, {{"error", "gone"}}).as(Reply::Body::Stall), 404, "Zelk Bridge refused (HTTP 404)."},
        {"cut 2xx", Reply::json(201, activation).as(Reply::Body::Cut), 0, empty_2xx},
        {"cut 404", Reply::json(404, {{"error", "gone"}}).as(Reply::Body::Cut), 404, "Zelk Bridge refused (HTTP 404)."},
        {"over the cap 404", Reply::text(404, big_error, "application/json"), 404, "Zelk Bridge refused (HTTP 404)."},
    };
    for (const auto& c : cases) {
        svc.on("/api/activate", c.reply);
        auto r = activate_at(svc.origin());
        ASSERT_FALSE(r) << c.name;
        ASSERT_TRUE(std::holds_alternative<Refused>(r.error())) << c.name << ": " << text(r.error());
        EXPECT_EQ(std::get<Refused>(r.error()).status, c.status) << c.name;
        EXPECT_EQ(text(r.error()), c.message) << c.name;
    }

    // A body of exactly the cap is read; one byte more is not.
    std::string at_cap = activation.dump();
    // Trailing spaces are valid JSON whitespace, so padding changes the size and not the record.
    // The subtraction is unsigned and relies on the activation being shorter than the cap.
    at_cap += std::string(answer_cap - at_cap.size(), ' ');
    svc.on("/api/activate", Reply::text(200, at_cap, "application/json"));
    auto whole = activate_at(svc.origin());
    EXPECT_TRUE(whole) << text(whole.error());
    // The extra space leaves the JSON as valid as before, so only the size can cause this refusal.
    svc.on("/api/activate", Reply::text(200, at_cap + " ", "application/json"));
    auto over = activate_at(svc.origin());
    ASSERT_FALSE(over);
    EXPECT_EQ(text(over.error()), empty_2xx);
}

TEST_F(Service, HttpsChecksTheCertificateAndNeverFallsBackToHttp) {
    TestService trusted(TestService::Tls::Trusted);
    // A redirect within the same https origin is allowed, so the refusal further down is due to
    // the change of origin and not to redirects over TLS as such.
    trusted.on("/api/activate", Reply::redirect(308, "/api/v2/activate"));
    trusted.on("/api/v2/activate", Reply::json(201, activation));
    auto ok = activate_at(trusted.origin());
    ASSERT_TRUE(ok) << text(ok.error());
    EXPECT_EQ(trusted.requests("/api/v2/activate").size(), 1u);

    TestService wrong_host(TestService::Tls::WrongHost);
    wrong_host.on("/api/activate", Reply::json(201, activation));
    expect_unreachable(activate_at(wrong_host.origin()), wrong_host.origin());
    TestService self_signed(TestService::Tls::SelfSigned);
    self_signed.on("/api/activate", Reply::json(201, activation));
    expect_unreachable(activate_at(self_signed.origin()), self_signed.origin());
    // Both services would have answered well. No recorded request means the handshake failed
    // before the body was sent.
    EXPECT_TRUE(wrong_host.requests().empty());
    EXPECT_TRUE(self_signed.requests().empty());

    // A redirect from https to plain http would resend the secret in the clear.
    TestService plain;
    plain.on("/api/activate", Reply::json(201, activation));
    // 307 repeats the POST with its body, so following it would deliver that body over plain http.
    trusted.on("/api/activate", Reply::redirect(307, plain.origin() + "/api/activate"));
    auto down = activate_at(trusted.origin());
    ASSERT_FALSE(down);
    EXPECT_EQ(text(down.error()), "Zelk Bridge sent this PC elsewhere (" + plain.origin() + "); nothing was sent there.");
    EXPECT_TRUE(plain.requests().empty());
}

TEST_F(Service, LinkConfigurationFetchSendsTheSecretIntactAndKeepsTheStatus) {
    TestService svc;
    const Json config = Json::parse(R"({"config":"[common]\nserver_addr = relay\n","version":"7","appAccess":true,
        "dbAccess":true,"remotePCs":2,"services":[{"name":"Web","port":8080}]})");
    svc.on("/api/link/config", Reply::json(200, config));
    // A quote, a backslash and a space: characters that break if the body is put together without
    // JSON escaping or if the secret is trimmed.
    const std::string secret = "a\"b\\c d";
    // The outer lambda borrows the test's locals, while the inner one copies the origin and the
    // secret for the coroutine.
    auto fetch = [&](std::string origin) {
        return runtime.run_sync<ServiceResult<LinkConfig>>([=]() -> Awaitable<ServiceResult<LinkConfig>> {
            co_return co_await fetch_link_config(origin, "link-u", secret);
        });
    };
    auto c = fetch(svc.origin());
    ASSERT_TRUE(c) << text(c.error());
    EXPECT_EQ(c->config, "[common]\nserver_addr = relay\n");
    // The service entry in the reply has only a name and a port; the other three fields fall back
    // to false, false and an empty text.
    EXPECT_EQ(c->services, (std::vector<LinkService>{{"Web", 8080, false, false, ""}}));
    auto seen = svc.requests("/api/link/config");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].body, R"({"secret":"a\"b\\c d","sync":false,"user":"link-u"})");
    // The line above pins the escaped bytes; parsing them again shows that the service gets back
    // the very same secret.
    EXPECT_EQ(Json::parse(seen[0].body)["secret"], secret);

    Json empty = config;
    // The record still reads, but an empty config is refused all the same, with status 0 although
    // the HTTP status was 200.
    empty["config"] = "";
    svc.on("/api/link/config", Reply::json(200, empty));
    auto e = fetch(svc.origin());
    ASSERT_FALSE(e);
    EXPECT_EQ(refusal_status(e.error()), std::optional<std::uint16_t>(0));
    EXPECT_EQ(text(e.error()), "Zelk Bridge sent an empty config. Update Zelk Bridge Connect.");

    for (int status : {401, 403}) {
        svc.on("/api/link/config", Reply::json(status, {{"error", "This PC is no longer the server."}}));
        auto r = fetch(svc.origin());
        ASSERT_FALSE(r);
        // The real status has to survive next to the service's sentence, so a caller can tell 401
        // and 403 from an unreadable answer.
        EXPECT_EQ(refusal_status(r.error()), std::optional<std::uint16_t>(static_cast<std::uint16_t>(status)));
        EXPECT_EQ(to_error(r.error()).message, "This PC is no longer the server.");
    }
}

// Runs all three calls that carry a code or a secret against each kind of redirect, on the first
// or second hop. 303 and 302 are covered too, although they may drop the body, because the rule is
// about the origin and not the method.
TEST_F(Service, ACallCarryingACodeOrASecretIsNeverRedirectedToAnotherOrigin) {
    struct Case {
        const char* name;
        TestService::Tls service;
        int status;
        bool second_hop;  // the first hop stays within the origin, the second leaves it
    };
    const Case cases[] = {
        {"301", TestService::Tls::Off, 301, false},
        {"302", TestService::Tls::Off, 302, false},
        {"303", TestService::Tls::Off, 303, false},
        {"307", TestService::Tls::Off, 307, false},
        {"308", TestService::Tls::Off, 308, false},
        {"307 on the second hop", TestService::Tls::Off, 307, true},
        {"302 on the second hop", TestService::Tls::Off, 302, true},
        {"307 from https to http", TestService::Tls::Trusted, 307, false},
        {"308 from https to http on the second hop", TestService::Tls::Trusted, 308, true},
    };
    const Json config = Json::parse(R"({"config":"[common]\n","version":"1","appAccess":false,"dbAccess":false,"remotePCs":0})");
    const Json redeemed = Json::parse(R"({"customerName":"A","pcName":"P","server":"s","visitor":{"bindPort":14400,"config":"c"}})");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestService svc(c.service);
        // Always plain http, so the rows with a Trusted service also step down from https.
        TestService elsewhere;  // records whatever reaches it
        for (const char* path : {"/api/activate", "/api/remote/activate", "/api/link/config"}) {
            const std::string away = elsewhere.origin() + path;
            if (c.second_hop) {
                // The first hop is a 307 whatever the row says, so the request is still a POST
                // with its body when it meets the redirect that leaves the origin.
                svc.on(path, Reply::redirect(307, std::string("/first") + path));
                svc.on(std::string("/first") + path, Reply::redirect(c.status, away));
            } else {
                svc.on(path, Reply::redirect(c.status, away));
            }
        }
        // Good answers for all three paths: if a redirect were followed, the call would succeed
        // and the checks below would fail.
        elsewhere.on("/api/activate", Reply::json(201, activation));
        elsewhere.on("/api/remote/activate", Reply::json(200, redeemed));
        elsewhere.on("/api/link/config", Reply::json(200, config));
        ::setenv("BRIDGE_URL", svc.origin().c_str(), 1);

        // The sentence names only the other origin, without the path.
        const std::string refused = "Zelk Bridge sent this PC elsewhere (" + elsewhere.origin() + "); nothing was sent there.";
        auto a = runtime.run_sync<Result<Activated>>([]() -> Awaitable<Result<Activated>> { co_return co_await activate("TQ-ABCD-EFGH-JKLM"); });
        ASSERT_FALSE(a);
        EXPECT_EQ(a.error().message, refused);
        auto d = runtime.run_sync<Result<Redeemed>>([]() -> Awaitable<Result<Redeemed>> { co_return co_await redeem("TQ-ABCD-EFGH-JKLM", 14400); });
        ASSERT_FALSE(d);
        EXPECT_EQ(d.error().message, refused);
        auto l = runtime.run_sync<ServiceResult<LinkConfig>>([origin = svc.origin()]() -> Awaitable<ServiceResult<LinkConfig>> {
            co_return co_await fetch_link_config(origin, "link-u", "the-link-secret");
        });
        ASSERT_FALSE(l);
        EXPECT_TRUE(unreachable(l.error()));
        // A refused redirect is held as Unreachable, so it has no status, neither the redirect's
        // own nor the 0 of an unreadable answer.
        EXPECT_EQ(refusal_status(l.error()), std::nullopt);
        EXPECT_EQ(text(l.error()), refused);

        // Three calls with one request each, or two each when the first hop stays within the
        // origin: 3 or 6. Fewer would mean a call stopped before reaching the redirect under test.
        EXPECT_EQ(svc.requests().size(), c.second_hop ? 6u : 3u);
        // front() is evaluated only when the check fails, and then the list has at least one
        // entry.
        EXPECT_TRUE(elsewhere.requests().empty()) << elsewhere.requests().front().path;
    }
}

// Covers the two ways a call can end from outside: its task is aborted, or its runtime is
// destroyed. Both must close the socket and not leave it to the time limit.
TEST(ServiceCall, AnAbortedOrAbandonedCallLetsGoOfItsConnection) {
    Timings long_limit = timings();
    // A minute is far longer than the waits below, so a connection seen to close was not closed by
    // the time limit.
    long_limit.serviceTotal = Millis{60'000};
    set_timings(long_limit);
    // Declared outside the block so that it outlives the runtime and can still count the second
    // close.
    SilentListener silent;
    {
        Runtime runtime;
        Task t = runtime.spawn([origin = silent.origin()]() -> Awaitable<void> {
            co_await post(origin, "/api/activate", Json::object(), read_activated);
        });
        // Waits for the connection first; an abort before it was made would leave no socket to let
        // go of.
        ASSERT_TRUE(test::eventually([&] { return silent.accepted() == 1; }));
        t.abort();
        t.join_blocking();
        EXPECT_TRUE(test::eventually([&] { return silent.closed() == 1; }));

        // A call still running when its runtime goes is ended too, rather than holding up the exit.
        runtime.spawn([origin = silent.origin()]() -> Awaitable<void> {
            co_await post(origin, "/api/activate", Json::object(), read_activated);
        });
        // accepted() is a running total, so 2 means the second call is connected when the block
        // ends and the runtime is destroyed.
        ASSERT_TRUE(test::eventually([&] { return silent.accepted() == 2; }));
    }
    // Half a second against a limit of a minute: the destroyed runtime must have ended the call
    // itself.
    EXPECT_TRUE(test::eventually([&] { return silent.closed() == 2; }, std::chrono::milliseconds(500)));
    set_timings(Timings{});
}

}  // namespace service_test
}  // namespace zbc
