// Adding connections through the connection manager, against the scripted service.
#include <arpa/inet.h>
#include <atomic>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/service/service.hpp"
#include "core/connections/core.hpp"
#include "support/support.hpp"
#include "support/test_service.hpp"

namespace zbc {
namespace pairing_test {

using test::file_mode;
using test::read_file;
using test::Reply;
using test::TestService;
namespace fs = std::filesystem;

// Calls the connection manager in-process, with a scripted service behind it, and checks the
// returned connection or error, the store and the files on disk. The fixture builds a fresh Core
// over a temporary folder for each test, and its add_share and add_database helpers block until
// the coroutine has finished. Tests put earlier connections straight into the store, script the
// service's answer, add a connection and compare. Several of them count requests, to show that a
// refusal came before the code was sent.
const Json activation = Json::parse(R"({"customerName":"Acme","hostname":"acme.relay","frp":{"user":"u1","secret":"s3cret\n"}})");
const std::string tunnel_config = "[common]\r\nserver_addr = \"relay\"\n\xF0\x9F\x98\x80 no final newline";
// The port 15001 is fixed, while the tests ask for a free one, so the port sent and the port
// stored can be told apart.
const Json redeemed = {{"customerName", "Acme"},
                       {"pcName", "Till 2"},
                       {"server", "acme.relay:14333"},
                       {"dbKind", "postgres"},
                       {"visitor", {{"bindPort", 15001}, {"config", tunnel_config}}}};

// The names, server and time differ from those in the activation answer, so a leftover old share
// cannot pass for the new one. Only the user decides whether both belong to the same link.
Connection stored_share(std::string id, std::string user) {
    return Connection{std::move(id), ShareKind{std::move(user)}, "Old", "HQ", "old.relay", *parse_time("2026-01-02T03:04:05Z")};
}

// Members are built in the order of their declaration and destroyed in reverse, so core goes
// before the runtime and folder it was given. Core is also created before SetUp runs, which means
// that BRIDGE_URL is not yet set at that moment.
class Pairing : public ::testing::Test {
protected:
    void SetUp() override {
        // A proxy taken from the developer's environment could draw the requests away from the
        // local service.
        for (const char* proxy : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
            ::unsetenv(proxy);
        ::setenv("BRIDGE_URL", svc.origin().c_str(), 1);
    }
    void TearDown() override { ::unsetenv("BRIDGE_URL"); }

    Result<Connection> add_share(std::string code = "tq-abcd-efgh-jklm") {
        // The captures of a coroutine lambda live in the lambda object, not in the coroutine's
        // frame. They are copies, but the object itself must exist until run_sync has its result.
        return runtime.run_sync<Result<Connection>>([c = core, code]() -> Awaitable<Result<Connection>> {
            co_return co_await c.add_share(code);
        });
    }
    Result<Connection> add_database(std::uint16_t port, std::string code = "tq abcd efgh jklm") {
        return runtime.run_sync<Result<Connection>>([c = core, code, port]() -> Awaitable<Result<Connection>> {
            co_return co_await c.add_database(code, port);
        });
    }
    // Dereferences the result unchecked, so it is only for tests in which the list can be read.
    std::vector<Connection> stored() const { return *core.store().list(); }

    TestService svc;
    test::TempDir dir;
    fs::path folder = dir / "data";
    Runtime runtime;
    // The callback holds its own reference, so the counter stays valid if a late change is
    // announced while the fixture is being taken down.
    std::shared_ptr<std::atomic<int>> changes = std::make_shared<std::atomic<int>>(0);
    Core core = *Core::create(runtime, folder, test::double_path("frpc-standin"), [n = changes] { ++*n; });
};

TEST_F(Pairing, PortChecksComeFirstAndSendNothing) {
    // This port belongs to a stored connection but nothing listens on it, so its refusal must come
    // from the list and not from a try at the port.
    const std::uint16_t taken = test::free_port();
    ASSERT_TRUE(core.store().add(Connection{"d1", DatabaseKind{taken, DbKind::MySql}, "A", "P", "s", now_utc()}, "x", std::nullopt));
    const std::uint16_t on_loopback = test::free_port();
    test::PortHolder loopback(on_loopback, INADDR_LOOPBACK);
    const std::uint16_t on_any = test::free_port();
    test::PortHolder any(on_any, INADDR_ANY);
    // Without both listeners in place the "in use" cases would prove nothing.
    ASSERT_TRUE(loopback.held() && any.held());

    struct Case {
        std::uint16_t port;
        std::string error;
    };
    const Case cases[] = {
        {0, "Choose a port from 1024 to 65535."},
        {1023, "Choose a port from 1024 to 65535."},
        {taken, "Port " + std::to_string(taken) + " is already used by another connection here. Choose another."},
        {on_loopback, "Port " + std::to_string(on_loopback) + " is in use by another program on this PC. Choose another."},
        {on_any, "Port " + std::to_string(on_any) + " is in use by another program on this PC. Choose another."},
    };
    for (const auto& c : cases) {
        auto r = add_database(c.port);
        ASSERT_FALSE(r) << c.port;
        EXPECT_EQ(r.error().message, c.error);
        // The port is checked before the code.
        auto untidy = add_database(c.port, "nonsense");
        ASSERT_FALSE(untidy);
        EXPECT_EQ(untidy.error().message, c.error);
    }
    EXPECT_TRUE(svc.requests().empty());

    // The edges of the range go on to the service with the port the user chose.
    svc.on("/api/remote/activate", Reply::json(410, {{"error", "This code has expired."}}));
    // Both edges must be free on the machine running the test, or the check for other programs
    // would refuse them before the service was asked.
    for (std::uint16_t port : {std::uint16_t{1024}, std::uint16_t{65535}}) {
        auto r = add_database(port);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, "This code has expired.");
        EXPECT_EQ(Json::parse(svc.requests().back().body)["bindPort"], port);
    }
    // The grouping is right, but the last letter is O. With a good port the code is now what gets
    // refused, and the request count stays at the two from the loop.
    auto untidy = add_database(1024, "TQ-ABCD-EFGH-JKLO");
    ASSERT_FALSE(untidy);
    EXPECT_EQ(untidy.error().message, "That is not a Zelk code. It looks like TQ-XXXX-XXXX-XXXX.");
    EXPECT_EQ(svc.requests().size(), 2u);
    EXPECT_EQ(stored().size(), 1u);
}

TEST_F(Pairing, AddDatabaseStoresTheAnswerAndStartsTheTunnel) {
    svc.on("/api/remote/activate", Reply::json(200, redeemed));
    const std::uint16_t chosen = test::free_port();
    // Taken before the add as a lower bound, since the exact creation time cannot be known.
    const TimePoint before = now_utc();
    auto c = add_database(chosen);
    ASSERT_TRUE(c) << c.error().message;

    EXPECT_EQ(c->id.size(), 12u);
    EXPECT_EQ(c->id.find_first_not_of("0123456789abcdef"), std::string::npos) << c->id;
    // The port stored is the one the service gives back; the names are the answer's.
    EXPECT_EQ(c->kind, Kind(DatabaseKind{15001, DbKind::Postgres}));
    EXPECT_EQ(c->customerName, "Acme");
    EXPECT_EQ(c->pcName, "Till 2");
    EXPECT_EQ(c->server, "acme.relay:14333");
    EXPECT_GE(c->createdAt, before);
    EXPECT_EQ(stored(), std::vector<Connection>{*c});

    const fs::path config = core.store().config_path(c->id);
    EXPECT_EQ(read_file(config), tunnel_config);
    EXPECT_EQ(file_mode(config), 0600u);
    EXPECT_FALSE(fs::exists(core.store().secret_path(c->id)));
    // The request carries the port the user chose, although 15001 from the answer is what was
    // stored.
    EXPECT_EQ(Json::parse(svc.requests().back().body)["bindPort"], chosen);

    // The supervisor was asked to start it: it now has a status and said so.
    EXPECT_TRUE(core.supervisor().status(c->id).has_value());
    EXPECT_GE(changes->load(), 1);
}

TEST_F(Pairing, AnEmptyConnectionIsRefusedAndNothingIsStored) {
    // A copy of the good answer with just the configuration emptied, so nothing else can be the
    // cause of the refusal.
    Json empty = redeemed;
    empty["visitor"]["config"] = "";
    svc.on("/api/remote/activate", Reply::json(200, empty));
    auto c = add_database(test::free_port());
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().message, "Zelk Bridge sent an empty connection. Update Zelk Bridge Connect.");
    // The folder itself remains; neither a list nor a configuration file may have been written.
    EXPECT_TRUE(fs::is_empty(folder));
    EXPECT_EQ(changes->load(), 0);
}

TEST_F(Pairing, AddShareReplacesOnlyTheEarlierShareOfTheSameLink) {
    // Three neighbours: a share of the link about to be added, a share of another link, and a
    // database connection. Only the first may go.
    ASSERT_TRUE(core.store().add(stored_share("old1", "u1"), "old config", std::string_view("old secret")));
    ASSERT_TRUE(core.store().add(stored_share("other", "u2"), "", std::string_view("other secret")));
    ASSERT_TRUE(core.store().add(Connection{"db1", DatabaseKind{15000, DbKind::Tcp}, "A", "P", "s", now_utc()}, "x", std::nullopt));
    svc.on("/api/activate", Reply::json(201, activation));

    auto c = add_share();
    ASSERT_TRUE(c) << c.error().message;
    EXPECT_EQ(c->kind, Kind(ShareKind{"u1"}));
    EXPECT_EQ(c->customerName, "Acme");
    EXPECT_EQ(c->pcName, machine_name());
    EXPECT_EQ(c->server, "acme.relay");
    EXPECT_NE(c->id, "old1");

    auto list = stored();
    // Three stored, one added and one removed leaves three. The survivors keep their order and the
    // new share comes last.
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].id, "other");
    EXPECT_EQ(list[1].id, "db1");
    EXPECT_EQ(list[2], *c);
    for (const char* gone : {"frpc-old1.toml", "link-old1.secret"}) EXPECT_FALSE(fs::exists(folder / gone)) << gone;
    EXPECT_EQ(read_file(folder / "link-other.secret"), "other secret");

    const fs::path config = core.store().config_path(c->id);
    const fs::path secret = core.store().secret_path(c->id);
    EXPECT_EQ(read_file(config), "");
    // The final newline is part of the secret and must survive; trimming it would store a
    // different secret.
    EXPECT_EQ(read_file(secret), "s3cret\n");
    EXPECT_EQ(file_mode(config), 0600u);
    EXPECT_EQ(file_mode(secret), 0600u);
}

TEST_F(Pairing, AnUnreadableListSpendsNoCode) {
    test::write_file(folder / "connections.json", "{not json");
    svc.on("/api/activate", Reply::json(201, activation));
    auto c = add_share();
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().message, "read connections.json");
    // No request at all means that the list was read before the code was sent, so the user can
    // still use the code once the list is repaired.
    EXPECT_TRUE(svc.requests().empty());
    EXPECT_EQ(read_file(folder / "connections.json"), "{not json");
}

TEST_F(Pairing, AFailedSaveKeepsTheEarlierShareAndLeavesNoNewFile) {
    ASSERT_TRUE(core.store().add(stored_share("old1", "u1"), "old config", std::string_view("old secret")));
    // A folder under the name of the temporary file makes the save fail after the list has been
    // read without trouble.
    fs::create_directory(folder / "connections.json.tmp");
    svc.on("/api/activate", Reply::json(201, activation));
    const auto before = stored();

    auto c = add_share();
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().message, os_error_text(EISDIR));
    EXPECT_EQ(stored(), before);
    std::vector<std::string> files;
    for (const auto& e : fs::directory_iterator(folder)) files.push_back(e.path().filename().string());
    // Directory iteration has no defined order, so the names are sorted before they are compared.
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{"connections.json", "connections.json.tmp", "frpc-old1.toml", "link-old1.secret"}));
    EXPECT_EQ(read_file(folder / "link-old1.secret"), "old secret");
}

TEST_F(Pairing, AFailedRemovalStillKeepsTheNewShareAndSaysWhy) {
    ASSERT_TRUE(core.store().add(stored_share("old1", "u1"), "", std::string_view("old secret")));
    // Two shares of one link, put directly into the store because add_share would have replaced
    // the first. The second shows whether the clean-up goes on after a failure.
    ASSERT_TRUE(core.store().add(stored_share("old2", "u1"), "", std::string_view("old secret")));
    // A folder where old1's tunnel configuration should be cannot be deleted as a file.
    fs::remove(folder / "frpc-old1.toml");
    fs::create_directories(folder / "frpc-old1.toml" / "in-the-way");
    svc.on("/api/activate", Reply::json(201, activation));

    auto c = add_share();
    // An error here does not mean that nothing was stored: the new share is in the list and its
    // secret on disk, and the error reports the removal that failed.
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().message, os_error_text(EISDIR));
    auto list = stored();
    ASSERT_EQ(list.size(), 1u);  // old1 left the list before its files failed; old2 went all the same
    EXPECT_EQ(list[0].kind, Kind(ShareKind{"u1"}));
    EXPECT_NE(list[0].id, "old1");
    EXPECT_NE(list[0].id, "old2");
    EXPECT_EQ(read_file(core.store().secret_path(list[0].id)), "s3cret\n");
    EXPECT_FALSE(fs::exists(folder / "link-old2.secret"));
}

}  // namespace pairing_test
}  // namespace zbc
