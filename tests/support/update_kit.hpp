#pragma once
// What the self-update tests need: a certificate authority made with openssl, an HTTPS feed server on
// 127.0.0.1, minisign key pairs, an installed bundle made from the built program and new-version
// packages whose executable is a small script.
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class SSLServer;
}

namespace zbc::test {

namespace fs = std::filesystem;

inline constexpr const char* feed_path = "/downloads/bridge-connect/updater/latest.json";

// Runs a shell command line; throws with its output when it fails.
std::string sh(const std::string& command);
std::string base64(const std::string& bytes);

// A certificate authority and a server certificate for 127.0.0.1 signed by it.
struct Pki {
    Pki(const fs::path& dir, const std::string& name);
    fs::path ca, cert, key;
};

class FeedServer {
public:
    struct Reply {
        int status = 200;
        std::string body;
        bool stall = false;  // send the headers and a little of the body, then nothing
        bool hold = false;   // answer only after release()
        std::string location;  // a redirect
    };
    explicit FeedServer(const Pki& pki);
    ~FeedServer();
    FeedServer(const FeedServer&) = delete;
    FeedServer& operator=(const FeedServer&) = delete;

    [[nodiscard]] std::string url(const std::string& path) const;
    [[nodiscard]] int port() const { return port_; }
    void serve(const std::string& path, Reply reply);
    void serve_feed(const std::string& json) { serve(feed_path, Reply{200, json}); }
    [[nodiscard]] int hits(const std::string& path) const;
    [[nodiscard]] int total_hits() const;
    bool wait_hits(const std::string& path, int at_least, std::chrono::milliseconds limit = std::chrono::seconds(10));
    void release();

private:
    std::unique_ptr<httplib::SSLServer> server_;
    std::thread thread_;
    int port_ = 0;
    mutable std::mutex m_;
    std::condition_variable cv_;
    std::map<std::string, Reply> replies_;
    std::map<std::string, int> hits_;
    bool released_ = false;
    bool stopping_ = false;
};

// A minisign key pair without a password.
struct Signer {
    Signer(const fs::path& dir, const std::string& name);
    fs::path pub, sec;
    [[nodiscard]] std::string key_setting() const;  // Base64 of the .pub file
    // The .minisig text for `file`.
    [[nodiscard]] std::string sign(const fs::path& file, const std::string& trusted = "release",
                                   bool legacy = false) const;
};

// An installed bundle made from the built program; gives its executable. With `window`, the window
// executable and the desktop module go beside it, as in a desktop release.
fs::path make_bundle(const fs::path& parent, const std::string& marker_version = "0.8.2", bool window = false);

// A gzip'd tar of a new-version desktop bundle made of the built program itself: the bundle's
// executable is a launcher that answers --version with `version` and otherwise starts the real program
// (kept beside it as zelk-bridge-connect.bin, under its own name) with the test door `door`, which
// makes it report `version`; the window executable, the desktop module and frpc sit beside it.
fs::path make_program_package(const fs::path& dir, const std::string& version, const std::string& door);

struct NewBundle {
    std::string version = "0.9.0";  // in the marker
    std::string printed = "0.9.0";  // what --version prints
    bool has_executable = true;
    fs::path record;  // the script writes "pid arguments..." here when started without --version, and
                      // then copies its standard input to record + ".stdin"
};
// A gzip'd tar of a new-version bundle whose executable is a script.
fs::path make_package(const fs::path& dir, const NewBundle& b);

std::string feed_json(const std::string& version, const std::string& url, std::uintmax_t size,
                      const std::string& minisig, const std::string& platform = "linux-x86_64");

// Lines of the program's standard error that start with `prefix`.
int count_lines(const std::string& text, const std::string& prefix);

}  // namespace zbc::test
