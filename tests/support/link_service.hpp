#pragma once
// A small stand-in for the Zelk Bridge service on 127.0.0.1 (plain HTTP) for the share keeper's tests:
// "/api/activate" gives one scripted answer, "/api/link/config" the answer scripted for the request's
// link user. Every link request is noted with its time and body; a held request waits until released.
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/support.hpp"

namespace zbc::test {

struct Answer {
    int status = 200;
    std::string body;
    std::string contentType = "application/json";

    static Answer json(int status, const Json& body) { return {status, body.dump(), "application/json"}; }
    static Answer text(int status, std::string body, std::string type = "text/plain") {
        return {status, std::move(body), std::move(type)};
    }
};

class LinkService {
public:
    LinkService();
    ~LinkService();
    LinkService(const LinkService&) = delete;
    LinkService& operator=(const LinkService&) = delete;

    [[nodiscard]] std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
    [[nodiscard]] unsigned short port() const { return port_; }

    void activation(Answer a);
    void serve(Answer a, const std::string& user = "link-user");
    void hold();
    void release();
    // Requests held right now.
    [[nodiscard]] int holding() const;
    [[nodiscard]] std::vector<std::chrono::steady_clock::time_point> times(const std::string& user = "link-user") const;
    [[nodiscard]] std::size_t count(const std::string& user = "link-user") const { return times(user).size(); }
    bool wait_count(std::size_t n, const std::string& user = "link-user") const;
    // The bodies of the link requests, as sent.
    [[nodiscard]] std::vector<std::string> bodies() const;

private:
    struct Impl;
    Answer link_answer(const std::string& body);

    std::unique_ptr<Impl> impl_;
    unsigned short port_ = 0;
    mutable std::mutex m_;
    std::condition_variable cv_;
    std::optional<Answer> activation_;
    std::map<std::string, Answer> answers_;
    std::map<std::string, std::vector<std::chrono::steady_clock::time_point>> times_;
    std::vector<std::string> bodies_;
    bool held_ = false;
    int holding_ = 0;
};

}  // namespace zbc::test
