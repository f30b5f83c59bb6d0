// Pairing as a user's script does it: the real program, headless, with BRIDGE_URL at the test service.
#include <algorithm>
#include <cerrno>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/service/service.hpp"
#include "core/store/store.hpp"
#include "support/support.hpp"
#include "support/test_service.hpp"

namespace zbc::test {
namespace pairing_headless_test {

// Runs the real program headless against a scripted HTTP service and checks what pairing leaves
// behind: command answers, the requests that reached the service, and the files and modes in the
// data folder. A test scripts a reply with on(), starts Headless with the environment built from
// the service, and sends commands through call(); a reply has to be in place before the command
// that fetches it. Failure tests take the folder's contents and the connection list before the
// command and expect the same afterwards.
const std::string secret = "Link-S3cret-\"quoted\"-and-\\back";
// Mixes LF, CRLF and UTF-8 bytes and ends without a newline, so a byte comparison with the stored
// file catches newline translation, re-encoding or trimming.
const std::string tunnel_config = "[common]\nserver_addr = \"relay.example\"\r\n# \xC3\xA9t\xC3\xA9 no final newline";

// The answer to a share code. The user is what marks two activations as the same link, and the
// hostname comes from the customer: "Acme" gives "Acme.relay", which is later expected as the
// connection's server.
Json activation(const std::string& user, const std::string& customer = "Acme") {
    return {{"customerName", customer}, {"hostname", customer + ".relay"}, {"frp", {{"user", user}, {"secret", secret}}}};
}

// The answer to a database code. It names no database kind, and the first test expects the stored
// connection to say "sqlserver" in that case.
Json redeemed(unsigned short port, const std::string& config = tunnel_config) {
    return {{"customerName", "Acme"}, {"pcName", "Till 2"}, {"server", "acme.relay:14333"},
            {"visitor", {{"bindPort", port}, {"config", config}}}};
}

Headless::Options options(const TestService& svc) {
    Headless::Options o;
    // The extra slash checks how the program joins its paths: the tests still look requests up as
    // "/api/activate", with a single slash.
    o.env["BRIDGE_URL"] = svc.origin() + "/";
    o.env["ZBC_TEST_DOOR"] = svc.door().dump();
    o.env["BRIDGE_CONNECT_FRPC"] = double_path("frpc-standin").string();
    return o;
}

// Every entry of the data folder: its bytes and mode (a folder as "<dir>").
std::map<std::string, std::pair<std::string, unsigned>> snapshot(const fs::path& folder) {
    // A map sorted by relative path, so two snapshots compare equal whatever order the directory
    // iterator used.
    std::map<std::string, std::pair<std::string, unsigned>> out;
    for (const auto& e : fs::recursive_directory_iterator(folder)) {
        std::string name = fs::relative(e.path(), folder).string();
        out[name] = {e.is_directory() ? "<dir>" : read_file(e.path()), file_mode(e.path())};
    }
    return out;
}

// The snapshot without the histories, which a stored connection's running keeper or tunnel extends.
std::map<std::string, std::pair<std::string, unsigned>> stored_files(const fs::path& folder) {
    auto out = snapshot(folder);
    std::erase_if(out, [](const auto& e) { return e.first.starts_with("history-"); });
    return out;
}

// The stored part of list_connections, without the live state a running keeper or tunnel changes.
Json stored_part(Json list) {
    // The list is a copy, so the caller's answer keeps its live fields. Erasing a key that a
    // connection lacks does nothing.
    for (auto& c : list)
        for (const char* live : {"status", "share", "check"}) c.erase(live);
    return list;
}

std::vector<std::string> names(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& [name, entry] : snapshot(folder)) out.push_back(name);
    return out;
}

TEST(PairingHeadless, AddDatabaseStoresTheConfigAndStartsTheTunnel) {
    TestService svc;
    const unsigned short port = free_port();
    svc.on("/api/remote/activate", Reply::json(200, redeemed(port)));
    Headless app(options(svc));
    // Besides proving the list empty, this first answer shows that the program is up before events
    // are counted.
    ASSERT_EQ(app.call("list_connections")["result"], Json::array());
    // Taken before the add, so that waiting for events + 1 can only be satisfied by an event that
    // came after this point.
    const int events = app.events();

    // The code is typed in lower case with spaces; the request body checked below carries it as
    // TQ-ABCD-EFGH-JKLM.
    auto added = app.call("add_database", {{"code", "tq abcd efgh jklm"}, {"port", port}});
    ASSERT_EQ(added["ok"], true) << added.dump();
    const Json& c = added["result"];
    const std::string id = c["id"];
    EXPECT_EQ(id.size(), 12u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    // The id and creation time cannot be known beforehand and are copied from the answer. The
    // comparison covers the whole object, so an additional field fails it as well as a wrong one.
    Json want = {{"id", id}, {"kind", {{"type", "database"}, {"port", port}, {"db", "sqlserver"}}}, {"customerName", "Acme"},
                 {"pcName", "Till 2"}, {"server", "acme.relay:14333"}, {"createdAt", c["createdAt"]}};
    EXPECT_EQ(c, want);

    auto seen = svc.requests("/api/remote/activate");
    ASSERT_EQ(seen.size(), 1u);
    // Compared as text, which fixes the key order and the absence of blanks too. dump() puts the
    // machine name in quotes and escapes it as JSON requires.
    EXPECT_EQ(seen[0].body, R"({"bindPort":)" + std::to_string(port) + R"(,"code":"TQ-ABCD-EFGH-JKLM","machine":)" +
                                Json(zbc::machine_name()).dump() + "}");

    const fs::path config = app.data() / ("frpc-" + id + ".toml");
    EXPECT_EQ(read_file(config), tunnel_config);
    EXPECT_EQ(file_mode(config), 0600u);
    // A database connection has no link secret, so only its configuration file may appear.
    EXPECT_FALSE(fs::exists(app.data() / ("link-" + id + ".secret")));

    // The tunnel was started: the connection has a status and the change was announced.
    EXPECT_TRUE(app.wait_events(events + 1));
    auto list = app.call("list_connections")["result"];
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["id"], id);
    EXPECT_TRUE(list[0]["status"].is_object()) << list.dump();
}

TEST(PairingHeadless, TheNewClientConnectionsTunnelRunsWithItsConfigFile) {
    TestService svc;
    const unsigned short port = free_port();
    TempDir gate;
    // The stand-in tunnel program reads its script from the configuration file the service sent.
    const std::string script = "# [common]\r\n# server_addr = \"relay\" \xC3\xA9\nwaitfile " + (gate / "go").string() +
                               "\nout start visitor success\nhang";
    svc.on("/api/remote/activate", Reply::json(200, redeemed(port, script)));
    Headless::Options o = options(svc);
    o.env["BRIDGE_CONNECT_FRPC"] = double_path("frpc-standin").string();
    Headless app(o);
    ASSERT_EQ(app.call("list_connections")["ok"], true);
    const int events = app.events();

    auto added = app.call("add_database", {{"code", "tq abcd efgh jklm"}, {"port", port}});
    ASSERT_EQ(added["ok"], true) << added.dump();
    const std::string id = added["result"]["id"];
    const fs::path config = app.data() / ("frpc-" + id + ".toml");
    EXPECT_EQ(read_file(config), script);

    // Gives an empty string while there is not exactly one connection or it has no status yet, so
    // the function can be polled from the start.
    auto state = [&] {
        auto list = app.call("list_connections")["result"];
        return list.size() == 1 && list[0]["status"].is_object() ? list[0]["status"]["state"].get<std::string>() : "";
    };
    // A record of the tunnel program's first run, named after the configuration file; its args
    // show that the program was started with -c and the full path.
    const fs::path run = config.string() + ".run1.json";
    ASSERT_TRUE(eventually([&] { return fs::exists(run); }));
    EXPECT_EQ(Json::parse(read_file(run))["args"], Json::array({"-c", config.string()}));
    // The gate file does not exist yet, so the state cannot have moved on to "connected".
    EXPECT_EQ(state(), "connecting");
    EXPECT_TRUE(app.wait_events(events + 1));
    // A fresh baseline: the event awaited at the end must come after this point, not from the
    // start of the tunnel.
    const int connecting_events = app.events();

    // Creating the file is the signal; its contents do not matter.
    write_file(gate / "go", "");
    EXPECT_TRUE(eventually([&] { return state() == "connected"; }));
    EXPECT_TRUE(app.wait_events(connecting_events + 1));
}

TEST(PairingHeadless, AddShareOverHttpsReplacesTheSameLinkOnly) {
    TestService svc(TestService::Tls::Trusted);
    Headless app(options(svc));

    // Scripts the answer anew for each add, so the same code can stand for different links. The
    // code has no separators here, and the request below still shows the dashed form.
    auto add = [&](const std::string& user, const std::string& customer) {
        svc.on("/api/activate", Reply::json(201, activation(user, customer)));
        auto r = app.call("add_share", {{"code", "TQABCDEFGHJKLM"}});
        EXPECT_EQ(r["ok"], true) << r.dump();
        return r["result"];
    };
    Json first = add("link-1", "Acme");
    Json other = add("link-2", "Bolt");
    // The third add repeats the link of the first. The list must go from first, other to other,
    // again: the old entry leaves and the new one joins at the end, under a new id.
    Json again = add("link-1", "Acme");

    for (const Json& c : {first, other, again}) {
        EXPECT_EQ(c["pcName"], zbc::machine_name());
        EXPECT_EQ(c["kind"]["type"], "share");
    }
    EXPECT_EQ(again["kind"]["user"], "link-1");
    EXPECT_EQ(again["server"], "Acme.relay");
    EXPECT_NE(again["id"], first["id"]);

    auto list = app.call("list_connections")["result"];
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["id"], other["id"]);
    EXPECT_EQ(list[1]["id"], again["id"]);

    const std::string id = again["id"];
    const std::string old_id = first["id"];
    for (const std::string& f : {"frpc-" + old_id + ".toml", "link-" + old_id + ".secret"})
        EXPECT_FALSE(fs::exists(app.data() / f)) << f;
    const fs::path config = app.data() / ("frpc-" + id + ".toml");
    const fs::path secret_file = app.data() / ("link-" + id + ".secret");
    // Activation brings a secret but no tunnel configuration, so the file is created empty.
    EXPECT_EQ(read_file(config), "");
    EXPECT_EQ(read_file(secret_file), secret);
    EXPECT_EQ(file_mode(config), 0600u);
    EXPECT_EQ(file_mode(secret_file), 0600u);

    auto sent = svc.requests("/api/activate");
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].body, R"({"code":"TQ-ABCD-EFGH-JKLM","machine":)" + Json(zbc::machine_name()).dump() + R"(,"providers":["frp"]})");

    // Each new share's keeper started: it asks for its link's configuration with the stored secret.
    for (const char* user : {"link-1", "link-2"}) {
        // The expected body has its keys in alphabetical order. The secret contains quotes and a
        // backslash, so it goes through dump() to be escaped just as in the request.
        const std::string fetch = R"({"secret":)" + Json(secret).dump() + R"(,"sync":false,"user":")" + user + "\"}";
        EXPECT_TRUE(eventually([&] {
            // The keepers work on their own time and may ask more than once, so the whole list of
            // requests is fetched again on each try and one match is enough.
            auto asked = svc.requests("/api/link/config");
            return std::any_of(asked.begin(), asked.end(), [&](const Request& r) { return r.body == fetch; });
        })) << user;
    }

    // The secret is in its files and nowhere else: not in any answer, event, error line or other file.
    app.close_input();
    // Waiting for the exit means that the output and files searched below are final.
    ASSERT_EQ(app.wait_exit(), 0);
    // Only the fragment "S3cret" is searched for. The full secret would look different once its
    // quotes and backslash were escaped in JSON, and a leak in that form would be missed.
    for (const auto& line : app.lines()) EXPECT_EQ(line.find("S3cret"), std::string::npos) << line;
    EXPECT_EQ(app.error_text().find("S3cret"), std::string::npos) << app.error_text();
    for (const auto& [name, entry] : snapshot(app.data())) {
        if (name.starts_with("link-") && name.ends_with(".secret")) continue;
        EXPECT_EQ(entry.first.find("S3cret"), std::string::npos) << name;
    }
}

TEST(PairingHeadless, EveryServiceFailureRejectsWithItsTextAndChangesNothing) {
    TestService svc;
    Headless app(options(svc));
    // One stored share (whose tunnel never starts here), so "unchanged" means more than an empty folder.
    svc.on("/api/activate", Reply::json(201, activation("link-1")));
    ASSERT_EQ(app.call("add_share", {{"code", "ABCDEFGHJKLM"}})["ok"], true);
    // The baseline holds file contents and modes, so a rewritten file or a changed permission
    // counts as a change, not just an added or missing file.
    const auto before = stored_files(app.data());
    const auto list_before = stored_part(app.call("list_connections")["result"]);

    const std::string cannot = "Zelk Bridge sent an answer this app cannot read: ";
    struct Case {
        std::string command;
        Reply reply;
        std::string error;
    };
    // An error text from the service is passed on as it is, while an HTML body leaves only the
    // status to report. The columns can be checked by hand: {"customerName":"A"} is 20 characters
    // long and the missing field is noticed at its closing brace; "not json" starts like null and
    // fails at its second character.
    const Case cases[] = {
        {"add_share", Reply::json(404, {{"error", "This code does not exist."}}), "This code does not exist."},
        {"add_database", Reply::json(404, {{"error", "This code does not exist."}}), "This code does not exist."},
        {"add_share", Reply::text(502, "<html>Bad gateway</html>", "text/html"), "Zelk Bridge refused (HTTP 502)."},
        {"add_share", Reply::json(200, {{"customerName", "A"}}), cannot + "missing field `hostname` at line 1 column 20"},
        {"add_database", Reply::text(200, "not json"), cannot + "expected ident at line 1 column 2"},
        {"add_database", Reply::json(200, redeemed(free_port(), "")),
         "Zelk Bridge sent an empty connection. Update Zelk Bridge Connect."},
    };
    for (const auto& c : cases) {
        svc.on(c.command == "add_share" ? "/api/activate" : "/api/remote/activate", c.reply);
        Json args = {{"code", "tq-abcd-efgh-jklm"}};
        // Only the database command takes a port. It has to be a free one, or the port would be
        // refused before the scripted reply was ever asked for.
        if (c.command == "add_database") args["port"] = free_port();
        auto r = app.call(c.command, args);
        EXPECT_EQ(r["ok"], false) << c.error;
        EXPECT_EQ(r["error"], c.error);
        EXPECT_EQ(stored_files(app.data()), before) << c.error;
        EXPECT_EQ(stored_part(app.call("list_connections")["result"]), list_before) << c.error;
    }

    // Unreachable: nothing listens at the origin, its certificate names another host, or there is no origin.
    const std::string nobody = "http://127.0.0.1:" + std::to_string(free_port());
    // Lives outside the loop so that its request list can be checked at the end: a certificate for
    // another host must stop the connection before any HTTP request is sent.
    TestService wrong_host(TestService::Tls::WrongHost);
    for (const std::string& origin : {nobody, wrong_host.origin(), std::string()}) {
        // Built by hand because options() appends a slash to the origin, and the error text must
        // quote the origin exactly as given.
        Headless::Options o;
        o.env["BRIDGE_URL"] = origin;
        o.env["ZBC_TEST_DOOR"] = wrong_host.door().dump();
        o.env["BRIDGE_CONNECT_FRPC"] = double_path("frpc-standin").string();
        Headless lost(o);
        auto r = lost.call("add_share", {{"code", "tq-abcd-efgh-jklm"}});
        EXPECT_EQ(r["ok"], false);
        const std::string text = r["error"];
        // Only the beginning is compared; the detail inside the last parentheses is left open.
        EXPECT_TRUE(text.starts_with("Could not reach Zelk Bridge (" + origin + "). Check this PC's internet connection. ("))
            << text;
        // Uses the full list of names, histories included, since a failed first add must leave the
        // folder entirely empty.
        EXPECT_EQ(names(lost.data()), std::vector<std::string>{}) << origin;
        EXPECT_EQ(lost.call("list_connections")["result"], Json::array());
    }
    EXPECT_TRUE(wrong_host.requests().empty());
}

TEST(PairingHeadless, AFailedSaveLeavesNoNewFileAndTheEarlierShareIntact) {
    TestService svc;
    svc.on("/api/activate", Reply::json(201, activation("link-1")));
    Headless app(options(svc));
    auto first = app.call("add_share", {{"code", "tq-abcd-efgh-jklm"}});
    ASSERT_EQ(first["ok"], true) << first.dump();

    // A folder in the way of the save fails even for root.
    fs::create_directory(app.data() / "connections.json.tmp");
    // Taken after the obstacle is in place, so the obstructing folder is part of the expected
    // contents.
    const auto before = stored_files(app.data());
    // The service still answers with link-1, so a successful save would have replaced the first
    // share. The failure has to come before that share is touched.
    auto again = app.call("add_share", {{"code", "tq-abcd-efgh-jklm"}});
    EXPECT_EQ(again["ok"], false);
    EXPECT_EQ(again["error"], zbc::os_error_text(EISDIR));
    // Equality also proves that no configuration or secret file written for the new share was left
    // behind.
    EXPECT_EQ(stored_files(app.data()), before);
    auto list = app.call("list_connections")["result"];
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["id"], first["result"]["id"]);
}

// A local fault that would fail an add after the service had taken the code is found first: the
// one-time code is never sent.
TEST(PairingHeadless, ALocalFaultIsFoundBeforeTheCodeIsSent) {
    TempDir place;
    // Never created, so the path names nothing.
    const fs::path missing = place / "no-frpc";
    const fs::path not_runnable = place / "frpc-0644";
    write_file(not_runnable, "#!/bin/sh\n");
    // Sets the mode outright, so the file has no execute bit whatever the umask was when it was
    // written.
    ASSERT_EQ(::chmod(not_runnable.c_str(), 0644), 0);
    const fs::path folder = place / "frpc-folder";
    fs::create_directory(folder);
    const std::string cannot_run = "Could not start frpc: " + zbc::os_error_text(EACCES);
    const std::string not_used = ". The code was not used.";

    struct Case {
        const char* name;
        std::optional<fs::path> frpc;
        bool folder_gone;     // the data folder is removed under the running program
        bool folder_locked;   // the data folder is made read-only (root writes there anyway)
        std::string error;    // with "{data}" for the data folder
    };
    const Case cases[] = {
        {"no tunnel program", missing, false, false,
         "frpc is missing from this installation (" + missing.string() + "). " + without_frpc},
        {"a tunnel program without leave to run", not_runnable, false, false, cannot_run},
        {"a folder as the tunnel program", folder, false, false, cannot_run},
        {"the data folder gone", {}, true, false,
         "The data folder {data} cannot be written: " + zbc::os_error_text(ENOENT) + not_used},
        {"the data folder read-only", {}, false, true,
         "The data folder {data} cannot be written: " + zbc::os_error_text(EACCES) + not_used},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.folder_locked && ::geteuid() == 0) continue;  // root ignores the folder's mode
        TestService svc;
        // Both commands are given answers that would succeed. If a code were sent after all, the
        // add could go through and the checks below would show it.
        svc.on("/api/activate", Reply::json(201, activation("link-1")));
        const unsigned short port = free_port();
        svc.on("/api/remote/activate", Reply::json(200, redeemed(port)));
        Headless::Options o = options(svc);
        if (c.frpc) o.env["BRIDGE_CONNECT_FRPC"] = c.frpc->string();
        Headless app(o);
        // The program has to be running with a good data folder first; the fault is introduced
        // under it afterwards.
        ASSERT_EQ(app.call("list_connections")["result"], Json::array());
        const fs::path data = app.data();
        if (c.folder_gone) fs::remove_all(data);
        // Mode 0500 still allows listing and reading, so snapshot() works while new files cannot
        // be created.
        if (c.folder_locked) ASSERT_EQ(::chmod(data.c_str(), 0500), 0);
        // Iterating over a removed folder would throw, so that case gets an empty map of the same
        // type.
        const auto before = c.folder_gone ? decltype(snapshot(data)){} : snapshot(data);
        std::string want = c.error;
        // The data folder is known only once the program runs, so its path is filled in here. The
        // 6 is the length of "{data}".
        if (auto at = want.find("{data}"); at != std::string::npos) want.replace(at, 6, data.string());

        auto share = app.call("add_share", {{"code", "tq-abcd-efgh-jklm"}});
        EXPECT_EQ(share["ok"], false);
        EXPECT_EQ(share["error"], want);
        // Runs with the fault still in place, so both commands must give the same text, and
        // neither may reach the service.
        auto database = app.call("add_database", {{"code", "tq-abcd-efgh-jklm"}, {"port", port}});
        EXPECT_EQ(database["ok"], false);
        EXPECT_EQ(database["error"], want);
        // front() is evaluated only when the expectation fails, which means that the list has an
        // entry to show.
        EXPECT_TRUE(svc.requests().empty()) << svc.requests().front().path;
        EXPECT_EQ(app.call("list_connections")["result"], Json::array());
        if (!c.folder_gone) EXPECT_EQ(snapshot(data), before) << "no trace of the check";
        // Gives the owner write access back; without it an ordinary user could not delete what is
        // inside the folder.
        if (c.folder_locked) ::chmod(data.c_str(), 0700);
    }
}

}  // namespace pairing_headless_test
}  // namespace zbc::test
