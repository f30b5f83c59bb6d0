// The HTTP module against the scripted test service over real sockets: which redirects each policy
// follows, which certificates are trusted, and where a body ends.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "core/http/http.hpp"
#include "support/test_service.hpp"

namespace zbc {
namespace http_test {

using test::Reply;
using test::TestService;

// Runs http::perform against local scripted services and checks the outcome it returns, then
// checks the URL helpers on plain strings without a network. The fixture clears proxy settings
// once and hands out a request that trusts the test CA; a test then changes the settings it is
// about. Each test walks a table of cases. Where it matters that nothing was sent, the services'
// own request logs are consulted, not just what the client reports. In the redirect test the
// services outlive the loop, so counts are taken before a case and compared after it.
class Http : public ::testing::Test {
protected:
    // Runs once, before the first test of this fixture. A proxy named in the environment could
    // take requests meant for the local services, so the variables are removed in both spellings,
    // for the whole process.
    static void SetUpTestSuite() {
        for (const char* proxy : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
            ::unsetenv(proxy);
    }

    // The five-second total keeps a hung exchange from stalling the run. Tests override single
    // fields of the returned request, so a default changed here reaches the cases that leave it
    // alone.
    static http::Request request(std::string url) {
        http::Request r;
        r.url = std::move(url);
        r.tls.ca_file = test::certificates().ca.string();
        r.total = Millis(5000);
        return r;
    }
};

// Gives the kind as a number followed by the failure's text, for the message of a failed check;
// without a failure it gives "none".
std::string kind_name(const std::optional<http::Failure>& f) {
    return f ? std::to_string(static_cast<int>(f->kind)) + " " + f->text : "none";
}

TEST_F(Http, RedirectPolicies) {
    TestService secure(TestService::Tls::Trusted);
    TestService plain(TestService::Tls::Off);
    TestService other(TestService::Tls::Trusted);  // the secure one's host and scheme on another port
    secure.on("/end", Reply::text(200, "secure end"));
    secure.on("/to-end-capitals", Reply::redirect(308, "HTTPS" + secure.origin().substr(5) + "/end"));
    secure.on("/to-other", Reply::redirect(307, other.origin() + "/end"));
    // The first hop stays on the origin and the second leaves it, which shows that the origin rule
    // also holds for hops after the first.
    secure.on("/leave-on-second", Reply::redirect(302, "/to-other"));
    secure.on("/to-end", Reply::redirect(302, secure.origin() + "/end"));
    secure.on("/to-end-relative", Reply::redirect(307, "/end"));
    secure.on("/to-plain", Reply::redirect(302, plain.origin() + "/end"));
    // The chain runs /chain4, /chain3, /chain2, /chain1, /end, so the number in a name is the
    // count of hops to the end. The status codes are mixed so that 301, 302 and 308 are followed
    // alike.
    secure.on("/chain1", Reply::redirect(302, "/end"));
    secure.on("/chain2", Reply::redirect(301, "/chain1"));
    secure.on("/chain3", Reply::redirect(308, "/chain2"));
    secure.on("/chain4", Reply::redirect(302, "/chain3"));
    plain.on("/end", Reply::text(200, "plain end"));
    plain.on("/to-secure", Reply::redirect(302, secure.origin() + "/end"));
    plain.on("/to-plain-end", Reply::redirect(303, plain.origin() + "/end"));
    other.on("/end", Reply::text(200, "other end"));

    using http::Kind;
    using http::Redirects;
    using http::Schemes;
    // The number in a policy is how many hops it allows, and the scheme set limits where a hop may
    // lead. With none() the redirect response itself is the result, without a failure, and its
    // target can be read from the outcome.
    const Redirects none = Redirects::none();
    const Redirects service_https = Redirects::up_to(10, Schemes::HttpsOnly);
    const Redirects service_http = Redirects::up_to(10, Schemes::HttpOrHttps);
    const Redirects updater = Redirects::up_to(3, Schemes::HttpsOnly);
    const Redirects origin = Redirects::same_origin(10);
    struct Case {
        const char* name;
        Redirects policy;
        // Limits the scheme of the request's own address, while the policy governs the hops. With
        // HttpsOnly a plain http address fails before there is a response, hence the status 0 in
        // that row.
        Schemes schemes;
        std::string url;
        std::optional<Kind> failure;
        // Status of the last response received, on failure too. With three hops allowed, /chain4
        // gets through /chain3 and /chain2 to /chain1, whose 302 would be the fourth hop, so 302
        // is reported. Leaving on the second hop reports the 307 of /to-other, not the 302 before
        // it.
        long status;
        std::string body;
        std::optional<std::string> location;  // the target read back when not followed
    };
    const std::string s = secure.origin(), p = plain.origin(), o = other.origin();
    const Case cases[] = {
        {"none: the target is read back", none, Schemes::HttpOrHttps, s + "/to-end", {}, 302, "", s + "/end"},
        {"none: a relative target made absolute", none, Schemes::HttpOrHttps, s + "/to-end-relative", {}, 307, "", s + "/end"},
        {"none: not even to plain HTTP", none, Schemes::HttpOrHttps, s + "/to-plain", {}, 302, "", p + "/end"},
        {"service from https: within https", service_https, Schemes::HttpOrHttps, s + "/to-end", {}, 200, "secure end", {}},
        {"service from https: never to http", service_https, Schemes::HttpOrHttps, s + "/to-plain", Kind::Protocol, 302, "", {}},
        {"service from https: four hops", service_https, Schemes::HttpOrHttps, s + "/chain4", {}, 200, "secure end", {}},
        {"service from http: up to https", service_http, Schemes::HttpOrHttps, p + "/to-secure", {}, 200, "secure end", {}},
        {"updater: within https", updater, Schemes::HttpsOnly, s + "/to-end", {}, 200, "secure end", {}},
        {"updater: three hops", updater, Schemes::HttpsOnly, s + "/chain3", {}, 200, "secure end", {}},
        {"updater: four hops are too many", updater, Schemes::HttpsOnly, s + "/chain4", Kind::TooManyRedirects, 302, "", {}},
        {"updater: never to http", updater, Schemes::HttpsOnly, s + "/to-plain", Kind::Protocol, 302, "", {}},
        {"updater: never from http", updater, Schemes::HttpsOnly, p + "/end", Kind::Protocol, 0, "", {}},
        {"same origin: a relative hop", origin, Schemes::HttpOrHttps, s + "/to-end-relative", {}, 200, "secure end", {}},
        {"same origin: the scheme in capitals", origin, Schemes::HttpOrHttps, s + "/to-end-capitals", {}, 200, "secure end", {}},
        {"same origin: four hops", origin, Schemes::HttpOrHttps, s + "/chain4", {}, 200, "secure end", {}},
        {"same origin: within plain http", origin, Schemes::HttpOrHttps, p + "/to-plain-end", {}, 200, "plain end", {}},
        {"same origin: three at most", Redirects::same_origin(3), Schemes::HttpOrHttps, s + "/chain4", Kind::TooManyRedirects, 302, "", {}},
        {"same origin: never to another port", origin, Schemes::HttpOrHttps, s + "/to-other", Kind::Elsewhere, 307, "", o + "/end"},
        {"same origin: never down to http", origin, Schemes::HttpOrHttps, s + "/to-plain", Kind::Elsewhere, 302, "", p + "/end"},
        {"same origin: never up to https", origin, Schemes::HttpOrHttps, p + "/to-secure", Kind::Elsewhere, 302, "", s + "/end"},
        {"same origin: leaving on the second hop", origin, Schemes::HttpOrHttps, s + "/leave-on-second", Kind::Elsewhere, 307, "", o + "/end"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The services keep logging across cases, so these are baselines to compare with. The
        // plain and secure ones are counted by /end, because their redirect paths are requested on
        // purpose; the third is counted over all its paths.
        const std::size_t plain_before = plain.requests("/end").size();
        const std::size_t secure_before = secure.requests("/end").size();
        const std::size_t other_before = other.requests().size();
        http::Request r = request(c.url);
        r.redirects = c.policy;
        r.schemes = c.schemes;
        // This o is the outcome and hides the origin string o that the table was built with.
        http::Outcome o = http::perform(r);
        // Reduces the failure to its kind so it can be compared with the table. The text is not
        // compared, but it must not be empty.
        EXPECT_EQ(o.failure ? std::optional<Kind>(o.failure->kind) : std::nullopt, c.failure) << kind_name(o.failure);
        if (o.failure) EXPECT_FALSE(o.failure->text.empty());
        EXPECT_EQ(o.status, c.status);
        EXPECT_EQ(o.body, c.body);
        // Rows without a location make no claim about this field.
        if (c.location) EXPECT_EQ(o.location, c.location);
        // A refused hop to plain HTTP sends nothing there.
        if (c.url != p + "/end" && (c.policy.to == Schemes::HttpsOnly || c.policy.most == 0))
            EXPECT_EQ(plain.requests("/end").size(), plain_before);
        // A hop out of the origin sends nothing to the place it names.
        if (c.failure == Kind::Elsewhere) {
            // Rows leave the origin in different directions, to another port, down to http and up
            // to https, so the logs of all three services are checked.
            EXPECT_EQ(plain.requests("/end").size(), plain_before);
            EXPECT_EQ(secure.requests("/end").size(), secure_before);
            EXPECT_EQ(other.requests().size(), other_before);
        }
    }
}

TEST_F(Http, CertificatesTrusted) {
    struct Case {
        TestService::Tls server;
        bool any_certificate;
        bool with_ca;
        bool ok;
    };
    // A wrong host and a self-signed certificate are tried twice. With the CA given and checking
    // on they must fail; with any_certificate and no CA they must pass, so that success comes from
    // the flag and not from the CA.
    const Case cases[] = {
        {TestService::Tls::Trusted, false, true, true},
        {TestService::Tls::Trusted, false, false, false},  // the test CA is not among the system's
        {TestService::Tls::WrongHost, false, true, false},
        {TestService::Tls::SelfSigned, false, true, false},
        {TestService::Tls::WrongHost, true, false, true},
        {TestService::Tls::SelfSigned, true, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "server " << static_cast<int>(c.server) << " any " << c.any_certificate
                                        << " ca " << c.with_ca);
        // A fresh service for each case starts with an empty log, so the check for no requests
        // below speaks of this case alone.
        TestService server(c.server);
        server.on("/", Reply::text(200, "hello"));
        http::Request r = request(server.origin() + "/");
        r.tls.any_certificate = c.any_certificate;
        // request() sets the test CA, so a row without it has to clear it again.
        if (!c.with_ca) r.tls.ca_file.reset();
        http::Outcome o = http::perform(r);
        if (c.ok) {
            EXPECT_FALSE(o.failure) << kind_name(o.failure);
            EXPECT_EQ(o.body, "hello");
        } else {
            ASSERT_TRUE(o.failure);
            EXPECT_EQ(o.failure->kind, http::Kind::Untrusted) << o.failure->text;
            // The certificate is judged before the request goes out, so a server that failed the
            // check does not get to see it.
            EXPECT_TRUE(server.requests("/").empty());
        }
    }
}

TEST_F(Http, BodyCapAndStop) {
    TestService server(TestService::Tls::Trusted);
    server.on("/ten", Reply::text(200, "0123456789"));
    struct Case {
        const char* name;
        // Zero means no cap. The cap itself is still allowed: the ten-byte body passes at 10 and
        // fails at 9.
        std::uint64_t cap;
        bool declared;
        bool stream;
        bool refuse;  // the stream refuses its first piece
        bool stop;
        std::optional<http::Kind> failure;
        // Failed rows expect an empty string: the ten bytes are not handed over in part, neither
        // in the outcome nor through the stream.
        std::string kept;  // in the body or the stream
    };
    const Case cases[] = {
        {"no cap", 0, false, false, false, false, {}, "0123456789"},
        {"exactly the cap", 10, false, false, false, false, {}, "0123456789"},
        {"past the cap", 9, false, false, false, false, http::Kind::TooLarge, ""},
        {"past the cap, declared", 9, true, false, false, false, http::Kind::TooLarge, ""},
        {"streamed", 10, true, true, false, false, {}, "0123456789"},
        {"streamed past the cap", 9, false, true, false, false, http::Kind::TooLarge, ""},
        {"stream refuses", 0, false, true, true, false, http::Kind::WriteRefused, ""},
        {"stopped", 0, false, false, false, true, http::Kind::Aborted, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        http::Request r = request(server.origin() + "/ten");
        r.body_cap = c.cap;
        r.cap_declared_length = c.declared;
        // The callback captures this by reference, so it has to live until perform returns. Being
        // declared inside the loop, it starts empty for each case.
        std::string streamed;
        if (c.stream)
            r.stream = [&](std::string_view piece) {
                // The refusal comes before the append, so a refused piece leaves no trace in
                // streamed.
                if (c.refuse) return false;
                streamed += piece;
                return true;
            };
        // Says stop from its first call, so the transfer has to end as Aborted with no body kept.
        if (c.stop) r.stop = [] { return true; };
        http::Outcome o = http::perform(r);
        EXPECT_EQ(o.failure ? std::optional<http::Kind>(o.failure->kind) : std::nullopt, c.failure) << kind_name(o.failure);
        EXPECT_EQ(c.stream ? streamed : o.body, c.kept);
        // A streamed body goes to the callback instead of the outcome, not to both.
        if (c.stream) EXPECT_EQ(o.body, "");
    }
}

TEST(HttpUrl, SplitTable) {
    struct Case {
        const char* url;
        std::optional<std::string> want;  // "scheme host port"
    };
    // A missing port is filled in from the scheme, 443 for https, and an IPv6 host keeps its
    // brackets. Text that is no URL, the empty string included, gives nullopt.
    const Case cases[] = {
        {"https://Example.COM/a", "https Example.COM 443"},  // as written: callers compare in their own way
        {"http://127.0.0.1:8080", "http 127.0.0.1 8080"},
        {"https://[::1]:9/", "https [::1] 9"},
        {"not a url", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        auto parts = http::split_url(c.url);
        std::optional<std::string> got;
        if (parts) got = parts->scheme + " " + parts->host + " " + parts->port;
        EXPECT_EQ(got, c.want) << c.url;
    }
}

TEST(HttpUrl, SameOriginTable) {
    struct Case {
        const char* a;
        const char* b;
        bool same;
    };
    const Case cases[] = {
        {"https://Example.COM/a", "HTTPS://example.com:443/b?c", true},
        {"http://example.com", "http://example.com:80/x", true},
        {"http://example.com:8080/", "http://EXAMPLE.com:8080", true},
        {"https://[::1]:9/", "https://[::1]:9/x", true},
        {"http://example.com", "https://example.com", false},
        {"https://example.com", "https://example.com:8443", false},
        {"http://example.com", "http://example.com:443", false},
        {"https://example.com", "https://example.com.other.test", false},
        {"https://example.com", "https://sub.example.com", false},
        {"not a url", "not a url", false},
        {"https://example.com", "", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(http::same_origin(c.a, c.b), c.same) << c.a << " / " << c.b;
        // The answer must not depend on the order of the arguments, so each pair is tried both
        // ways round.
        EXPECT_EQ(http::same_origin(c.b, c.a), c.same) << c.b << " / " << c.a;
    }
}

TEST(HttpUrl, OriginTextTable) {
    // The text is a normal form: scheme and host in lower case, no path or query, and no port when
    // it is the scheme's default. So https with :443 loses its port, while https with :80 keeps
    // it, as 80 is the default of http.
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"HTTPS://Example.COM:443/a?b", "https://example.com"},
        {"http://example.com/", "http://example.com"},
        {"http://127.0.0.1:8080/x", "http://127.0.0.1:8080"},
        {"https://example.com:80/", "https://example.com:80"},
        {"not a url", std::nullopt},
    };
    for (const auto& [url, want] : cases) EXPECT_EQ(http::origin_text(url), want) << url;
}

}  // namespace http_test
}  // namespace zbc
