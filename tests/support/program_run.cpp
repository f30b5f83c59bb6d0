#include "support/program_run.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <stdexcept>

extern char** environ;

namespace zbc::test {

Ran run_capture(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
    std::map<std::string, std::string> all;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string kv(*e);
        auto eq = kv.find('=');
        if (eq != std::string::npos) all[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const char* proxy : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) all.erase(proxy);
    for (const auto& [k, v] : env) {
        if (v.empty()) all.erase(k);
        else all[k] = v;
    }
    std::vector<std::string> env_strings;
    for (const auto& [k, v] : all) env_strings.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = argv;
    std::vector<char*> argp;
    for (auto& s : args) argp.push_back(s.data());
    argp.push_back(nullptr);

    TempDir io;
    fs::path out = io.path() / "out", err = io.path() / "err";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, argp[0], &fa, nullptr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) throw std::runtime_error("cannot run " + argv[0]);
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, read_file(out), read_file(err)};
}

std::map<std::string, std::string> home_env(const fs::path& home) {
    return {{"HOME", home.string()},
            {"XDG_DATA_HOME", (home / "data").string()},
            {"XDG_CONFIG_HOME", (home / "config").string()},
            {"XDG_RUNTIME_DIR", (home / "run").string()}};
}

fs::path BridgeSim::program() { return zbc::test::program().parent_path().parent_path() / "tools" / "zelk-bridge-sim"; }

BridgeSim::BridgeSim(Options options) {
    std::vector<std::string> argv{program().string(), (dir_ / "sim.json").string(), "serve"};
    if (options.https) {
        admin({"cert", (dir_ / "certs").string()});
        argv.insert(argv.end(), {"--https", (dir_ / "certs").string()});
    }
    server_.emplace(argv, dir_ / "sim.log");
    if (!eventually([&] { return read_file(dir_ / "sim.log").find('\n') != std::string::npos; }))
        throw std::runtime_error("the simulator did not start: " + read_file(dir_ / "sim.log"));
    std::string line = read_file(dir_ / "sim.log");  // "<origin> relay <port>"
    line = line.substr(0, line.find('\n'));
    url_ = line.substr(0, line.find(' '));
    relay_port_ = static_cast<unsigned short>(std::stoul(line.substr(line.rfind(' ') + 1)));
}

std::string BridgeSim::admin(std::vector<std::string> args) {
    args.insert(args.begin(), {program().string(), (dir_ / "sim.json").string()});
    Ran r = run_capture(args);
    if (r.status != 0) throw std::runtime_error("zelk-bridge-sim " + args[2] + " failed: " + r.err);
    while (!r.out.empty() && (r.out.back() == '\n' || r.out.back() == ' ')) r.out.pop_back();
    return r.out;
}

}  // namespace zbc::test
