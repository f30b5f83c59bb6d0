// Adding connections by code: a shared PC by a server code, a client connection by a client code and
// a local port.
#include <algorithm>
#include <fmt/format.h>

#include "core/service/service.hpp"
#include "core/connections/core.hpp"
#include "core/tunnels/ports.hpp"

namespace zbc {

namespace {

constexpr std::uint16_t lowest_port = 1024;

}  // namespace

Awaitable<Result<Connection>> Core::add_share(std::string code) const {
    if (!tidy_code(code)) co_return fail(std::string(not_a_code));
    // Read before the one-time code is spent, so a broken file costs the user no code.
    auto stored = shared_->store->list();
    if (!stored) co_return fail(stored.error());

    auto answer = co_await activate(std::move(code));
    if (!answer) co_return fail(answer.error());

    Connection c;
    c.id = new_connection_id();
    c.kind = ShareKind{answer->frp.user};
    c.customerName = answer->customerName;
    c.pcName = machine_name();
    c.server = answer->hostname;
    c.createdAt = now_utc();
    // Stored first: when this fails, the earlier share of the link is still there.
    if (auto r = shared_->store->add(c, "", answer->frp.secret); !r) co_return fail(r.error());

    std::optional<Error> removal;
    for (const auto& old : *stored) {
        if (old.kind != c.kind || old.id == c.id) continue;
        if (auto r = co_await remove(old.id); !r && !removal) removal = r.error();
    }
    // The new share is stored either way, so it is followed even when an old one could not go.
    watch_share(c);
    if (removal) co_return fail(*removal);
    co_return c;
}

Awaitable<Result<Connection>> Core::add_database(std::string code, std::uint16_t port) const {
    if (port < lowest_port) co_return fail("Choose a port from 1024 to 65535.");
    auto ports = shared_->store->ports();
    if (!ports) co_return fail(ports.error());
    if (std::find(ports->begin(), ports->end(), port) != ports->end())
        co_return fail(fmt::format("Port {} is already used by another connection here. Choose another.", port));
    if (!port_free(port))
        co_return fail(fmt::format("Port {} is in use by another program on this PC. Choose another.", port));

    auto answer = co_await redeem(std::move(code), port);
    if (!answer) co_return fail(answer.error());
    if (answer->visitor.config.empty()) co_return fail("Zelk Bridge sent an empty connection. Update Zelk Bridge Connect.");

    Connection c;
    c.id = new_connection_id();
    c.kind = DatabaseKind{answer->visitor.bindPort, answer->dbKind};
    c.customerName = answer->customerName;
    c.pcName = answer->pcName;
    c.server = answer->server;
    c.createdAt = now_utc();
    if (auto r = shared_->store->add(c, answer->visitor.config, std::nullopt); !r) co_return fail(r.error());
    shared_->supervisor->start(c);
    co_return c;
}

}  // namespace zbc
