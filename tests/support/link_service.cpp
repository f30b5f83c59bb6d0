#include "link_service.hpp"

#include <thread>

#include <httplib.h>

namespace zbc::test {

struct LinkService::Impl {
    httplib::Server server;
    std::thread thread;
};

namespace {
void reply(httplib::Response& res, const Answer& a) {
    res.status = a.status;
    res.set_content(a.body, a.contentType);
}
}  // namespace

LinkService::LinkService() : impl_(std::make_unique<Impl>()) {
    impl_->server.Post("/api/activate", [this](const httplib::Request&, httplib::Response& res) {
        std::lock_guard lock(m_);
        reply(res, activation_.value_or(Answer::json(404, {{"error", "no activation scripted"}})));
    });
    impl_->server.Post("/api/link/config", [this](const httplib::Request& req, httplib::Response& res) {
        reply(res, link_answer(req.body));
    });
    int port = impl_->server.bind_to_any_port("127.0.0.1");
    if (port <= 0) throw std::runtime_error("link service: cannot listen");
    port_ = static_cast<unsigned short>(port);
    impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
}

LinkService::~LinkService() {
    release();
    impl_->server.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
}

Answer LinkService::link_answer(const std::string& body) {
    Json j = Json::parse(body, nullptr, false);
    std::string user = j.is_object() && j.contains("user") && j["user"].is_string() ? j["user"].get<std::string>() : "";
    std::unique_lock lock(m_);
    times_[user].push_back(std::chrono::steady_clock::now());
    bodies_.push_back(body);
    cv_.notify_all();
    if (held_) {
        ++holding_;
        cv_.wait_for(lock, std::chrono::seconds(20), [&] { return !held_; });
        --holding_;
    }
    auto it = answers_.find(user);
    return it == answers_.end() ? Answer::json(404, {{"error", "unknown link"}}) : it->second;
}

void LinkService::activation(Answer a) {
    std::lock_guard lock(m_);
    activation_ = std::move(a);
}

void LinkService::serve(Answer a, const std::string& user) {
    std::lock_guard lock(m_);
    answers_[user] = std::move(a);
}

void LinkService::hold() {
    std::lock_guard lock(m_);
    held_ = true;
}

void LinkService::release() {
    {
        std::lock_guard lock(m_);
        held_ = false;
    }
    cv_.notify_all();
}

int LinkService::holding() const {
    std::lock_guard lock(m_);
    return holding_;
}

std::vector<std::chrono::steady_clock::time_point> LinkService::times(const std::string& user) const {
    std::lock_guard lock(m_);
    auto it = times_.find(user);
    return it == times_.end() ? std::vector<std::chrono::steady_clock::time_point>{} : it->second;
}

bool LinkService::wait_count(std::size_t n, const std::string& user) const {
    return eventually([&] { return count(user) >= n; }, std::chrono::seconds(20));
}

std::vector<std::string> LinkService::bodies() const {
    std::lock_guard lock(m_);
    return bodies_;
}

}  // namespace zbc::test
