#pragma once
// Database probes: does the program that should listen on a port of this PC answer there, and what
// is it? One handshake step per kind, never a login. Also the last check of each client connection.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "core/base/json.hpp"
#include "core/store/store.hpp"
#include "core/base/timefmt.hpp"
#include "core/base/timings.hpp"

namespace zbc {

// "SQL Server", "MySQL / MariaDB", "PostgreSQL", "MongoDB", "the program".
std::string_view db_kind_name(DbKind k);
inline Json db_kind_to_json(DbKind k) { return Json(std::string(db_kind_text(k))); }

struct Probe {
    bool ok = false;
    std::optional<std::string> product;
    std::optional<std::string> version;
    std::optional<std::string> problem;
    std::optional<DbKind> found;
    bool operator==(const Probe&) const = default;
};
Json probe_to_json(const Probe& p);

// A client connection's last check: the probe, when it ran and, when something answered, how long
// the answer took through the tunnel (connect and one handshake step).
struct DbCheck {
    Probe probe;
    TimePoint at{};
    std::optional<std::int64_t> rtt_ms;
    bool operator==(const DbCheck&) const = default;
};
Json dbcheck_to_json(const DbCheck& c);

// Where the probe runs: through the tunnel (client PC, the visitor's port) or locally (server PC).
enum class Via { Tunnel, Local };

// An open TCP stream to 127.0.0.1 with read and write time limits. A read limit bounds a whole step
// ("read these N bytes"), so a server that trickles bytes cannot stretch it. Closed when dropped.
class Stream {
public:
    Stream() = default;
    Stream(int fd, Millis read_limit, Millis write_limit) : fd_(fd), read_limit_(read_limit), write_limit_(write_limit) {}
    Stream(Stream&& o) noexcept;
    Stream& operator=(Stream&& o) noexcept;
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;
    ~Stream();

    void set_read_limit(Millis d) { read_limit_ = d; }
    // Fills `buf` whole. The peer closing first fails with std::errc::connection_aborted.
    std::error_code read_exact(std::span<std::uint8_t> buf);
    // One read of at most `buf.size()` bytes; 0 means the peer closed.
    std::error_code read_some(std::span<std::uint8_t> buf, std::size_t& got);
    // Sends all of `bytes`; a closed peer is an error, never a signal.
    std::error_code write_all(std::span<const std::uint8_t> bytes);
    [[nodiscard]] int fd() const { return fd_; }

private:
    int fd_ = -1;
    Millis read_limit_{0};
    Millis write_limit_{0};
};

// A TCP connection to 127.0.0.1:port made within the probe's connect limit, with `read_limit` for
// reads and the probe's write limit.
std::expected<Stream, std::error_code> connect(std::uint16_t port, Millis read_limit);
// The same with every limit given (the API checks use their own).
std::expected<Stream, std::error_code> connect(std::uint16_t port, Millis connect_limit, Millis read_limit,
                                               Millis write_limit);

// What one handshake gave.
struct DbAnswer {
    std::string product;  // may be empty
    std::optional<std::string> version;
    bool operator==(const DbAnswer&) const = default;
};
enum class WhyKind { NoAnswer, NotItsAnswer, HungUp, Refused };
struct Why {
    WhyKind kind = WhyKind::HungUp;
    std::string refusal;  // the server's own text, for Refused
    bool operator==(const Why&) const = default;
};
// "no answer", "not its answer", "it hung up", or the server's text.
std::string why_text(const Why& w);
using Asked = std::variant<DbAnswer, Why>;

Why read_why(std::error_code e);
Asked ask_mysql(Stream& s);
Asked ask_mongodb(Stream& s);
Asked ask(DbKind kind, Stream& s, Via via);

// Blocking: call it on the blocking pool only. Never fails; every failure is a Probe with a problem.
Probe probe(DbKind kind, std::uint16_t port, Via via);

// The MongoDB isMaster query the probe sends (58 bytes).
std::span<const std::uint8_t> mongodb_query();

}  // namespace zbc
