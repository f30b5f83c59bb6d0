#include "core/connections/wakes.hpp"

#include "core/base/library.hpp"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <systemd/sd-bus.h>
#include <type_traits>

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

namespace {

constexpr const char* login1 = "org.freedesktop.login1";

// libsystemd is opened when the watch starts, not with the program: a command-line run never needs it,
// and a PC without it still runs (the clocks notice a resume instead).
struct SdBus {
    decltype(&sd_bus_open_system) open_system = nullptr;
    decltype(&sd_bus_add_match) add_match = nullptr;
    decltype(&sd_bus_call_method) call_method = nullptr;
    decltype(&sd_bus_get_fd) get_fd = nullptr;
    decltype(&sd_bus_process) process = nullptr;
    decltype(&sd_bus_message_read) read = nullptr;
    decltype(&sd_bus_message_get_sender) sender = nullptr;
    decltype(&sd_bus_message_unref) message_unref = nullptr;
    decltype(&sd_bus_error_free) error_free = nullptr;
    decltype(&sd_bus_flush_close_unref) close = nullptr;

    bool load() {
        auto lib = Library::open(shared_library("systemd", 0));
        if (!lib) return false;
        std::string missing;
        return lib->bind(open_system, "sd_bus_open_system", missing) && lib->bind(add_match, "sd_bus_add_match", missing) &&
               lib->bind(call_method, "sd_bus_call_method", missing) && lib->bind(get_fd, "sd_bus_get_fd", missing) &&
               lib->bind(process, "sd_bus_process", missing) && lib->bind(read, "sd_bus_message_read", missing) &&
               lib->bind(sender, "sd_bus_message_get_sender", missing) &&
               lib->bind(message_unref, "sd_bus_message_unref", missing) &&
               lib->bind(error_free, "sd_bus_error_free", missing) && lib->bind(close, "sd_bus_flush_close_unref", missing);
    }
};

// PrepareForSleep(false) from whoever owns the login manager's name: the bus stamps every sender, and a
// signal sent straight to this connection by another program is dropped here.
class LoginSleep final : public SleepSignal {
public:
    ~LoginSleep() override {
        if (bus_ != nullptr) sd_.close(bus_);
    }

    static std::unique_ptr<SleepSignal> open() {
        auto self = std::unique_ptr<LoginSleep>(new LoginSleep);
        if (!self->sd_.load() || self->sd_.open_system(&self->bus_) < 0) return nullptr;
        // The owner is followed before it is asked for, so no change between the two goes unseen.
        if (self->sd_.add_match(self->bus_, nullptr,
                                "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
                                "member='NameOwnerChanged',arg0='org.freedesktop.login1'",
                                &LoginSleep::on_owner, self.get()) < 0 ||
            self->sd_.add_match(self->bus_, nullptr,
                                "type='signal',sender='org.freedesktop.login1',interface='org.freedesktop.login1."
                                "Manager',member='PrepareForSleep',path='/org/freedesktop/login1'",
                                &LoginSleep::on_sleep, self.get()) < 0)
            return nullptr;
        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_message* reply = nullptr;
        if (self->sd_.call_method(self->bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                  "GetNameOwner", &error, &reply, "s", login1) >= 0) {
            const char* owner = nullptr;
            if (self->sd_.read(reply, "s", &owner) >= 0 && owner != nullptr) self->owner_ = owner;
            self->sd_.message_unref(reply);
        }
        self->sd_.error_free(&error);  // no owner yet: one may come
        return self;
    }

    int fd() const override { return sd_.get_fd(bus_); }

    bool resumed() override {
        resumed_ = false;
        while (sd_.process(bus_, nullptr) > 0) {
        }
        return resumed_;
    }

private:
    LoginSleep() = default;

    static int on_owner(sd_bus_message* m, void* self_ptr, sd_bus_error*) {
        auto* self = static_cast<LoginSleep*>(self_ptr);
        const char *name = nullptr, *before = nullptr, *after = nullptr;
        if (self->sd_.read(m, "sss", &name, &before, &after) >= 0 && name != nullptr && std::strcmp(name, login1) == 0)
            self->owner_ = after != nullptr ? after : "";
        return 0;
    }

    static int on_sleep(sd_bus_message* m, void* self_ptr, sd_bus_error*) {
        auto* self = static_cast<LoginSleep*>(self_ptr);
        const char* sender = self->sd_.sender(m);
        if (sender == nullptr || self->owner_.empty() || self->owner_ != sender) return 0;
        int going = 1;
        if (self->sd_.read(m, "b", &going) >= 0 && going == 0) self->resumed_ = true;
        return 0;
    }

    SdBus sd_;
    sd_bus* bus_ = nullptr;
    std::string owner_;
    bool resumed_ = false;
};

}  // namespace

std::unique_ptr<SleepSignal> open_sleep_signal() { return LoginSleep::open(); }

bool sleep_signal_may_exist() {
    auto there = [](const std::string& path) {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0;
    };
    const char* address = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    if (address == nullptr || *address == '\0')
        return there("/run/dbus/system_bus_socket") || there("/var/run/dbus/system_bus_socket");
    // Only a socket file can be looked at; any other kind of address is tried.
    std::string_view a(address);
    constexpr std::string_view file = "unix:path=";
    if (!a.starts_with(file)) return true;
    a.remove_prefix(file.size());
    return there(std::string(a.substr(0, a.find_first_of(",;"))));
}

}  // namespace zbc
