#pragma once
// Pieces shared by the share keeper's tests: a listener the test holds, and link configurations whose
// tunnel text scripts the stand-in tunnel program.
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
#include "support/link_service.hpp"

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
