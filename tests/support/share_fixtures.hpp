#pragma once
// Pieces shared by the share keeper's tests: a listener the test holds, the scripted answers of the
// test service's "/api/link/config", and link configurations whose tunnel text scripts the stand-in.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/support.hpp"
#include "support/test_service.hpp"

namespace zbc::test {

using namespace std::chrono_literals;

// What the stand-in tunnel program does with a configuration: report the relay's login, then stay.
inline constexpr const char* logs_in = "out login to server success\nhang\n";

// Holds 127.0.0.1:port open (listening) for as long as it lives.
class Listener {
public:
    Listener() : Listener(0) {}
    explicit Listener(unsigned short port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0)
            throw std::runtime_error("listen failed");
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~Listener() { ::close(fd_); }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    [[nodiscard]] unsigned short port() const { return port_; }
    [[nodiscard]] int fd() const { return fd_; }

private:
    int fd_ = -1;
    unsigned short port_ = 0;
};

// The service's answers to "/api/link/config", switched by the test, per link user; every request is
// noted with its time. A held request waits until the test lets it go.
class LinkAnswers {
public:
    explicit LinkAnswers(TestService& service) {
        service.on("/api/link/config", [this](const Request& r) { return answer(r); });
    }
    ~LinkAnswers() { release(); }

    void serve(Reply r, const std::string& user = "link-user") {
        std::lock_guard lock(m_);
        replies_[user] = std::move(r);
    }
    void hold() {
        std::lock_guard lock(m_);
        held_ = true;
    }
    void release() {
        {
            std::lock_guard lock(m_);
            held_ = false;
        }
        cv_.notify_all();
    }
    // Requests that are being held right now.
    [[nodiscard]] int holding() const {
        std::lock_guard lock(m_);
        return holding_;
    }
    [[nodiscard]] std::vector<std::chrono::steady_clock::time_point> times(const std::string& user = "link-user") const {
        std::lock_guard lock(m_);
        auto it = times_.find(user);
        return it == times_.end() ? std::vector<std::chrono::steady_clock::time_point>{} : it->second;
    }
    [[nodiscard]] std::size_t count(const std::string& user = "link-user") const { return times(user).size(); }
    bool wait_count(std::size_t n, const std::string& user = "link-user") const {
        return eventually([&] { return count(user) >= n; }, 20s);
    }
    [[nodiscard]] std::vector<Json> bodies() const {
        std::lock_guard lock(m_);
        return bodies_;
    }

private:
    Reply answer(const Request& r) {
        Json body = Json::parse(r.body, nullptr, false);
        std::string user = body.is_object() && body.contains("user") && body["user"].is_string() ? body["user"] : "";
        std::unique_lock lock(m_);
        times_[user].push_back(std::chrono::steady_clock::now());
        bodies_.push_back(body);
        if (held_) {
            ++holding_;
            cv_.wait_for(lock, 20s, [&] { return !held_; });
            --holding_;
        }
        auto it = replies_.find(user);
        return it == replies_.end() ? Reply::json(404, {{"error", "unknown link"}}) : it->second;
    }

    mutable std::mutex m_;
    std::condition_variable cv_;
    std::map<std::string, Reply> replies_;
    std::map<std::string, std::vector<std::chrono::steady_clock::time_point>> times_;
    std::vector<Json> bodies_;
    bool held_ = false;
    int holding_ = 0;
};

// A link configuration whose tunnel text is a script for the stand-in.
inline Json link(const std::string& version, const std::string& script = logs_in, Json extra = Json::object()) {
    Json j = {{"config", "# link " + version + "\n" + script},
              {"version", version},
              {"customerName", "Acme"},
              {"hostname", "acme.relay.example"},
              {"appAccess", false},
              {"dbAccess", false},
              {"remotePCs", 2}};
    for (auto& [k, v] : extra.items()) j[k] = v;
    return j;
}

}  // namespace zbc::test
