// Stands in for the login manager on a private bus: `login1-double ADDRESS hold READY_FILE` owns its
// name, makes READY_FILE and sends PrepareForSleep for each "sleep" or "resume" line on standard input;
// `login1-double ADDRESS spoof` owns nothing and sends PrepareForSleep(false) to everyone, broadcast and
// straight to each connection, as another program on the bus could.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <systemd/sd-bus.h>

namespace {

constexpr const char* path = "/org/freedesktop/login1";
constexpr const char* interface = "org.freedesktop.login1.Manager";

int fail(const char* what, int r) {
    std::fprintf(stderr, "login1-double: %s: %s\n", what, std::strerror(-r));
    return 1;
}

int send(sd_bus* bus, const char* destination, bool going) {
    sd_bus_message* m = nullptr;
    int r = sd_bus_message_new_signal(bus, &m, path, interface, "PrepareForSleep");
    if (r >= 0 && destination != nullptr) r = sd_bus_message_set_destination(m, destination);
    if (r >= 0) r = sd_bus_message_append(m, "b", going ? 1 : 0);
    if (r >= 0) r = sd_bus_send(bus, m, nullptr);
    sd_bus_message_unref(m);
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return std::fprintf(stderr, "usage: login1-double ADDRESS hold READY_FILE | spoof\n"), 2;
    const std::string mode = argv[2];
    sd_bus* bus = nullptr;
    int r = sd_bus_new(&bus);
    if (r >= 0) r = sd_bus_set_address(bus, argv[1]);
    if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
    if (r >= 0) r = sd_bus_start(bus);
    if (r < 0) return fail("connect", r);

    if (mode == "hold" && argc == 4) {
        if ((r = sd_bus_request_name(bus, "org.freedesktop.login1", 0)) < 0) return fail("own the name", r);
        if (std::FILE* f = std::fopen(argv[3], "w")) std::fclose(f);
        for (std::string line; std::getline(std::cin, line);) {
            if (line != "sleep" && line != "resume") continue;
            if ((r = send(bus, nullptr, line == "sleep")) < 0 || (r = sd_bus_flush(bus)) < 0) return fail("send", r);
        }
    } else if (mode == "spoof") {
        if ((r = send(bus, nullptr, false)) < 0) return fail("send", r);
        char** names = nullptr;
        if ((r = sd_bus_list_names(bus, &names, nullptr)) < 0) return fail("list names", r);
        const char* self = nullptr;
        sd_bus_get_unique_name(bus, &self);
        for (char** n = names; n != nullptr && *n != nullptr; ++n) {
            if ((*n)[0] == ':' && (self == nullptr || std::strcmp(*n, self) != 0) && (r = send(bus, *n, false)) < 0)
                return fail("send", r);
            std::free(*n);
        }
        std::free(names);
        if ((r = sd_bus_flush(bus)) < 0) return fail("flush", r);
    } else {
        return std::fprintf(stderr, "login1-double: unknown mode %s\n", mode.c_str()), 2;
    }
    sd_bus_flush_close_unref(bus);
    return 0;
}
