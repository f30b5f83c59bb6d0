// The database probes' handshake readers: the first byte chooses the kind and whether the probe runs
// through the tunnel; the rest is everything the server sends before it closes. The probe's own reader
// (`ask`, on a real socket) reads it. It sends only its own request, accepts only the answer its kind
// begins with, and what it reports is valid text that can be shown as JSON.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <string>

#include "check.hpp"
#include "core/checks/dbcheck.hpp"
#include "core/checks/sqlcheck.hpp"

namespace {

bool valid(const std::string& s) { return zbc::valid_utf8(s) == s; }

// What the probe of `kind` sends before it reads.
std::string request_of(zbc::DbKind kind) {
    auto text = [](auto bytes) { return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()); };
    switch (kind) {
        case zbc::DbKind::Postgres: return std::string("\x00\x00\x00\x08\x04\xD2\x16\x2F", 8);
        case zbc::DbKind::SqlServer: return text(std::span(zbc::prelogin_packet()));
        case zbc::DbKind::MongoDb: return text(zbc::mongodb_query());
        case zbc::DbKind::MySql:
        case zbc::DbKind::Tcp: break;
    }
    return {};
}

// Whether an answer of `kind` may begin with these bytes.
bool may_accept(zbc::DbKind kind, std::string_view server) {
    auto byte = [&](std::size_t i) { return i < server.size() ? static_cast<unsigned char>(server[i]) : -1; };
    switch (kind) {
        case zbc::DbKind::MySql: return byte(3) == 0 && byte(4) == 10;  // sequence 0, protocol 10
        case zbc::DbKind::SqlServer: return byte(0) == 4;                // a TDS reply
        case zbc::DbKind::Postgres: return byte(0) == 'S' || byte(0) == 'N' || byte(0) == 'E';
        case zbc::DbKind::MongoDb: {
            if (server.size() < 16) return false;
            int op = byte(12) | (byte(13) << 8) | (byte(14) << 16) | (byte(15) << 24);
            return op == 1 || op == 2013;
        }
        case zbc::DbKind::Tcp: return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    if (size == 0 || size > std::size_t{64} * 1024) return 0;
    constexpr std::array kinds{zbc::DbKind::SqlServer, zbc::DbKind::MySql, zbc::DbKind::Postgres, zbc::DbKind::MongoDb,
                               zbc::DbKind::Tcp};
    const zbc::DbKind kind = kinds[(data[0] & 0x7F) % kinds.size()];
    const zbc::Via via = (data[0] & 0x80) != 0 ? zbc::Via::Tunnel : zbc::Via::Local;
    std::string_view server = zbc::fuzz::bytes(data + 1, size - 1);

    int fds[2];
    ZBC_FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0, "a socket pair");
    int buffer = 256 * 1024;
    ::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    ::setsockopt(fds[0], SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    // The whole answer waits in the socket, then the server stops sending: every read ends at once.
    for (std::size_t sent = 0; sent < server.size();) {
        ssize_t n = ::send(fds[1], server.data() + sent, server.size() - sent, MSG_NOSIGNAL);
        ZBC_FUZZ_CHECK(n > 0, "the answer fits in the socket");
        sent += static_cast<std::size_t>(n);
    }
    ::shutdown(fds[1], SHUT_WR);

    zbc::Asked asked;
    {
        zbc::Stream stream(fds[0], zbc::Millis{2000}, zbc::Millis{2000});
        asked = zbc::ask(kind, stream, via);
    }
    std::string sent;
    std::array<char, 512> buf{};
    for (ssize_t n; (n = ::recv(fds[1], buf.data(), buf.size(), MSG_DONTWAIT)) > 0;) sent.append(buf.data(), static_cast<std::size_t>(n));
    ::close(fds[1]);
    ZBC_FUZZ_CHECK(sent == request_of(kind), "the probe sends its request and nothing else");

    if (const auto* a = std::get_if<zbc::DbAnswer>(&asked)) {
        ZBC_FUZZ_CHECK(may_accept(kind, server), "an answer is accepted only when it begins as its kind's does");
        ZBC_FUZZ_CHECK(valid(a->product), "the product is valid text");
        if (a->version) {
            ZBC_FUZZ_CHECK(!a->version->empty() && valid(*a->version), "the version is valid text");
            // SQL Server is named by its release ("SQL Server 2019"), the others with their version.
            if (kind == zbc::DbKind::MySql)
                ZBC_FUZZ_CHECK(a->version->find_first_not_of("0123456789.") == std::string::npos, "a MySQL version is digits and dots");
            if (kind == zbc::DbKind::SqlServer) ZBC_FUZZ_CHECK(a->product == zbc::product(*a->version), "the release's name");
            else ZBC_FUZZ_CHECK(a->product.find(*a->version) != std::string::npos, "the product names its version");
        }
    } else {
        const auto& why = std::get<zbc::Why>(asked);
        ZBC_FUZZ_CHECK(why.kind == zbc::WhyKind::Refused || why.refusal.empty(), "only a refusal has a text");
        ZBC_FUZZ_CHECK(valid(why.refusal), "a refusal is valid text");
        if (why.kind == zbc::WhyKind::Refused)
            ZBC_FUZZ_CHECK(kind == zbc::DbKind::MySql && static_cast<unsigned char>(server[4]) == 0xFF,
                           "only a MySQL error packet refuses");
    }
    // What the probe reports is shown: it must be JSON.
    zbc::Probe p;
    if (const auto* a = std::get_if<zbc::DbAnswer>(&asked)) {
        p.ok = true;
        p.product = a->product;
        p.version = a->version;
    } else {
        p.problem = zbc::why_text(std::get<zbc::Why>(asked));
    }
    (void)zbc::compact(zbc::probe_to_json(p));
    return 0;
}
