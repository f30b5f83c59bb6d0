#include "raw_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

namespace zbc::test {
namespace {
thread_local int current_slot = -1;
}

RawServer::RawServer(Handler handler) : handler_(std::move(handler)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_fd_, 64) != 0)
        throw std::runtime_error("raw server: cannot listen");
    socklen_t len = sizeof a;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
}

RawServer::~RawServer() {
    stop_ = true;
    cv_.notify_all();
    acceptor_.join();
    {
        std::lock_guard lock(m_);
        for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : workers_) t.join();
    ::close(listen_fd_);
}

void RawServer::accept_loop() {
    while (!stop_) {
        pollfd p{listen_fd_, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        int slot;
        {
            std::lock_guard lock(m_);
            slot = static_cast<int>(received_.size());
            received_.emplace_back();
            fds_.push_back(fd);
            workers_.emplace_back([this, fd, slot] {
                current_slot = slot;
                handler_(fd, *this);
                ::close(fd);
                std::lock_guard inner(m_);
                fds_.erase(std::find(fds_.begin(), fds_.end(), fd));
                ++done_;
                cv_.notify_all();
            });
        }
    }
}

int RawServer::slot() { return current_slot; }

void RawServer::record(int slot, std::string_view bytes) {
    std::lock_guard lock(m_);
    received_.at(static_cast<std::size_t>(slot)).append(bytes);
}

std::vector<std::string> RawServer::received() const {
    std::lock_guard lock(m_);
    return received_;
}

int RawServer::connections() const {
    std::lock_guard lock(m_);
    return static_cast<int>(received_.size());
}

bool RawServer::wait_done(int n, std::chrono::milliseconds limit) const {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, limit, [&] { return done_ >= n; });
}

std::string RawServer::read_n(int fd, int slot, std::size_t n, std::chrono::milliseconds limit) {
    std::string got;
    auto end = std::chrono::steady_clock::now() + limit;
    while (got.size() < n && !stop_ && std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        char buf[4096];
        ssize_t r = ::recv(fd, buf, std::min(sizeof buf, n - got.size()), 0);
        if (r <= 0) break;
        got.append(buf, static_cast<std::size_t>(r));
    }
    record(slot, got);
    return got;
}

void RawServer::drain(int fd, int slot) {
    while (!stop_) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        char buf[4096];
        ssize_t r = ::recv(fd, buf, sizeof buf, 0);
        if (r <= 0) return;
        record(slot, std::string_view(buf, static_cast<std::size_t>(r)));
    }
}

bool RawServer::send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

RawServer::Handler RawServer::speak_first(std::string bytes) {
    return [bytes](int fd, RawServer& s) {
        send_all(fd, bytes);
        s.drain(fd, slot());
    };
}

RawServer::Handler RawServer::answer_after(std::size_t n, std::string bytes) {
    return [n, bytes](int fd, RawServer& s) {
        if (s.read_n(fd, slot(), n, std::chrono::seconds(20)).size() == n) send_all(fd, bytes);
        s.drain(fd, slot());
    };
}

RawServer::Handler RawServer::answer_after_and_close(std::size_t n, std::string bytes) {
    return [n, bytes](int fd, RawServer& s) {
        if (s.read_n(fd, slot(), n, std::chrono::seconds(20)).size() == n) send_all(fd, bytes);
    };
}

RawServer::Handler RawServer::silent() {
    return [](int fd, RawServer& s) { s.drain(fd, slot()); };
}

RawServer::Handler RawServer::close_at_once() {
    return [](int, RawServer&) {};
}

std::string le32(std::uint32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[static_cast<std::size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
    return s;
}

std::string mysql_packet(std::uint8_t seq, std::string_view payload) {
    std::string s = le32(static_cast<std::uint32_t>(payload.size())).substr(0, 3);
    s += static_cast<char>(seq);
    s += payload;
    return s;
}

std::string mysql_greeting(std::string_view version, std::size_t length) {
    std::string p;
    p += '\x0a';
    p += version;
    p += '\0';
    p += le32(42);          // connection id
    p += "abcdefgh";        // first part of the scramble
    p += '\0';
    p += std::string("\xff\xf7\x08\x02\x00\xff\x81\x15", 8);
    if (length > p.size()) p += std::string(length - p.size(), 'x');
    return mysql_packet(0, p);
}

}  // namespace zbc::test
