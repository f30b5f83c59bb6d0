#include "core/tunnels/ports.hpp"

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

namespace zbc {

bool port_free(std::uint16_t port) {
    asio::io_context ctx;
    asio::ip::tcp::acceptor acceptor(ctx);
    asio::error_code ec;
    asio::ip::tcp::endpoint ep(asio::ip::address_v4::loopback(), port);
    acceptor.open(ep.protocol(), ec);
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(ep, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    return !ec;
}

}  // namespace zbc
