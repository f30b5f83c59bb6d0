#pragma once
// Helpers shared by the tests: temporary folders, free ports, and the real program driven headless.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace zbc::test {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    [[nodiscard]] const fs::path& path() const { return path_; }
    fs::path operator/(const std::string& p) const { return path_ / p; }

private:
    fs::path path_;
};

// A port on 127.0.0.1 that nothing listens on right now.
unsigned short free_port();

// Whether something accepts a TCP connection on 127.0.0.1:port right now.
bool accepts(unsigned short port);

// Holds a TCP port open (listening) on an IPv4 address for its life; held() is false when another
// program holds it already.
class PortHolder {
public:
    explicit PortHolder(unsigned short port, unsigned address = 0x7F000001 /* 127.0.0.1 */);
    ~PortHolder();
    PortHolder(const PortHolder&) = delete;
    PortHolder& operator=(const PortHolder&) = delete;
    [[nodiscard]] bool held() const { return held_; }

private:
    int fd_ = -1;
    bool held_ = false;
};

std::string read_file(const fs::path& p);
// Runs a command through the shell: its standard output and what pclose gave (0 for success).
struct ShellRun {
    std::string out;
    int status = -1;
};
ShellRun shell(const std::string& command);
void write_file(const fs::path& p, const std::string& text);
unsigned file_mode(const fs::path& p);

// The data folder the program uses under `home` (created, so a test can put files there first).
fs::path data_in(const fs::path& home);

fs::path program();      // the built zelk-bridge-connect
fs::path desktop_module();  // the built desktop module, in lib/zelk-bridge-connect/ beside bin/
fs::path double_path(const std::string& name);  // a test double built under doubles/

// What a build that ships no frpc (as this one) says after "frpc is missing from this installation (PATH). ".
inline const std::string without_frpc =
    "This build comes without it: download frp 0.61 to 0.70 for this system from "
    "https://github.com/fatedier/frp/releases, then put its frpc beside the zelk-bridge-connect program or set "
    "BRIDGE_CONNECT_FRPC to its path.";

// Waits until `pred` holds or `limit` passes; gives whether it held.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pred();
}

// One run of the real program with --headless, in its own HOME and XDG folders.
class Headless {
public:
    struct Options {
        std::map<std::string, std::string> env;  // added to (or, with empty value, removed from) the environment
        std::vector<std::string> args;            // after --headless
        std::optional<fs::path> home;             // default: a folder of its own
        std::optional<fs::path> program;          // default: the built program
        bool read_output = true;                  // false: standard output is held open and never read
    };
    Headless() : Headless(Options{}) {}
    explicit Headless(Options options);
    ~Headless();

    // Sends one request and waits for its answer: {"ok":..., "result"|"error":...}.
    Json call(const std::string& command, const Json& args = Json::object(),
              std::chrono::milliseconds limit = std::chrono::seconds(20));
    // Sends a raw line (no answer awaited).
    void send_line(const std::string& line);
    // Waits for the answer with this id.
    std::optional<Json> answer(const Json& id, std::chrono::milliseconds limit = std::chrono::seconds(20));
    // Answers that came with no id from call().
    int events() const;
    bool wait_events(int at_least, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
    std::vector<std::string> lines() const;  // every stdout line so far
    // One connection as list_connections shows it (null when it is not listed), and its tunnel state
    // ("" when it has none yet).
    Json connection(const std::string& id);
    std::string state(const std::string& id);

    void close_input();
    // With read_output false: starts reading standard output now, or closes it unread.
    void read_output();
    void close_output();
    // The test's ends of the pipes (-1 once closed, or while standard output is read).
    [[nodiscard]] int input_fd() const { return in_; }
    [[nodiscard]] int unread_output_fd() const { return unread_out_; }
    // Waits for the exit; gives the status (or -signal).
    int wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(20));
    void kill(int sig);
    [[nodiscard]] int pid() const { return pid_; }
    std::string error_text() const;  // stderr so far

    [[nodiscard]] const fs::path& home() const { return home_; }
    [[nodiscard]] fs::path data() const;  // the data folder

private:
    void reader(int fd, bool is_stdout);

    std::optional<TempDir> own_home_;
    fs::path home_;
    int pid_ = -1;
    int in_ = -1;
    int unread_out_ = -1;
    std::thread out_thread_, err_thread_;
    mutable std::mutex m_;
    mutable std::condition_variable cv_;
    std::vector<std::string> lines_;
    std::map<std::string, Json> answers_;
    int events_ = 0;
    std::string err_;
    bool err_ended_ = false;  // standard error read to its end
    int next_id_ = 1;
    std::optional<int> status_;
};

// The instance socket of a headless run (under its own XDG_RUNTIME_DIR), once it takes connections.
fs::path socket_of(const Headless& app);

}  // namespace zbc::test
