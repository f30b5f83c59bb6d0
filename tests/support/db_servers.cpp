#include "db_servers.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <glob.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace zbc::test {
namespace {

using namespace std::chrono_literals;

constexpr int kStartAttempts = 3;

int spawn(const std::vector<std::string>& argv, const fs::path& log) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot run " + argv[0]);
    return pid;
}

bool root() { return ::geteuid() == 0; }

// PostgreSQL refuses to run as root: run its programs as the package's user, keeping the pid.
std::vector<std::string> as_postgres(std::vector<std::string> argv) {
    if (!root()) return argv;
    std::vector<std::string> out = {"setpriv", "--reuid=postgres", "--regid=postgres", "--init-groups"};
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
}

void give_to_postgres(const fs::path& p) {
    if (!root()) return;
    passwd* pw = ::getpwnam("postgres");
    if (pw == nullptr) throw std::runtime_error("no postgres user");
    if (::chown(p.c_str(), pw->pw_uid, pw->pw_gid) != 0) throw std::runtime_error("chown " + p.string());
}

std::string need(const fs::path& p) {
    if (!fs::exists(p)) throw std::runtime_error("missing database server program " + p.string());
    return p.string();
}

std::string tail(const fs::path& log) {
    std::string text = fs::exists(log) ? read_file(log) : "";
    return text.size() > 2000 ? text.substr(text.size() - 2000) : text;
}

// Starts the server on fresh ports until one attempt listens; a port taken meanwhile is tried again.
template <class Start>
void start_listening(ServerProcess& server, unsigned short& port, const fs::path& log, Start start) {
    for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
        port = free_port();
        server = start(port);
        if (eventually([&] { return accepts(port) || !server.alive(); }, 60s) && server.alive()) return;
        server.stop();
    }
    throw std::runtime_error("database server did not start: " + tail(log));
}

}  // namespace

ServerProcess::ServerProcess(const std::vector<std::string>& argv, const fs::path& log) : pid_(spawn(argv, log)) {}

ServerProcess& ServerProcess::operator=(ServerProcess&& o) noexcept {
    if (this != &o) {
        stop();
        pid_ = std::exchange(o.pid_, -1);
    }
    return *this;
}

bool ServerProcess::alive() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
    }
    return true;
}

void ServerProcess::stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    bool gone = eventually([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, 20s);
    if (!gone) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
    }
    pid_ = -1;
}

int run(const std::vector<std::string>& argv, const fs::path& log) {
    int pid = spawn(argv, log);
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

MariaDb::MariaDb(Options options) {
    const fs::path data = dir_.path() / "data";
    const fs::path log = dir_.path() / "server.log";
    std::string install = need("/usr/bin/mariadb-install-db");
    std::string server = need("/usr/sbin/mariadbd");
    // A temporary folder of its own: servers set up side by side would otherwise clash in /tmp.
    const fs::path tmp = dir_.path() / "tmp";
    fs::create_directories(tmp);
    bool installed = false;
    for (int attempt = 0; attempt < kStartAttempts && !installed; ++attempt) {
        fs::remove_all(data);
        installed = run({install, "--no-defaults", "--user=root", "--datadir=" + data.string(),
                         "--tmpdir=" + tmp.string(), "--skip-test-db", "--auth-root-authentication-method=normal"},
                        log) == 0;
    }
    if (!installed) throw std::runtime_error("mariadb-install-db failed: " + tail(log));
    start_listening(server_, port_, log, [&](unsigned short port) {
        std::vector<std::string> argv = {server, "--no-defaults", "--user=root", "--datadir=" + data.string(),
                                         "--port=" + std::to_string(port), "--bind-address=127.0.0.1",
                                         "--socket=" + socket().string(), "--pid-file=" + (dir_.path() / "pid").string(),
                                         "--tmpdir=" + tmp.string(),
                                         "--skip-log-bin", "--innodb-buffer-pool-size=16M"};
        if (options.refuse_loopback) argv.push_back("--skip-name-resolve");
        return ServerProcess(argv, log);
    });
    if (options.refuse_loopback) {
        // Over the socket the client is 'localhost', which stays allowed.
        int rc = run({"mariadb", "--no-defaults", "-S", socket().string(), "-u", "root", "-e",
                      "DROP USER IF EXISTS 'root'@'127.0.0.1', 'root'@'::1'; FLUSH PRIVILEGES;"},
                     log);
        if (rc != 0) throw std::runtime_error("could not drop the loopback accounts: " + tail(log));
    }
}

fs::path PostgreSql::bin(const std::string& name) {
    glob_t g{};
    std::string pattern = "/usr/lib/postgresql/*/bin/" + name;
    fs::path found;
    if (::glob(pattern.c_str(), 0, nullptr, &g) == 0 && g.gl_pathc > 0) found = g.gl_pathv[g.gl_pathc - 1];
    globfree(&g);
    if (found.empty()) throw std::runtime_error("missing database server program " + pattern);
    return found;
}

PostgreSql::PostgreSql(Options options) {
    // The server's user must reach its folder inside ours.
    fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    const fs::path home = dir_.path() / "pg";
    fs::create_directory(home);
    give_to_postgres(home);
    const fs::path data = home / "data";
    const fs::path log = dir_.path() / "server.log";
    std::string initdb = need(bin("initdb"));
    std::string server = need(bin("postgres"));
    if (run(as_postgres({initdb, "-A", "trust", "-U", "postgres", "--no-sync", "-D", data.string()}), log) != 0)
        throw std::runtime_error("initdb failed: " + tail(log));

    std::vector<std::string> extra;
    if (options.ssl) {
        const fs::path key = home / "server.key";
        const fs::path cert = home / "server.crt";
        if (run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key.string(), "-out",
                 cert.string(), "-days", "2", "-subj", "/CN=127.0.0.1"},
                log) != 0)
            throw std::runtime_error("openssl failed: " + tail(log));
        fs::permissions(key, fs::perms::owner_read | fs::perms::owner_write);
        give_to_postgres(key);
        give_to_postgres(cert);
        extra = {"-c", "ssl=on", "-c", "ssl_cert_file=" + cert.string(), "-c", "ssl_key_file=" + key.string()};
    }
    start_listening(server_, port_, log, [&](unsigned short port) {
        std::vector<std::string> argv = {server, "-D", data.string(), "-k", home.string(), "-p", std::to_string(port),
                                         "-c", "listen_addresses=127.0.0.1", "-c", "fsync=off"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return ServerProcess(as_postgres(argv), log);
    });
}

}  // namespace zbc::test
