// Which local ports count as free: the one rule of default_port and the client pairing check.
#include <gtest/gtest.h>

#include <asio.hpp>

#include "core/tunnels/ports.hpp"
#include "support/support.hpp"

namespace ports_test {

using asio::ip::tcp;

// Leaves 127.0.0.1:port in TIME_WAIT: the listening side closes an accepted connection first.
void leave_time_wait(asio::io_context& ctx, unsigned short port) {
    tcp::acceptor listener(ctx, tcp::endpoint(asio::ip::address_v4::loopback(), port));
    tcp::socket client(ctx);
    // The kernel completes the connection from the listen queue, so connect returns before accept
    // is called and one thread is enough.
    client.connect(listener.local_endpoint());
    tcp::socket accepted = listener.accept();
    accepted.shutdown(tcp::socket::shutdown_both);
    // The side that closes first is the one left in TIME_WAIT, so the accepted socket, which has
    // the tested port as its local port, must close before the client does.
    accepted.close();
    char byte = 0;
    asio::error_code ec;
    // End of stream arrives as an error; passing ec keeps it from being thrown.
    client.read_some(asio::buffer(&byte, 1), ec);  // the peer's FIN
    client.close();
    listener.close();
}

TEST(Ports, FreeAsATunnelListenerWouldSeeIt) {
    struct Case {
        const char* name;
        std::function<void(asio::io_context&, unsigned short, std::optional<tcp::acceptor>&)> set_up;
        bool free;
    };
    const Case cases[] = {
        {"nothing on it", [](auto&, auto, auto&) {}, true},
        {"a recent connection in TIME_WAIT", [](auto& ctx, auto port, auto&) { leave_time_wait(ctx, port); }, true},
        {"a listener on 127.0.0.1",
         [](auto& ctx, auto port, auto& held) { held.emplace(ctx, tcp::endpoint(asio::ip::address_v4::loopback(), port)); },
         false},
        {"a listener on 0.0.0.0",
         [](auto& ctx, auto port, auto& held) { held.emplace(ctx, tcp::endpoint(asio::ip::address_v4::any(), port)); },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared before held, so the acceptor is destroyed before the context it uses.
        asio::io_context ctx;
        unsigned short port = zbc::test::free_port();
        // Keeps a case's listener open until port_free has looked; a local variable in set_up
        // would already have closed it.
        std::optional<tcp::acceptor> held;
        c.set_up(ctx, port, held);
        EXPECT_EQ(zbc::port_free(port), c.free);
    }
}

}  // namespace ports_test
