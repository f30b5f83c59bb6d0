// Adding connections by code: a shared PC by a server code, a client connection by a client code and
// a local port.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include "core/service/service.hpp"
#include "core/connections/core.hpp"
#include "core/tunnels/ports.hpp"
#include "core/tunnels/supervisor.hpp"

namespace zbc {

namespace {

constexpr std::uint16_t lowest_port = 1024;
constexpr std::string_view unwritable_folder = "The data folder {} cannot be written: {}. The code was not used.";

// A file written in the folder for real: permissions, a read-only or full disk and a folder that is
// gone all show only then. Its name goes at once, so nothing is left behind.
Result<void> try_writing_in(const std::filesystem::path& folder) {
    std::string name = (folder / ".write-check-XXXXXX").string();
    int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return fail(fmt::format(fmt::runtime(unwritable_folder), folder.string(), os_error_text(errno)));
    ::unlink(name.c_str());
    const char byte = '\n';
    int error = 0;
    if (::write(fd, &byte, 1) != 1 || ::fsync(fd) != 0) error = errno != 0 ? errno : EIO;
    ::close(fd);
    if (error != 0) return fail(fmt::format(fmt::runtime(unwritable_folder), folder.string(), os_error_text(error)));
    return {};
}

}  // namespace

// Everything on this PC that could still fail an add, checked before a one-time code is spent on it.
Result<void> Core::ready_to_add() const {
    if (auto written = try_writing_in(shared_->store->folder()); !written) return written;
    if (auto problem = tunnel_program_problem(shared_->frpc)) return fail(std::move(*problem));
    return {};
}

Awaitable<Result<Connection>> Core::add_share(std::string code) const {
    if (!tidy_code(code)) co_return fail(std::string(not_a_code));
    // Read before the one-time code is spent, so a broken file costs the user no code.
    auto stored = shared_->store->list();
    if (!stored) co_return fail(stored.error());
    if (auto ready = ready_to_add(); !ready) co_return fail(ready.error());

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
    if (auto ready = ready_to_add(); !ready) co_return fail(ready.error());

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
