#pragma once
// A stand-in for the Zelk Bridge service on 127.0.0.1: HTTP or HTTPS, each path scripted with the
// replies it gives, every request recorded. Plus a listener that accepts and never answers.
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace zbc::test {

// One scripted answer.
struct Reply {
    enum class Body {
        Whole,  // status, headers, the whole body
        Stall,  // status and headers (with the body's length), then nothing until the service stops
        Cut,    // status and headers (with the body's length), half the body, then the connection closes
    };
    int status = 200;
    std::string body;
    std::string contentType = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;
    Body mode = Body::Whole;

    static Reply json(int status, const nlohmann::ordered_json& body);
    static Reply text(int status, std::string body, std::string contentType = "text/plain");
    static Reply redirect(int status, std::string location);
    Reply& as(Body m) {
        mode = m;
        return *this;
    }
};

// One request as the service saw it.
struct Request {
    std::string method;
    std::string path;
    std::multimap<std::string, std::string> headers;  // names in lower case
    std::string body;
    [[nodiscard]] bool has(const std::string& header) const { return headers.count(header) > 0; }
    [[nodiscard]] std::string header(const std::string& name) const;
};

// The throwaway CA and certificates made once per test process with the openssl tool.
struct Certificates {
    std::filesystem::path ca;          // the CA's certificate: give it to the program as its extra CA
    std::filesystem::path cert, key;   // for 127.0.0.1 and localhost, signed by the CA
    std::filesystem::path otherCert, otherKey;  // signed by the CA for another host name only
    std::filesystem::path selfCert, selfKey;    // for 127.0.0.1, signed by nobody the program trusts
};
const Certificates& certificates();

class TestService {
public:
    enum class Tls { Off, Trusted, WrongHost, SelfSigned };
    using Handler = std::function<Reply(const Request&)>;

    explicit TestService(Tls tls = Tls::Off);
    ~TestService();
    TestService(const TestService&) = delete;
    TestService& operator=(const TestService&) = delete;

    // "http://127.0.0.1:port" or "https://127.0.0.1:port".
    [[nodiscard]] std::string origin() const;
    [[nodiscard]] unsigned short port() const { return port_; }

    // Requests to `path` (any method) take these replies in turn; the last one repeats.
    void on(const std::string& path, std::vector<Reply> replies);
    void on(const std::string& path, Reply reply) { on(path, std::vector<Reply>{std::move(reply)}); }
    void on(const std::string& path, Handler handler);
    // Unscripted paths answer 404 with an empty body.

    [[nodiscard]] std::vector<Request> requests() const;
    [[nodiscard]] std::vector<Request> requests(const std::string& path) const;
    // Waits until at least `n` requests came in.
    bool wait_requests(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

    // A test-door JSON object for the program ({"caFile": ...} for HTTPS) with `extra` merged in.
    [[nodiscard]] nlohmann::ordered_json door(nlohmann::ordered_json extra = nlohmann::ordered_json::object()) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    Tls tls_;
    unsigned short port_ = 0;
};

// Accepts connections on 127.0.0.1 and never reads or writes.
class SilentListener {
public:
    SilentListener();
    ~SilentListener();
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;
    [[nodiscard]] unsigned short port() const { return port_; }
    [[nodiscard]] std::string origin() const;  // "http://127.0.0.1:port"
    [[nodiscard]] int accepted() const;
    // How many accepted connections the other side has closed (what it sent is read and dropped).
    [[nodiscard]] int closed() const;

private:
    int fd_ = -1;
    int wake_[2] = {-1, -1};
    unsigned short port_ = 0;
    std::thread thread_;
    mutable std::mutex m_;
    std::vector<int> held_;
};

}  // namespace zbc::test
