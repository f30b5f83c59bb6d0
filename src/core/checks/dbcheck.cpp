#include "core/checks/dbcheck.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "core/checks/sqlcheck.hpp"
#include "core/runtime/this_job.hpp"

namespace zbc {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kMySqlMinPayload = 5;
constexpr std::size_t kMySqlMaxPayload = 4096;
constexpr std::uint8_t kMySqlGreeting = 10;
constexpr std::uint8_t kMySqlError = 255;
constexpr std::size_t kMongoMinLength = 16;
constexpr std::size_t kMongoMaxLength = 1'048'576;
constexpr std::int32_t kMongoReply = 1;
constexpr std::int32_t kMongoMsg = 2013;
constexpr std::uint8_t kTdsReply = 4;
constexpr std::size_t kTdsMaxPayload = 4096;
constexpr std::size_t kPostgresRead = 16;
constexpr std::size_t kTcpRead = 64;

// The PostgreSQL SSL request: length 8, then the request code 80877103.
constexpr std::array<std::uint8_t, 8> kSslRequest{0x00, 0x00, 0x00, 0x08, 0x04, 0xD2, 0x16, 0x2F};

std::array<std::uint8_t, 58> make_mongodb_query() {
    std::array<std::uint8_t, 58> q{};
    std::size_t at = 0;
    auto i32 = [&](std::int32_t v) {
        auto u = static_cast<std::uint32_t>(v);
        for (int b = 0; b < 4; ++b) q[at++] = static_cast<std::uint8_t>((u >> (8 * b)) & 0xFF);
    };
    auto text = [&](std::string_view s) {
        for (char c : s) q[at++] = static_cast<std::uint8_t>(c);
        q[at++] = 0;
    };
    i32(58);
    i32(22082);
    i32(0);
    i32(2004);
    i32(0);
    text("admin.$cmd");
    i32(0);
    i32(-1);
    i32(19);
    q[at++] = 0x10;
    text("isMaster");
    i32(1);
    q[at++] = 0;
    return q;
}
const std::array<std::uint8_t, 58> kMongoQuery = make_mongodb_query();

std::uint32_t le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

std::error_code last_error() { return {errno, std::generic_category()}; }

// Waits until the descriptor is ready for `events` or the deadline passes; a runtime that closes
// meanwhile ends the wait, so quitting never waits out a silent peer.
std::error_code wait_ready(int fd, short events, Clock::time_point deadline) {
    const int closing = this_job::closing_fd();
    for (;;) {
        auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now()).count();
        if (left <= 0) return std::make_error_code(std::errc::timed_out);
        std::array<pollfd, 2> p{{{fd, events, 0}, {closing, POLLIN, 0}}};
        int n = ::poll(p.data(), closing >= 0 ? 2 : 1, static_cast<int>(std::min<long long>(left, 60'000)));
        if (n > 0 && p[1].revents != 0) return std::make_error_code(std::errc::operation_canceled);
        if (n > 0) return {};
        if (n < 0 && errno != EINTR) return last_error();
    }
}

DbAnswer no_version(std::string product) { return DbAnswer{std::move(product), std::nullopt}; }
Why why(WhyKind k) { return Why{k, {}}; }

std::string trim(std::string_view s) {
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return std::string(s);
}

std::string lower(std::string s) {
    for (auto& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

Asked ask_postgres(Stream& s) {
    if (s.write_all(kSslRequest)) return why(WhyKind::HungUp);
    std::array<std::uint8_t, kPostgresRead> buf{};
    std::size_t got = 0;
    if (auto e = s.read_some(buf, got)) return read_why(e);
    if (got == 0) return why(WhyKind::HungUp);
    // A server that spoke first is not answering the request: "S" and "N" come alone, and a MySQL
    // greeting whose length byte happens to be "E" (69) goes on 00 00 00 0A.
    std::uint8_t first = buf[0];
    if ((first == 'S' || first == 'N') && got == 1) return no_version("PostgreSQL");
    if (first == 'E') {
        static constexpr std::array<std::uint8_t, 4> greeting_tail{0x00, 0x00, 0x00, 0x0A};
        bool greeting = got >= 5 && std::equal(greeting_tail.begin(), greeting_tail.end(), buf.begin() + 1);
        if (!greeting) return no_version("PostgreSQL");
    }
    return why(WhyKind::NotItsAnswer);
}

Asked ask_sqlserver(Stream& s) {
    if (s.write_all(prelogin_packet())) return why(WhyKind::HungUp);
    std::array<std::uint8_t, 8> header{};
    if (auto e = s.read_exact(header)) return read_why(e);
    if (header[0] != kTdsReply) return why(WhyKind::NotItsAnswer);
    std::size_t length = (static_cast<std::size_t>(header[2]) << 8) | header[3];
    std::size_t size = std::min(length < 8 ? 0 : length - 8, kTdsMaxPayload);
    std::vector<std::uint8_t> payload(size);
    if (s.read_exact(payload)) return why(WhyKind::NotItsAnswer);
    auto version = version_of(payload);
    if (!version) return no_version("SQL Server");
    return DbAnswer{product(*version), version};
}

Asked ask_tcp(Stream& s, Via via) {
    if (via == Via::Local) return DbAnswer{};
    // Through the tunnel the visitor accepts even when the far end is down; a program that is there
    // either speaks or stays silent, while a dead far end closes the connection.
    s.set_read_limit(timings().probeWhyRead);
    std::array<std::uint8_t, kTcpRead> buf{};
    std::size_t got = 0;
    auto e = s.read_some(buf, got);
    if (e == std::errc::timed_out) return DbAnswer{};
    if (e || got == 0) return why(WhyKind::HungUp);
    return DbAnswer{};
}

Probe not_connected(DbKind kind, std::uint16_t port, Via via) {
    Probe p;
    if (via == Via::Tunnel) p.problem = "The connection is not running on this PC. Try Retry now.";
    else if (kind == DbKind::Tcp)
        p.problem = fmt::format("Nothing answers on port {} on this PC. Start the program, or check its port.", port);
    else p.problem = fmt::format("Nothing answers on port {} on this PC.", port);
    return p;
}

constexpr std::array<DbKind, 4> kFallbackOrder{DbKind::MySql, DbKind::SqlServer, DbKind::Postgres, DbKind::MongoDb};

}  // namespace

std::string_view db_kind_name(DbKind k) {
    switch (k) {
        case DbKind::SqlServer: return "SQL Server";
        case DbKind::MySql: return "MySQL / MariaDB";
        case DbKind::Postgres: return "PostgreSQL";
        case DbKind::MongoDb: return "MongoDB";
        case DbKind::Tcp: break;
    }
    return "the program";
}

Json probe_to_json(const Probe& p) {
    Json j = Json::object();
    auto opt = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
    j["ok"] = p.ok;
    j["product"] = opt(p.product);
    j["version"] = opt(p.version);
    j["problem"] = opt(p.problem);
    j["found"] = p.found ? db_kind_to_json(*p.found) : Json(nullptr);
    return j;
}

Json dbcheck_to_json(const DbCheck& c) {
    Json j = probe_to_json(c.probe);
    j["at"] = format_time(c.at);
    j["rtt_ms"] = c.rtt_ms ? Json(*c.rtt_ms) : Json(nullptr);
    return j;
}

std::span<const std::uint8_t> mongodb_query() { return kMongoQuery; }

Stream::Stream(Stream&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), read_limit_(o.read_limit_), write_limit_(o.write_limit_) {}

Stream& Stream::operator=(Stream&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(o.fd_, -1);
        read_limit_ = o.read_limit_;
        write_limit_ = o.write_limit_;
    }
    return *this;
}

Stream::~Stream() {
    if (fd_ >= 0) ::close(fd_);
}

std::error_code Stream::read_exact(std::span<std::uint8_t> buf) {
    auto deadline = Clock::now() + read_limit_;
    std::size_t have = 0;
    while (have < buf.size()) {
        if (auto e = wait_ready(fd_, POLLIN, deadline)) return e;
        ssize_t n = ::recv(fd_, buf.data() + have, buf.size() - have, 0);
        if (n == 0) return std::make_error_code(std::errc::connection_aborted);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
            return last_error();
        }
        have += static_cast<std::size_t>(n);
    }
    return {};
}

std::error_code Stream::read_some(std::span<std::uint8_t> buf, std::size_t& got) {
    got = 0;
    auto deadline = Clock::now() + read_limit_;
    for (;;) {
        if (auto e = wait_ready(fd_, POLLIN, deadline)) return e;
        ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
        if (n >= 0) {
            got = static_cast<std::size_t>(n);
            return {};
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return last_error();
    }
}

std::error_code Stream::write_all(std::span<const std::uint8_t> bytes) {
    auto deadline = Clock::now() + write_limit_;
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        if (auto e = wait_ready(fd_, POLLOUT, deadline)) return e;
        ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
            return last_error();
        }
        sent += static_cast<std::size_t>(n);
    }
    return {};
}

std::expected<Stream, std::error_code> connect(std::uint16_t port, Millis read_limit) {
    return connect(port, timings().probeConnect, read_limit, timings().probeWrite);
}

std::expected<Stream, std::error_code> connect(std::uint16_t port, Millis connect_limit, Millis read_limit,
                                               Millis write_limit) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return std::unexpected(last_error());
    Stream s(fd, read_limit, write_limit);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        if (errno != EINPROGRESS) return std::unexpected(last_error());
        if (auto e = wait_ready(fd, POLLOUT, Clock::now() + connect_limit)) return std::unexpected(e);
        int err = 0;
        socklen_t len = sizeof err;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return std::unexpected(last_error());
        if (err != 0) return std::unexpected(std::error_code(err, std::generic_category()));
    }
    return s;
}

std::string why_text(const Why& w) {
    switch (w.kind) {
        case WhyKind::NoAnswer: return "no answer";
        case WhyKind::NotItsAnswer: return "not its answer";
        case WhyKind::HungUp: return "it hung up";
        case WhyKind::Refused: break;
    }
    return w.refusal;
}

Why read_why(std::error_code e) {
    if (e == std::errc::timed_out || e == std::errc::operation_would_block ||
        e == std::errc::resource_unavailable_try_again)
        return why(WhyKind::NoAnswer);
    return why(WhyKind::HungUp);
}

Asked ask_mysql(Stream& s) {
    std::array<std::uint8_t, 4> header{};
    if (auto e = s.read_exact(header)) return read_why(e);
    std::size_t length = header[0] | (static_cast<std::size_t>(header[1]) << 8) | (static_cast<std::size_t>(header[2]) << 16);
    if (header[3] != 0 || length < kMySqlMinPayload || length > kMySqlMaxPayload) return why(WhyKind::NotItsAnswer);
    std::vector<std::uint8_t> payload(length);
    if (s.read_exact(payload)) return why(WhyKind::NotItsAnswer);
    std::string_view bytes(reinterpret_cast<const char*>(payload.data()), payload.size());

    if (payload[0] == kMySqlGreeting) {
        auto end = bytes.find('\0', 1);
        if (end == std::string_view::npos) return why(WhyKind::NotItsAnswer);
        std::string text = valid_utf8(bytes.substr(1, end - 1));
        std::string name = lower(text).find("mariadb") != std::string::npos ? "MariaDB" : "MySQL";
        std::string_view rest = text;
        // MariaDB puts "5.5.5-" before its real version for old clients.
        if (rest.size() > 5 && rest.starts_with("5.5.5-")) rest.remove_prefix(6);
        std::size_t run = 0;
        while (run < rest.size() && ((rest[run] >= '0' && rest[run] <= '9') || rest[run] == '.')) ++run;
        std::optional<std::string> version;
        if (run > 0) version = std::string(rest.substr(0, run));
        return DbAnswer{trim(name + " " + version.value_or("")), version};
    }
    if (payload[0] == kMySqlError) {
        std::size_t from = (payload.size() > 9 && payload.size() > 3 && payload[3] == '#') ? 9 : 3;
        std::string text = payload.size() > from ? valid_utf8(bytes.substr(from)) : std::string();
        return Why{WhyKind::Refused, trim(text)};
    }
    return why(WhyKind::NotItsAnswer);
}

Asked ask_mongodb(Stream& s) {
    if (s.write_all(kMongoQuery)) return why(WhyKind::HungUp);
    std::array<std::uint8_t, 16> header{};
    if (auto e = s.read_exact(header)) return read_why(e);
    std::size_t length = le32(header.data());
    auto opcode = static_cast<std::int32_t>(le32(header.data() + 12));
    if (length < kMongoMinLength || length > kMongoMaxLength || (opcode != kMongoReply && opcode != kMongoMsg))
        return why(WhyKind::NotItsAnswer);
    std::vector<std::uint8_t> body(length - kMongoMinLength);
    if (s.read_exact(body)) return why(WhyKind::NotItsAnswer);

    static constexpr std::string_view marker("\x10maxWireVersion\x00", 16);
    std::string_view view(reinterpret_cast<const char*>(body.data()), body.size());
    auto at = view.find(marker);
    if (at == std::string_view::npos || body.size() - (at + marker.size()) < 4) return no_version("MongoDB");
    auto v = static_cast<std::int32_t>(le32(body.data() + at + marker.size()));
    std::optional<std::string> version;
    switch (v) {
        case 6: version = "3.6"; break;
        case 7: version = "4.0"; break;
        case 8: version = "4.2"; break;
        case 9: version = "4.4"; break;
        case 13: version = "5.0"; break;
        case 17: version = "6.0"; break;
        case 21: version = "7.0"; break;
        case 25: version = "8.0"; break;
        default:
            if (v > 25) version = "8 or later";
    }
    if (!version) return no_version("MongoDB");
    return DbAnswer{"MongoDB " + *version, version};
}

Asked ask(DbKind kind, Stream& s, Via via) {
    switch (kind) {
        case DbKind::MySql: return ask_mysql(s);
        case DbKind::MongoDb: return ask_mongodb(s);
        case DbKind::Postgres: return ask_postgres(s);
        case DbKind::SqlServer: return ask_sqlserver(s);
        case DbKind::Tcp: break;
    }
    return ask_tcp(s, via);
}

Probe probe(DbKind kind, std::uint16_t port, Via via) {
    const bool tunnel = via == Via::Tunnel;
    Asked first;
    {
        auto stream = connect(port, tunnel ? timings().probeReadTunnel : timings().probeReadLocal);
        if (!stream) return not_connected(kind, port, via);
        first = ask(kind, *stream, via);
    }
    if (auto* a = std::get_if<DbAnswer>(&first)) {
        Probe p;
        p.ok = true;
        if (!a->product.empty()) p.product = a->product;
        p.version = a->version;
        return p;
    }
    const Why& w = std::get<Why>(first);
    const std::string name(db_kind_name(kind));
    if (w.kind == WhyKind::Refused) {
        Probe p;
        p.problem = tunnel ? fmt::format("The server's {} answered, but turned the connection away: {}", name, w.refusal)
                           : fmt::format("{} answers on port {}, but turns connections away: {}", name, port, w.refusal);
        return p;
    }
    if (kind != DbKind::Tcp) {
        for (DbKind other : kFallbackOrder) {
            if (other == kind) continue;
            auto stream = connect(port, tunnel ? timings().probeRetryReadTunnel : timings().probeRetryReadLocal);
            if (!stream) continue;
            auto asked = ask(other, *stream, via);
            auto* a = std::get_if<DbAnswer>(&asked);
            if (a == nullptr) continue;
            Probe p;
            p.found = other;
            if (tunnel) {
                p.ok = true;
                if (!a->product.empty()) p.product = a->product;
                p.version = a->version;
            } else {
                p.problem = fmt::format(
                    "Port {} answers, but it is {}, not {}. In Zelk Bridge, set this server's database to {}, or "
                    "enter {}'s own port.",
                    port, a->product, name, db_kind_name(other), name);
            }
            return p;
        }
    }
    Probe p;
    std::string reason = why_text(w);
    if (tunnel) {
        std::string who = kind == DbKind::Tcp ? "the program on the server" : "the server's " + name;
        p.problem = fmt::format(
            "The relay connected, but {} did not answer ({}). On the server PC, Zelk Bridge Connect shows what to "
            "fix; the server may also be switched off.",
            who, reason);
    } else {
        p.problem = fmt::format("Something answers on port {}, but it is not {} ({}).", port, name, reason);
    }
    return p;
}

}  // namespace zbc
