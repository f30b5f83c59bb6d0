// The checks of this build: the database probe and the API checks, as the share keeper and the client
// watcher call them.
#include "core/connections/local_checks.hpp"

#include "core/connections/core.hpp"
#include "core/runtime/runtime.hpp"

namespace zbc {

namespace {

class BuildChecks final : public LocalChecks {
public:
    explicit BuildChecks(Runtime& runtime) : runtime_(runtime) {}

    Result<Probe> probe(DbKind kind, std::uint16_t port, bool through_tunnel) const override {
        return zbc::probe(kind, port, through_tunnel ? Via::Tunnel : Via::Local);
    }
    Result<Local> local(std::uint16_t port, std::string path) const override { return zbc::local(port, std::move(path)); }
    Awaitable<Result<Local>> local_https(std::uint16_t port, std::string path) const override {
        co_return co_await zbc::local_https(runtime_, port, std::move(path));
    }
    Awaitable<Result<Local>> service(std::uint16_t port) const override {
        co_return co_await zbc::service(runtime_, port);
    }
    std::string for_service(std::string_view problem) const override { return zbc::for_service(std::string(problem)); }
    Awaitable<void> check_database(Core core, std::string id) const override {
        // The check stores its own result and announces a change; the watcher wants nothing back.
        auto checked = co_await core.check_database(std::move(id));
        (void)checked;
    }

private:
    Runtime& runtime_;
};

}  // namespace

std::shared_ptr<const LocalChecks> make_local_checks(Runtime& runtime) { return std::make_shared<BuildChecks>(runtime); }

}  // namespace zbc
