#include "core/connections/wakes.hpp"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

namespace zbc {

UniqueFd open_address_watch() {
    int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (fd < 0) return UniqueFd();
    sockaddr_nl addr{};
    addr.nl_family = AF_NETLINK;
    addr.nl_groups = RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return UniqueFd();
    }
    return UniqueFd(fd);
}

// The boot clock goes on during a suspend and the monotonic one does not.
Millis suspended_so_far() {
    timespec boot{}, mono{};
    ::clock_gettime(CLOCK_BOOTTIME, &boot);
    ::clock_gettime(CLOCK_MONOTONIC, &mono);
    auto ms = [](const timespec& t) { return Millis{t.tv_sec * 1000 + t.tv_nsec / 1'000'000}; };
    return ms(boot) - ms(mono);
}

}  // namespace zbc
