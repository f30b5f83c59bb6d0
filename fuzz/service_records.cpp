// What the service answers: one body, read as a 2xx answer's document by each record reader (an
// activation, a redemption, a link configuration) and as the body of a refusal. A record that reads
// holds valid text, is written back and read again to the same record, and can be shown as JSON; a
// record that does not read, and every refusal, gets a message that can be shown (the service's own
// "error" text is shown unchanged, even when it is empty).
#include <string>

#include "check.hpp"
#include "core/service/service.hpp"
#include "core/connections/share_info.hpp"

namespace {

bool valid(const std::string& s) { return zbc::valid_utf8(s) == s; }

template <class T>
T read_again(const zbc::Json& written, zbc::JsonResult<T> (*read)(const zbc::JsonNode&)) {
    auto doc = zbc::parse_json(zbc::compact(written));
    ZBC_FUZZ_CHECK(doc.has_value(), "what is written back is JSON");
    auto again = read(*doc);
    ZBC_FUZZ_CHECK(again.has_value(), "what is written back reads");
    return *again;
}

void check_refusal(const zbc::JsonError& e) {
    std::string text = zbc::unreadable_answer(e);
    ZBC_FUZZ_CHECK(valid(text), "an unreadable answer's message is valid text");
    ZBC_FUZZ_CHECK(e.line > 0, "an unreadable answer names its place");
}

zbc::Json secret_json(const zbc::LinkSecret& s) {
    zbc::Json j = zbc::Json::object();
    j["user"] = s.user;
    j["secret"] = s.secret;
    return j;
}

void activated(const zbc::JsonNode& doc) {
    auto a = zbc::read_activated(doc);
    if (!a) return check_refusal(a.error());
    ZBC_FUZZ_CHECK(valid(a->customerName) && valid(a->hostname) && valid(a->frp.user) && valid(a->frp.secret),
                   "an activation holds valid text");
    zbc::Json j = zbc::Json::object();
    j["customerName"] = a->customerName;
    j["hostname"] = a->hostname;
    j["frp"] = secret_json(a->frp);
    ZBC_FUZZ_CHECK(read_again(j, zbc::read_activated) == *a, "an activation reads back the same");
}

void redeemed(const zbc::JsonNode& doc) {
    auto d = zbc::read_redeemed(doc);
    if (!d) return check_refusal(d.error());
    ZBC_FUZZ_CHECK(valid(d->customerName) && valid(d->pcName) && valid(d->server) && valid(d->visitor.config),
                   "a redemption holds valid text");
    zbc::Json j = zbc::Json::object();
    j["customerName"] = d->customerName;
    j["pcName"] = d->pcName;
    j["visitor"] = zbc::Json{{"bindPort", d->visitor.bindPort}, {"config", d->visitor.config}};
    j["server"] = d->server;
    j["dbKind"] = zbc::db_kind_text(d->dbKind);
    ZBC_FUZZ_CHECK(read_again(j, zbc::read_redeemed) == *d, "a redemption reads back the same");
}

void link_config(const zbc::JsonNode& doc) {
    auto c = zbc::read_link_config(doc);
    if (!c) return check_refusal(c.error());
    ZBC_FUZZ_CHECK(valid(c->config) && valid(c->version), "a link configuration holds valid text");
    zbc::Json j = zbc::Json::object();
    j["config"] = c->config;
    zbc::write_link_config(*c, j);
    ZBC_FUZZ_CHECK(read_again(j, zbc::read_link_config) == *c, "a link configuration reads back the same");

    // What the window is shown: strict JSON without the configuration text.
    zbc::ShareInfo info;
    info.link = *c;
    std::string shown = zbc::compact(zbc::share_info_to_json(info));
    auto back = zbc::parse_json(shown);
    ZBC_FUZZ_CHECK(back.has_value() && back->find("config") == nullptr, "the shown facts hold no configuration");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    std::string body(zbc::fuzz::bytes(data, size));
    for (long status : {400L, 403L, 500L}) {
        std::string message = zbc::refusal_message(status, body);
        ZBC_FUZZ_CHECK(valid(message), "a refusal's message is valid text");
    }
    auto doc = zbc::parse_json(body);
    if (!doc) {
        check_refusal(doc.error());
        return 0;
    }
    activated(*doc);
    redeemed(*doc);
    link_config(*doc);
    return 0;
}
