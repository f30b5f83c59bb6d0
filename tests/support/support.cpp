/*
 * Gives tests throwaway folders, loopback ports, file and shell helpers, and a driver that runs
 * the program as a child process over three pipes. The driver's constructor builds the environment
 * and arguments, spawns the child and starts the reader threads, which sort standard output into
 * lines, events and answers by id and gather standard error, under one mutex and condition
 * variable. Requests go out as JSON lines on the child's standard input; the caller then sleeps
 * until a reader files the matching answer. The destructor closes the test's pipe ends, gives the
 * child time to end, kills it if need be, and joins the readers last.
 */
#include "support.hpp"

#include <arpa/inet.h>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <netinet/in.h>
#include <random>
#include <signal.h>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace zbc::test {

TempDir::TempDir() {
    // mkdtemp writes the chosen name over the X's in place, so it needs a writable string, and
    // path_ is set only after the call.
    std::string tmpl = (fs::temp_directory_path() / "zbc-test-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    // Errors land in ec instead of being thrown, since an exception leaving a destructor would end
    // the test process.
    std::error_code ec;
    // Tests may leave read-only folders behind; open them up so removal can go through.
    for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // chmod follows links, so a link is left alone lest its target outside the folder change
        // mode. The iterator enters a folder on the next increment, so the folder is opened up
        // before its entries are read.
        if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
    }
    ::chmod(path_.c_str(), 0700);
    fs::remove_all(path_, ec);
}

// Below the kernel's range for outgoing connections (32768 and up here), so that a port handed out
// cannot be taken meanwhile as the local end of some other test's connection.
unsigned short free_port() {
    // Guards the generator, which all threads share. The random seed makes test processes running
    // side by side start from different ports.
    static std::mutex m;
    static std::mt19937 pick(std::random_device{}());
    std::lock_guard lock(m);
    for (int attempt = 0; attempt < 200; ++attempt) {
        auto port = static_cast<unsigned short>(std::uniform_int_distribution<int>(20000, 32000)(pick));
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        // The bind itself is the probe: it fails when the port is taken. Nothing reserves the port
        // after the close, so the caller should bind it soon.
        bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(fd);
        if (ok) return port;
    }
    throw std::runtime_error("no free port between 20000 and 32000");
}

bool accepts(unsigned short port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    // A connect succeeds once the kernel finishes the handshake with a listening socket; the other
    // program need not have called accept yet.
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

PortHolder::PortHolder(unsigned short port, unsigned address) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // The address comes in host byte order, as the default 0x7F000001 does, and is turned to
    // network order here.
    a.sin_addr.s_addr = htonl(address);
    a.sin_port = htons(port);
    held_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 1) == 0;
}

PortHolder::~PortHolder() { ::close(fd_); }

ShellRun shell(const std::string& command) {
    ShellRun r;
    FILE* f = ::popen(command.c_str(), "r");
    if (f == nullptr) return r;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) r.out.append(buf, n);
    // This is a wait status, not a bare exit code: on Linux a command that exits with 3 gives 768.
    // When popen fails, the status stays -1.
    r.status = ::pclose(f);
    return r;
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Replaces what the file held. The parent folder must exist, as the stream creates only the file.
void write_file(const fs::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

unsigned file_mode(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return 0;
    // Drops the file type and keeps the permission, setuid, setgid and sticky bits: 0100600
    // becomes 0600. A failed stat gives 0.
    return st.st_mode & 07777;
}

fs::path data_in(const fs::path& home) {
    // Must stay the same path as Headless::data(), or files a test prepares here would not be
    // where the run is inspected.
    fs::path d = home / "data" / "com.zelk.bridge-connect";
    fs::create_directories(d);
    return d;
}

fs::path program() { return ZBC_EXE; }
// The two parent steps drop the file name and its folder: /x/bin/prog leads to
// /x/lib/zelk-bridge-connect/desktop.so.
fs::path desktop_module() { return program().parent_path().parent_path() / "lib/zelk-bridge-connect/desktop.so"; }
fs::path double_path(const std::string& name) { return fs::path(ZBC_DOUBLES_DIR) / name; }

Headless::Headless(Options options) {
    if (options.home) {
        home_ = *options.home;
    } else {
        // Lives in a member, so the folder goes only after the destructor's body has dealt with
        // the child. A home passed in by the test is left in place.
        own_home_.emplace();
        home_ = own_home_->path();
    }
    std::map<std::string, std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string kv(*e);
        // Splits at the first equals sign, so a value may hold more of them: A=b=c gives A and
        // b=c.
        auto eq = kv.find('=');
        if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    // Set over the inherited values, so that the child does not pick up the folders of the user
    // running the tests.
    env["HOME"] = home_.string();
    env["XDG_DATA_HOME"] = (home_ / "data").string();
    env["XDG_CONFIG_HOME"] = (home_ / "config").string();
    env["XDG_RUNTIME_DIR"] = (home_ / "run").string();
    fs::create_directories(home_ / "run");
    ::chmod((home_ / "run").c_str(), 0700);
    // An inherited proxy could draw the child's requests away from the loopback servers. This
    // comes before the test's own settings, so a test can still set a proxy.
    for (const char* proxy : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
        env.erase(proxy);
    for (const auto& [k, v] : options.env) {
        // BRIDGE_URL is the exception to removal by empty value: it reaches the child set but
        // empty.
        if (v.empty() && k != "BRIDGE_URL") env.erase(k);
        else env[k] = v;
    }
    std::vector<std::string> env_strings;
    for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
    // Holds pointers into env_strings, which must therefore be complete first: growing it would
    // move the strings. The list ends in a null pointer, as posix_spawn requires; argv below
    // follows the same rules.
    std::vector<char*> envp;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);

    std::vector<std::string> argv_strings{options.program.value_or(program()).string(), "--headless"};
    for (const auto& a : options.args) argv_strings.push_back(a);
    std::vector<char*> argv;
    for (auto& s : argv_strings) argv.push_back(s.data());
    argv.push_back(nullptr);

    // Close-on-exec keeps the child from inheriting the test's ends; with a copy of in[1] it would
    // never see its input end. The dup2 copies on 0, 1 and 2 lack the flag and survive.
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    if (::posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0)
        throw std::runtime_error("spawn failed");
    // The parent then closes its copies of the child's ends: while it held a write end, the
    // matching reader would never reach end of file.
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    in_ = in[1];
    if (options.read_output) out_thread_ = std::thread([this, fd = out[0]] { reader(fd, true); });
    else unread_out_ = out[0];
    err_thread_ = std::thread([this, fd = err[0]] { reader(fd, false); });
}

Headless::~Headless() {
    close_output();
    if (in_ >= 0) close_input();
    if (!status_) {
        // -1000 is the mark for a timeout, outside both exit codes (0 to 255) and negated signal
        // numbers. The second wait collects the killed child.
        if (wait_exit(std::chrono::seconds(10)) == -1000) {
            ::kill(pid_, SIGKILL);
            wait_exit(std::chrono::seconds(5));
        }
    }
    if (out_thread_.joinable()) out_thread_.join();
    if (err_thread_.joinable()) err_thread_.join();
}

// Runs on its own thread and owns fd, closing it at the end. A read error counts as the end of the
// stream.
void Headless::reader(int fd, bool is_stdout) {
    std::string buf;
    std::size_t scanned = 0;  // how far buf holds no line end: a long line is not searched again and again
    char chunk[4096];
    while (true) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0) {
            if (!is_stdout) {
                std::lock_guard lock(m_);
                err_ended_ = true;
                cv_.notify_all();
            }
            break;
        }
        std::lock_guard lock(m_);
        if (!is_stdout) {
            err_.append(chunk, static_cast<std::size_t>(n));
            cv_.notify_all();
            continue;
        }
        buf.append(chunk, static_cast<std::size_t>(n));
        std::size_t nl;
        // If a chunk ends after 4 bytes of a line, the next search starts at 4. Once a line is cut
        // off, scanned returns to 0 because the bytes behind it are unsearched.
        while ((nl = buf.find('\n', scanned)) != std::string::npos) {
            std::string line = buf.substr(0, nl);
            buf.erase(0, nl + 1);
            scanned = 0;
            lines_.push_back(line);
            // With exceptions off, bad JSON gives a discarded value that is no object, so the line
            // stays in lines_ but counts as neither event nor answer. An object with both "event"
            // and "id" counts as an event.
            Json j = Json::parse(line, nullptr, false);
            if (j.is_object() && j.contains("event")) ++events_;
            else if (j.is_object() && j.contains("id")) answers_[j["id"].dump()] = j;
        }
        scanned = buf.size();
        cv_.notify_all();
    }
    ::close(fd);
}

void Headless::send_line(const std::string& line) {
    std::string l = line + "\n";
    const char* p = l.data();
    std::size_t left = l.size();
    // A pipe may take only part of a long line, so the rest is offered again until nothing is
    // left.
    while (left > 0) {
        ssize_t n = ::write(in_, p, left);
        if (n <= 0) throw std::runtime_error("write to the program failed");
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

std::optional<Json> Headless::answer(const Json& id, std::chrono::milliseconds limit) {
    std::unique_lock lock(m_);
    // The key is the id's JSON text, as in reader(), so the number 7 and the string "7" stay
    // apart. An answer that came before this call is found at once, and it stays stored for later
    // calls.
    std::string key = id.dump();
    if (!cv_.wait_for(lock, limit, [&] { return answers_.count(key) > 0; })) return std::nullopt;
    return answers_[key];
}

Json Headless::call(const std::string& command, const Json& args, std::chrono::milliseconds limit) {
    int id;
    {
        // Released before the write: if it were held while the pipe is full, the readers could not
        // drain the child's output. Raw lines should use ids that call() does not, as answers with
        // equal ids share one slot.
        std::lock_guard lock(m_);
        id = next_id_++;
    }
    Json req = {{"id", id}, {"command", command}, {"args", args}};
    send_line(req.dump());
    auto a = answer(id, limit);
    if (!a) throw std::runtime_error("no answer to " + command);
    return *a;
}

Json Headless::connection(const std::string& id) {
    Json list = call("list_connections");
    // A refused request gives null too, just like a connection that is not listed.
    if (list["ok"] != true) return nullptr;
    for (const auto& c : list["result"])
        if (c["id"] == id) return c;
    return nullptr;
}

std::string Headless::state(const std::string& id) {
    Json c = connection(id);
    return c.is_object() && c["status"].is_object() && c["status"]["state"].is_string()
               ? c["status"]["state"].get<std::string>()
               : "";
}

int Headless::events() const {
    std::lock_guard lock(m_);
    return events_;
}

// Counts from the start of the run, so to wait for one more event pass events() + 1, read
// beforehand.
bool Headless::wait_events(int at_least, std::chrono::milliseconds limit) const {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, limit, [&] { return events_ >= at_least; });
}

std::vector<std::string> Headless::lines() const {
    std::lock_guard lock(m_);
    return lines_;
}

void Headless::read_output() {
    if (unread_out_ < 0 || out_thread_.joinable()) return;
    // The exchange hands the descriptor to the reader, so close_output() can no longer close it
    // under the thread.
    out_thread_ = std::thread([this, fd = std::exchange(unread_out_, -1)] { reader(fd, true); });
}

void Headless::close_output() {
    if (unread_out_ >= 0) ::close(std::exchange(unread_out_, -1));
}

void Headless::close_input() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
}

int Headless::wait_exit(std::chrono::milliseconds limit) {
    // A child can be collected only once, so its status is kept for later calls.
    if (status_) return *status_;
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        int st = 0;
        pid_t r = ::waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            // Exit code 3 gives 3; death by SIGKILL gives -9.
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
            // What it wrote last may still be in the pipe: read to its end (a process it left behind
            // may hold the pipe a little longer, so not for ever).
            std::unique_lock lock(m_);
            cv_.wait_for(lock, std::chrono::seconds(5), [&] { return err_ended_; });
            return *status_;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return -1000;
}

void Headless::kill(int sig) { ::kill(pid_, sig); }

std::string Headless::error_text() const {
    std::lock_guard lock(m_);
    return err_;
}

fs::path Headless::data() const { return home_ / "data" / "com.zelk.bridge-connect"; }

fs::path socket_of(const Headless& app) {
    // The file is there from the bind, a moment before the instance listens: wait until it takes a
    // connection.
    auto takes_connections = [](const fs::path& p) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        // The limit is one byte short of the zeroed field, so the path always ends in a null byte.
        std::strncpy(a.sun_path, p.c_str(), sizeof a.sun_path - 1);
        const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(fd);
        return ok;
    };
    fs::path found;
    // A timeout marks the test as failed but does not stop it; the caller then gets an empty path.
    EXPECT_TRUE(eventually([&] {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(app.home() / "run", ec))
            if (e.path().extension() == ".sock" && takes_connections(e.path())) found = e.path();
        return !found.empty();
    })) << "no instance socket takes connections";
    return found;
}

}  // namespace zbc::test
