#pragma once
// Real database servers for tests: a MariaDB and a PostgreSQL, each in its own temporary folder on a
// free 127.0.0.1 port, stopped by pid and removed on every path. A server that cannot be found or
// started throws, so a machine without them fails the run instead of skipping it.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/support.hpp"

namespace zbc::test {

// A child process of a test, killed (TERM, then KILL) and reaped when dropped.
class ServerProcess {
public:
    ServerProcess() = default;
    // Runs `argv` with its output in `log`.
    ServerProcess(const std::vector<std::string>& argv, const fs::path& log);
    ServerProcess(ServerProcess&& o) noexcept : pid_(std::exchange(o.pid_, -1)) {}
    ServerProcess& operator=(ServerProcess&& o) noexcept;
    ~ServerProcess() { stop(); }
    void stop();
    [[nodiscard]] bool alive();
    [[nodiscard]] int pid() const { return pid_; }

private:
    int pid_ = -1;
};

// Runs a command to its end; gives its exit status (-1 when it could not run).
int run(const std::vector<std::string>& argv, const fs::path& log);

class MariaDb {
public:
    struct Options {
        // Drop the 127.0.0.1 and ::1 accounts and resolve no names, so TCP connections are turned away.
        bool refuse_loopback = false;
    };
    MariaDb() : MariaDb(Options{}) {}
    explicit MariaDb(Options options);
    [[nodiscard]] unsigned short port() const { return port_; }
    [[nodiscard]] fs::path socket() const { return dir_.path() / "mysqld.sock"; }

private:
    TempDir dir_;
    ServerProcess server_;
    unsigned short port_ = 0;
};

class PostgreSql {
public:
    struct Options {
        bool ssl = false;  // a test-made key and certificate, owned by the server's user, mode 0600
    };
    PostgreSql() : PostgreSql(Options{}) {}
    explicit PostgreSql(Options options);
    [[nodiscard]] unsigned short port() const { return port_; }
    [[nodiscard]] static fs::path bin(const std::string& name);  // the server package's own binaries

private:
    TempDir dir_;
    ServerProcess server_;
    unsigned short port_ = 0;
};

}  // namespace zbc::test
