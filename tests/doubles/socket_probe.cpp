// Connects to a Unix-domain socket, sends one line and reports what came back, so a test can run it as
// another user: exit 0 "closed unanswered", 1 "answered: ...", 2 no connection, 3 neither within 10 s.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: socket-probe SOCKET LINE\n");
        return 64;
    }
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, argv[1], sizeof a.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        std::printf("no connection: %s\n", std::strerror(errno));
        return 2;
    }
    // The far side may close before the line is written; that is an answer of its own.
    std::string line = std::string(argv[2]) + "\n";
    (void)::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10'000) <= 0) {
        std::printf("no answer and not closed\n");
        return 3;
    }
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
        std::printf("answered: %.*s\n", static_cast<int>(n), buf);
        return 1;
    }
    std::printf("closed unanswered\n");
    return 0;
}
