#include <gtest/gtest.h>

#include "core/checks/apicheck.hpp"

namespace zbc {
namespace apicheck_rules_test {

const std::string kHint(kHttpsHint);

TEST(TidyPath, Table) {
    const std::string spaces = "A path has no spaces, e.g. /api/products.";
    const std::string under =
        "Bridge forwards paths under /api/ only, e.g. /api/products. To reach every path, give the API its own "
        "address in Zelk Bridge.";
    struct Case {
        const char* path;
        const char* route;
        Result<std::string> want;
    };
    const Case cases[] = {
        {"", "api", "/api/"},
        {"  \t", "", "/api/"},
        {"", "host", "/"},
        {"\u3000 ", "host", "/"},
        {"products", "api", fail(under)},
        {"products", "host", "/products"},
        {"api/orders", "api", "/api/orders"},
        {" /api/orders\n", "api", "/api/orders"},
        {"/api", "api", "/api"},
        {"/apis", "api", fail(under)},
        {"/api/a b", "api", fail(spaces)},
        {"/a\tb", "host", fail(spaces)},
        {"/api/a\u00a0b", "api", fail(spaces)},
        {"/api/a\u2003b", "host", fail(spaces)},
        {"/API/x", "api", fail(under)},
        {"/x", "Host", fail(under)},
    };
    for (const auto& c : cases) EXPECT_EQ(tidy_path(c.path, c.route), c.want) << c.path << " on " << c.route;
}

TEST(ProblemOf, Table) {
    const std::string refused =
        "The relay refused the key: it is missing, revoked, mistyped or belongs to another server. The room API may "
        "also be off for this server in Zelk Bridge (the room → Apps & APIs).";
    const std::string frp =
        "The relay took the key, but the API on the server PC did not answer through the link. See the API check "
        "above; the link may also be reconnecting.";
    auto down = [](int s) {
        return "The relay could not reach the server PC (HTTP " + std::to_string(s) + "). Is it switched on and sharing?";
    };
    struct Case {
        std::uint16_t status;
        std::string body;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {401, "missing header X-Bridge-Key", refused},
        {401, "Unauthorized", std::nullopt},
        {404, "<p>Faithfully yours, frp.</p>", frp},
        {200, "Faithfully yours, frp", frp},
        {401, "X-Bridge-Key ... Faithfully yours, frp", refused},
        {502, "Bad Gateway", down(502)},
        {503, "", down(503)},
        {504, std::string(199, 'x'), down(504)},
        {502, std::string(200, 'x'), std::nullopt},
        {500, "boom", std::nullopt},
        {200, "ok", std::nullopt},
        {403, "X-Bridge-Key", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(problem_of(c.status, c.body), c.want) << c.status << " " << c.body;
}

TEST(ForService, Rewords) {
    const std::pair<std::string, std::string> cases[] = {
        {"Nothing answers on port 8080 on this PC. Start the API, or check its port in Zelk Bridge.",
         "Nothing answers on port 8080 on this PC. Start the program, or check the service's port in Zelk Bridge."},
        {"Port 8443 speaks HTTPS. " + kHint,
         "Port 8443 speaks HTTPS. In Zelk Bridge, tick \"The program uses HTTPS\" for this service (the room → Apps & "
         "APIs)."},
        {"Port 80 answers plain HTTP, not HTTPS. In Zelk Bridge, untick \"The program uses HTTPS\" for the room API "
         "(the room → Apps & APIs → API).",
         "Port 80 answers plain HTTP, not HTTPS. In Zelk Bridge, untick \"The program uses HTTPS\" for this service "
         "(the room → Apps & APIs)."},
        {"Something answers on port 1, but not with HTTPS (TLS 1.2 or newer) or HTTP. Check the API's port in Zelk "
         "Bridge.",
         "Something answers on port 1, but not with HTTPS (TLS 1.2 or newer) or HTTP. Check the service's port in "
         "Zelk Bridge."},
        {kHint + " " + kHint,
         "In Zelk Bridge, tick \"The program uses HTTPS\" for this service (the room → Apps & APIs). In Zelk Bridge, "
         "tick \"The program uses HTTPS\" for this service (the room → Apps & APIs)."},
        {"Something answers on port 9, but gave no HTTP answer within 5 seconds.",
         "Something answers on port 9, but gave no HTTP answer within 5 seconds."},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(for_service(in), out);
}

TEST(ApiRecords, JsonForms) {
    EXPECT_EQ(compact(local_to_json(Local{true, 404, std::nullopt})), R"({"ok":true,"status":404,"problem":null})");
    EXPECT_EQ(compact(local_to_json(Local{false, std::nullopt, "x"})), R"({"ok":false,"status":null,"problem":"x"})");
    Call c{true, 200, "https://h/api/", 12, "hi", std::nullopt};
    EXPECT_EQ(compact(call_to_json(c)),
              R"({"ok":true,"status":200,"url":"https://h/api/","ms":12,"body":"hi","problem":null})");
}

}  // namespace apicheck_rules_test
}  // namespace zbc
