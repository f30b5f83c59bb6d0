// The real program's window from a user's side, with the Zelk Bridge simulator's relay and the relaying
// stand-in tunnel program. One test pairs two PCs through their forms: "PC A" shares its PostgreSQL
// database and room API, "PC B" reaches that database on 127.0.0.1 and the page calls the API through
// the relay. The other starts from a connected card: a copied address on the system clipboard, the card
// removed, a theme picked and start at login turned off, then a restart that keeps both. Neither sees a
// console or content-policy error on the way.
#include <gtest/gtest.h>
#include <httplib.h>

#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "support/db_servers.hpp"
#include "support/desktop.hpp"
#include "support/raw_server.hpp"

namespace zbc::test {
namespace {

// Standard output of a shell command.
std::string capture(const std::string& command) { return shell(command + " 2>/dev/null").out; }

std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

// One word for the shell.
std::string quoted(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// A query through psql to 127.0.0.1:port; its rows, unaligned.
std::string psql(unsigned short port, const std::string& sql) {
    return trimmed(capture("PGCONNECT_TIMEOUT=20 psql -X -q -t -A -h 127.0.0.1 -p " + std::to_string(port) +
                           " -U postgres -d postgres -c " + quoted(sql)));
}

// The service and its relay, simulated.
class Simulator {
public:
    Simulator() {
        server_.emplace(std::vector<std::string>{sim().string(), (dir_ / "sim.json").string(), "serve"}, std::map<std::string, std::string>{},
                        dir_ / "sim.log");
        if (!wait_for([&] { return read_file(dir_ / "sim.log").find('\n') != std::string::npos; }))
            throw std::runtime_error("the simulator did not start: " + read_file(dir_ / "sim.log"));
        std::string line = read_file(dir_ / "sim.log");  // "http://127.0.0.1:PORT relay PORT"
        url_ = line.substr(0, line.find(' '));
        relay_port_ = static_cast<unsigned short>(std::stoul(line.substr(line.rfind(' ') + 1)));
    }
    [[nodiscard]] const std::string& url() const { return url_; }
    [[nodiscard]] unsigned short relay_port() const { return relay_port_; }

    // One admin command on the running simulator's state; its standard output, trimmed.
    std::string admin(const std::vector<std::string>& args) const {
        std::string command = quoted(sim().string()) + " " + quoted((dir_ / "sim.json").string());
        for (const auto& a : args) command += " " + quoted(a);
        return trimmed(capture(command));
    }

private:

    static fs::path sim() { return program().parent_path().parent_path() / "tools" / "zelk-bridge-sim"; }

    TempDir dir_;
    std::string url_;
    unsigned short relay_port_ = 0;
    std::optional<Child> server_;
};

// A client connection in the data folder whose tunnel visits the simulator's relay.
// A stored client connection of the room whose link user and visitor key are given.
void seed_client(const fs::path& home, unsigned short relay_port, unsigned short port, const std::string& link_user,
                 const std::string& key) {
    fs::path data = data_in(home);
    const std::string id = "c0ffee000001";
    write_file(data / "connections.json", R"([{"id": ")" + id + R"(", "kind": {"type": "database", "port": )" + std::to_string(port) +
                                              R"(, "db": "postgres"}, "customerName": "Acme Ltd", "pcName": "Front desk", "server": "127.0.0.1:)" +
                                              std::to_string(port) + R"(", "createdAt": "2026-01-02T03:04:05Z"}])");
    write_file(data / ("frpc-" + id + ".toml"), "serverAddr = \"127.0.0.1\"\nserverPort = " + std::to_string(relay_port) +
                                                    "\nuser = \"visitor-" + id + "\"\n\n[[visitors]]\nname = \"db-visitor\"\ntype = \"stcp\"\n"
                                                    "serverUser = \"" + link_user + "\"\nserverName = \"db\"\nsecretKey = \"" + key + "\"\nbindAddr = \"127.0.0.1\"\nbindPort = " +
                                                    std::to_string(port) + "\n");
}

// PC A's room API, recording the requests it answers (the local checks' and those the relay passes on).
class RoomApi {
public:
    RoomApi() {
        server_.Get(R"(/.*)", [this](const httplib::Request& r, httplib::Response& res) {
            {
                std::lock_guard lock(m_);
                seen_.push_back(r.path + (r.has_header("X-Bridge-Key") ? " with a key" : ""));
            }
            if (r.path == "/api/products") res.set_content(R"({"products":[{"id":7,"name":"Espresso beans"}]})", "application/json");
            else res.set_content(R"({"service":"acme-api"})", "application/json");
        });
        port_ = static_cast<unsigned short>(server_.bind_to_any_port("127.0.0.1"));
        thread_ = std::thread([this] { server_.listen_after_bind(); });
    }
    ~RoomApi() {
        server_.stop();
        thread_.join();
    }
    RoomApi(const RoomApi&) = delete;
    RoomApi& operator=(const RoomApi&) = delete;
    [[nodiscard]] unsigned short port() const { return port_; }
    [[nodiscard]] std::vector<std::string> seen() const {
        std::lock_guard lock(m_);
        return seen_;
    }

private:
    httplib::Server server_;
    unsigned short port_ = 0;
    std::thread thread_;
    mutable std::mutex m_;
    std::vector<std::string> seen_;
};

// The files under `dir` that hold `text`.
std::vector<std::string> files_holding(const fs::path& dir, const std::string& text) {
    std::vector<std::string> found;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, fs::directory_options::skip_permission_denied, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec))
        if (it->is_regular_file(ec) && !it->is_symlink(ec) && read_file(it->path()).find(text) != std::string::npos)
            found.push_back(it->path().string());
    return found;
}

// Helpers the test uses inside the page.
constexpr const char* page_helpers = R"JS((() => {
  const card = (label) => document.querySelector(`section[aria-label="${label}"]`);
  const button = (root, text) => [...(root || document).querySelectorAll("button")].find((b) => b.textContent.trim() === text);
  window.__e2e = {
    card,
    press(root, text) {
      const b = button(typeof root === "string" ? card(root) : root, text);
      if (!b) throw new Error("no button " + text);
      b.click();
      return true;
    },
    fill(selector, value) {
      const i = document.querySelector(selector);
      i.value = value;
      i.dispatchEvent(new Event("input", { bubbles: true }));
      return true;
    },
    // Puts the focus on a field, emptied, so typing fills it.
    focus(selector) {
      const i = document.querySelector(selector);
      i.focus();
      i.value = "";
      return document.activeElement === i;
    },
    text(selector) {
      const e = document.querySelector(selector);
      return e ? e.textContent.trim().replace(/\s+/g, " ") : null;
    },
    // The facts of a share card and the check lines in them, as they read.
    facts(label) {
      const c = card(label);
      return c ? [...c.querySelectorAll(".facts > li > strong")].map((s) => s.parentElement.textContent.trim().replace(/\s+/g, " ")) : [];
    },
    lines(label, tone) {
      const c = card(label);
      return c ? [...c.querySelectorAll(".check-line." + tone)].map((l) => l.textContent.trim().replace(/\s+/g, " ")) : [];
    },
    chip(label) {
      const c = card(label);
      const chip = c && c.querySelector(".chip");
      return chip ? chip.className + " " + chip.textContent.trim() : "";
    },
    // The centre of a button in the view, scrolled into sight.
    where(root, text) {
      const b = button(card(root), text);
      b.scrollIntoView({ block: "center" });
      const r = b.getBoundingClientRect();
      return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];
    },
  };
  return true;
})())JS";

class EndToEnd : public ::testing::Test {
protected:
    Display display;
    TempDir logs;
    TrayHost tray{display, logs / "trayer.log"};
    WindowManager wm{display, logs / "openbox.log"};
};

bool tunnels_running(int instance) {
    for (int p : process_tree(instance))
        if (command_line(p).find("frpc-relay") != std::string::npos) return true;
    return false;
}

// For the README: PC A also reaches another customer's database, shared by a third PC (headless), and
// the whole page is saved with a share card and a client card, both connected and checked.
void readme_screenshot(const Simulator& sim, Cdp& a, const fs::path& pc_a_home, unsigned short db_port, const fs::path& png) {
    const auto wait = std::chrono::seconds(60);
    sim.admin({"room", "north", R"(customerName="Northwind Traders")", "hostname=northwind.example", "dbKind=postgres",
               "dbPort=" + std::to_string(db_port)});
    Headless pc_c(Headless::Options{.env = {{"BRIDGE_URL", sim.url()}, {"BRIDGE_CONNECT_FRPC", double_path("frpc-relay").string()}}});
    auto shared = pc_c.call("add_share", {{"code", sim.admin({"code", "server", "north"})}});
    ASSERT_EQ(shared["ok"], true) << shared;
    ASSERT_TRUE(eventually([&] { return pc_c.call("list_connections")["result"][0]["status"]["state"] == "connected"; }, wait));

    a.eval("__e2e.press(document.querySelector('.client-section'), 'Add a code')");
    ASSERT_TRUE(a.until("document.activeElement && document.activeElement.id", "code-field"));
    a.type(sim.admin({"code", "client", "north"}));
    // The port the core offers, as a user would take it.
    auto offered = instance_call(pc_a_home, "default_port");
    ASSERT_TRUE(offered && (*offered)["ok"] == true);
    ASSERT_TRUE(a.until("document.getElementById('port-field').value", std::to_string((*offered)["result"].get<int>())));
    a.eval("__e2e.press(document.querySelector('form'), 'Connect')");
    ASSERT_TRUE(a.until("(__e2e.card('Northwind Traders database')?.querySelector('.check-ok')?.textContent || '')"
                        ".startsWith(\"The server's PostgreSQL answered\")",
                        true, wait))
        << a.eval("document.body.innerText");
    a.eval("__e2e.card('Acme Head Office server').querySelector('.api-panel summary').click(), true");
    ASSERT_TRUE(a.until("__e2e.card('Acme Head Office server').querySelector('.api-panel').open", false));
    a.eval("document.activeElement.blur(), window.scrollTo(0, 0), true");
    a.screenshot_page(png);
}

// Two PCs pair as their users would, each through its own window. PC A types a wrong server code (the
// simulator's text shows in the form), then the right one, and its card shows the share's facts, the
// check of its PostgreSQL database and its room API. PC B types a client code and a port; its card
// connects and checks the database through the relay, psql reads PC A's table at 127.0.0.1:port, and
// "Test connection" checks again. Back on PC A, the API test panel calls the room API through the relay,
// first with a wrong app key, then with the right one; the key ends up in no file of PC A.
TEST_F(EndToEnd, TwoPcsPairThroughTheirFormsThenReachTheDatabaseAndTheApiThroughTheRelay) {
    PostgreSql db;
    psql(db.port(), "create table orders (item text); insert into orders values ('espresso beans')");
    ASSERT_EQ(psql(db.port(), "select item from orders"), "espresso beans");
    const std::string app_key = "zbk-e2e-app-key-4Rw9Tq";
    RoomApi api;
    Simulator sim;
    sim.admin({"room", "hq", R"(customerName="Acme Head Office")", "hostname=hq.acme.example", "dbKind=postgres",
               "dbPort=" + std::to_string(db.port()), "remotePCs=2", "appAccess=true",
               "appPort=" + std::to_string(api.port()), "appKeys=[\"" + app_key + "\"]"});
    const std::string server_code = sim.admin({"code", "server", "hq"});
    const std::string client_code = sim.admin({"code", "client", "hq"});
    ASSERT_TRUE(server_code.starts_with("TQ-") && client_code.starts_with("TQ-")) << server_code << " " << client_code;

    const std::map<std::string, std::string> env = {{"BRIDGE_URL", sim.url()},
                                                    {"BRIDGE_CONNECT_FRPC", double_path("frpc-relay").string()}};
    Program pc_a(display, {.env = env});
    // PC B's own round of database checks stays out of the way of the one its user starts.
    Program pc_b(display, {.env = env, .timings = {{"watcherFirst", 600'000}}});
    const auto wait = std::chrono::seconds(60);
    Cdp a(pc_a.debug_port());
    Cdp b(pc_b.debug_port());
    for (Cdp* page : {&a, &b}) {
        ASSERT_TRUE(page->wait_loaded());
        page->watch_problems();
        page->eval(page_helpers);
        ASSERT_TRUE(page->until("!!document.getElementById('welcome-heading')", true, wait));
    }

    // PC A: the share form, a code the simulator does not know, then the right one.
    a.eval("__e2e.press(document.querySelector('main'), 'Share this PC')");
    ASSERT_TRUE(a.until("document.activeElement && document.activeElement.id", "code-field"));
    a.type("TQ-AAAA-BBBB-CCCC");
    a.eval("__e2e.press(document.querySelector('form'), 'Share this PC')");
    ASSERT_TRUE(a.until("__e2e.text('form .error-line')", "This server code is not valid. Create a new one in Zelk Bridge.", wait))
        << a.eval("document.body.innerText");
    EXPECT_EQ(a.eval("document.getElementById('code-field').value"), "TQ-AAAA-BBBB-CCCC");
    ASSERT_TRUE(a.eval("__e2e.focus('#code-field')").get<bool>());
    a.type(server_code);
    a.eval("__e2e.press(document.querySelector('form'), 'Share this PC')");

    const std::string share_card = "Acme Head Office server";
    const std::string db_port = std::to_string(db.port());
    const std::string api_port = std::to_string(api.port());
    ASSERT_TRUE(a.until("__e2e.chip('" + share_card + "')", "chip ok Sharing", wait)) << a.eval("document.body.innerText") << pc_a.log();
    EXPECT_TRUE(a.until("document.querySelector('form') === null", true));
    // Apps reach the room API at the relay's app front, under the link's user name.
    const Json state = Json::parse(sim.admin({"show"}));
    const std::string public_address = "http://127.0.0.1:" + std::to_string(state["appsPort"].get<int>()) + "/" +
                                       state["rooms"]["hq"]["linkUser"].get<std::string>();
    const Json facts = {"Remote database access: on, PostgreSQL on port " + db_port + ", 2 clients allowed.",
                        "Apps & APIs: 1 program on this PC, each at its own address.",
                        "Room API: apps call this PC's API (http://localhost:" + api_port + ") at " + public_address +
                            "/api/…. Only its paths under /api/ are reached."};
    EXPECT_TRUE(a.until("__e2e.facts('" + share_card + "')", facts, wait)) << a.eval("__e2e.facts('" + share_card + "')").dump();
    const Json passed = {"PostgreSQL answers on port " + db_port + ". Clients can log in with this PC's PostgreSQL logins.",
                         "The API answers at http://localhost:" + api_port + " (GET /api/ → HTTP 200)."};
    EXPECT_TRUE(a.until("__e2e.lines('" + share_card + "', 'passed')", passed, wait))
        << a.eval("__e2e.lines('" + share_card + "', 'passed')").dump() << a.eval("__e2e.lines('" + share_card + "', 'failed')").dump();
    EXPECT_EQ(a.eval("__e2e.lines('" + share_card + "', 'failed')"), Json::array());
    a.screenshot(artifacts() / "e2e-pc-a-sharing.png");

    // PC B: the client form, pre-filled with the port the core offers, then the user's own port.
    b.eval("__e2e.press(document.querySelector('main'), 'Connect to a server')");
    ASSERT_TRUE(b.until("document.activeElement && document.activeElement.id", "code-field"));
    auto offered = instance_call(pc_b.home(), "default_port");
    ASSERT_TRUE(offered && (*offered)["ok"] == true) << (offered ? offered->dump() : "no answer");
    EXPECT_TRUE(b.until("document.getElementById('port-field').value", std::to_string((*offered)["result"].get<int>())));
    b.type(client_code);
    const unsigned short client_port = free_port();
    ASSERT_TRUE(b.eval("__e2e.focus('#port-field')").get<bool>());
    b.type(std::to_string(client_port));
    b.eval("__e2e.press(document.querySelector('form'), 'Connect')");

    const std::string client_card = "Acme Head Office database";
    const std::string in_client = "document.querySelector('section[aria-label=\"" + client_card + "\"] ";
    ASSERT_TRUE(b.until("__e2e.chip('" + client_card + "')", "chip ok Connected", wait)) << b.eval("document.body.innerText") << pc_b.log();
    EXPECT_EQ(b.eval(in_client + ".big-code').textContent"), "127.0.0.1:" + std::to_string(client_port));
    // The page checks a newly connected database by itself, through the tunnel and the relay.
    // It says how long the answer took through the relay.
    const std::string checked = "/^The server's PostgreSQL answered in \\d+ ms · /.test((" + in_client + ".check-ok') || {textContent: ''}).textContent)";
    ASSERT_TRUE(b.until(checked, true, wait)) << b.eval("document.body.innerText");
    // Under the state line, the day so far.
    EXPECT_TRUE(b.until("/^Up [0-9.]+ % in the last hour/.test((" + in_client + ".history-line') || {textContent: ''}).textContent)", true, wait))
        << b.eval("document.body.innerText");

    // A real query from PC B reaches PC A's database.
    EXPECT_EQ(psql(client_port, "select item from orders"), "espresso beans");

    // "Test connection" runs another check: a newer result, still good, and the button usable again.
    auto list = instance_call(pc_b.home(), "list_connections");
    ASSERT_TRUE(list && (*list)["ok"] == true);
    const Json first_check = (*list)["result"][0]["check"];
    ASSERT_EQ(first_check["ok"], true) << first_check;
    b.eval("__e2e.press('" + client_card + "', 'Test connection')");
    EXPECT_TRUE(eventually(
        [&] {
            auto l = instance_call(pc_b.home(), "list_connections");
            return l && (*l)["result"][0]["check"]["at"] != first_check["at"] && (*l)["result"][0]["check"]["ok"] == true;
        },
        wait));
    EXPECT_TRUE(b.until(checked + " && ![...document.querySelectorAll('.check-row button')].some((x) => x.disabled)", true, wait));
    b.screenshot(artifacts() / "e2e-pc-b-connected.png");

    // PC A: the API test panel calls the room API through the relay.
    a.eval("__e2e.card('" + share_card + "').querySelector('.api-panel summary').click(), true");
    ASSERT_TRUE(a.until("__e2e.card('" + share_card + "').querySelector('.api-panel').open", true));
    ASSERT_TRUE(a.eval("__e2e.focus('[aria-label=Path]')").get<bool>());
    a.type("/api/products");
    EXPECT_EQ(a.eval("__e2e.text('.api-panel .code-block')"),
              "curl -H \"X-Bridge-Key: <app key>\" \"" + public_address + "/api/products\"");
    const std::string wrong_key = "zbk-e2e-wrong-key";
    ASSERT_TRUE(a.eval("__e2e.focus('[aria-label=\"App key\"]')").get<bool>());
    a.type(wrong_key);
    a.eval("__e2e.press(document.querySelector('.api-panel'), 'Call')");
    EXPECT_TRUE(a.until("__e2e.text('.api-panel .check-line')",
                        "The relay refused the key: it is missing, revoked, mistyped or belongs to another server. The room API "
                        "may also be off for this server in Zelk Bridge (the room → Apps & APIs). (HTTP 401)",
                        wait))
        << a.eval("document.querySelector('.api-panel').innerText");
    ASSERT_TRUE(a.eval("__e2e.focus('[aria-label=\"App key\"]')").get<bool>());
    a.type(app_key);
    a.eval("__e2e.press(document.querySelector('.api-panel'), 'Call')");
    EXPECT_TRUE(a.until("/^The API answered: HTTP 200 in \\d+ ms\\.$/.test(__e2e.text('.api-panel .check-line.passed') || '')", true, wait))
        << a.eval("document.querySelector('.api-panel').innerText");
    EXPECT_EQ(a.eval("__e2e.text('.api-panel .pre-block')"), R"({"products":[{"id":7,"name":"Espresso beans"}]})");
    // The relay turned the wrong key away and passed the right one's request on, without the key.
    auto seen = api.seen();
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "/api/products"), 1) << ::testing::PrintToString(seen);
    EXPECT_EQ(std::count_if(seen.begin(), seen.end(), [](const std::string& r) { return r.ends_with("with a key"); }), 0);
    // The key is in its field only: not in the document's markup, the curl line or the page's storage.
    EXPECT_EQ(a.eval("[document.documentElement.outerHTML, JSON.stringify(localStorage), JSON.stringify(sessionStorage),"
                     " JSON.stringify(window.__zbcPreferences ?? {})]"
                     ".some((t) => t.includes(" + Json(app_key).dump() + "))"),
              false);
    a.screenshot(artifacts() / "e2e-pc-a-api-called.png");

    // scripts/screenshot.sh sets this to remake docs/screenshot.png.
    if (const char* png = std::getenv("ZBC_SCREENSHOT"); png != nullptr && *png != '\0')
        readme_screenshot(sim, a, pc_a.home(), db.port(), png);

    // Stop sharing, through its dialog: the card and the share's tunnel go.
    ASSERT_TRUE(tunnels_running(pc_a.pid()));
    a.eval("__e2e.press('" + share_card + "', 'Stop sharing')");
    ASSERT_TRUE(a.until("__e2e.text('[role=dialog] h2')", "Stop sharing Acme Head Office?"));
    a.eval("__e2e.press(document.querySelector('[role=dialog]'), 'Stop sharing')");
    ASSERT_TRUE(a.until("__e2e.card('" + share_card + "') === null && !document.querySelector('[role=dialog]')", true, wait));
    if (std::getenv("ZBC_SCREENSHOT") == nullptr) {
        EXPECT_TRUE(a.until("!!document.getElementById('welcome-heading')", true));
        EXPECT_TRUE(eventually([&] { return !tunnels_running(pc_a.pid()); }, wait)) << "stopping the share stops its tunnel";
        // PC B's tunnel still listens, but a query through it finds no shared PC: its card says so.
        EXPECT_NE(psql(client_port, "select item from orders"), "espresso beans");
        EXPECT_TRUE(b.until("document.querySelector('section[aria-label=\"" + client_card + "\"]').innerText.includes("
                            "'The shared PC does not answer through the Zelk relay')",
                            true, wait))
            << b.eval("document.body.innerText");
        EXPECT_NE(b.eval("__e2e.chip('" + client_card + "')"), "chip ok Connected");
    }

    for (Cdp* page : {&a, &b}) EXPECT_EQ(page->problems(), std::vector<std::string>{});
    for (Program* pc : {&pc_a, &pc_b}) {
        pc->child().kill(SIGTERM);
        EXPECT_EQ(pc->child().wait_exit(), 0) << pc->log();
        EXPECT_EQ(pc->log().find("Content Security Policy"), std::string::npos) << pc->log();
    }
    // With PC A's program gone and its files written, the key is in none of them: data folder, web
    // engine profile, settings, output.
    EXPECT_EQ(files_holding(pc_a.home(), app_key), std::vector<std::string>{});
}

TEST_F(EndToEnd, ACardConnectedCopiedAndRemovedThenARestartKeepsTheChoices) {
    Simulator sim;
    const auto client_port = free_port();
    const std::string client_address = "127.0.0.1:" + std::to_string(client_port);
    TempDir home;
    // A shared PC (headless) serves the room, so what goes through the card's tunnel finds it.
    RawServer db(RawServer::silent());
    sim.admin({"room", "hq", R"(customerName="Acme Ltd")", "hostname=hq.acme.example", "dbKind=postgres",
               "dbPort=" + std::to_string(db.port())});
    Headless pc_a(Headless::Options{.env = {{"BRIDGE_URL", sim.url()}, {"BRIDGE_CONNECT_FRPC", double_path("frpc-relay").string()}}});
    auto shared = pc_a.call("add_share", {{"code", sim.admin({"code", "server", "hq"})}});
    ASSERT_EQ(shared["ok"], true) << shared;
    ASSERT_TRUE(eventually([&] { return pc_a.call("list_connections")["result"][0]["status"]["state"] == "connected"; }, std::chrono::seconds(30)));
    const Json room = Json::parse(sim.admin({"show"}))["rooms"]["hq"];
    seed_client(home.path(), sim.relay_port(), client_port, room["linkUser"].get<std::string>(),
                room["visitorKey"].get<std::string>());
    Program app(display, {.env = {{"BRIDGE_URL", sim.url()}, {"BRIDGE_CONNECT_FRPC", double_path("frpc-relay").string()}},
                          .home = home.path()});
    const fs::path entry = app.home() / "config" / "autostart" / "com.zelk.bridge-connect.desktop";

    {
        Cdp page(app.debug_port());
        ASSERT_TRUE(page.wait_loaded());
        page.watch_problems();
        page.eval(page_helpers);
        // A first run turns start at login on.
        ASSERT_TRUE(page.until("document.querySelector('[role=switch]').checked", true));
        EXPECT_TRUE(wait_for([&] { return kept_preference(app, "autostart-asked") == "1"; }));
        EXPECT_TRUE(fs::exists(entry));
        ASSERT_TRUE(page.until("__e2e.chip('Acme Ltd database')", "chip ok Connected"))
            << page.eval("document.body.innerText") << app.log();
        EXPECT_EQ(page.eval("__e2e.card('Acme Ltd database').querySelector('.big-code').textContent"), client_address);

        // A code through the form reaches the service; a refused add keeps the form, the code and the service's text.
        page.eval("__e2e.press(document.querySelector('.client-section'), 'Add a code')");
        ASSERT_TRUE(page.until("!!document.getElementById('port-field')", true));
        page.eval("__e2e.fill('#code-field', 'TQ-AAAA-BBBB-CCCC') && __e2e.fill('#port-field', '" + std::to_string(free_port()) + "')");
        page.eval("__e2e.press(document.querySelector('form'), 'Connect')");
        ASSERT_TRUE(page.until("!!document.querySelector('form .error-line')", true));
        EXPECT_EQ(page.eval("document.querySelector('form .error-line').textContent"),
                  "This client code is not valid. Ask for a new one in Zelk Bridge.");
        EXPECT_EQ(page.eval("document.getElementById('code-field').value"), "TQ-AAAA-BBBB-CCCC");
        page.screenshot(artifacts() / "e2e-card-and-form.png");
        page.eval("__e2e.press(document.querySelector('form'), 'Cancel')");

        // A real click on Copy puts the address on the system clipboard.
        auto windows = visible_windows(display, "zelk-bridge-connect-window");
        ASSERT_EQ(windows.size(), 1u);
        Json at = page.eval("__e2e.where('Acme Ltd database', 'Copy')");
        display.run("xdotool mousemove --sync --window " + windows.front() + " " + std::to_string(at[0].get<int>()) + " " +
                    std::to_string(at[1].get<int>()) + " click 1");
        EXPECT_TRUE(page.until("__e2e.card('Acme Ltd database').querySelector('.server-box button').textContent", "Copied"));
        EXPECT_EQ(display.run("xclip -o -selection clipboard"), client_address);
        display.screenshot(artifacts() / "e2e-screen-copied.png");

        // Removed through its dialog: the card and its tunnel go.
        ASSERT_TRUE(tunnels_running(app.pid()));
        page.eval("__e2e.press('Acme Ltd database', 'Remove')");
        ASSERT_TRUE(page.until("!!document.querySelector('[role=dialog]')", true));
        page.eval("__e2e.press(document.querySelector('[role=dialog]'), 'Remove')");
        ASSERT_TRUE(page.until("!!document.getElementById('welcome-heading')", true));
        EXPECT_TRUE(wait_for([&] { return !tunnels_running(app.pid()); })) << "removing stops its tunnel";

        // The user's choices: a dark theme, and start at login off.
        page.eval("__e2e.press(document.querySelector('.theme-switch'), 'Dark')");
        EXPECT_EQ(page.eval("document.documentElement.getAttribute('data-theme')"), "dark");
        page.eval("document.querySelector('[role=switch]').click(), true");
        ASSERT_TRUE(page.until("document.querySelector('[role=switch]').checked", false));
        // The switch moves at once; the entry goes once the core has answered.
        EXPECT_TRUE(wait_for([&] { return !fs::exists(entry); }));
        EXPECT_EQ(page.problems(), std::vector<std::string>{});
    }

    // The window process keeps the choice in its file as it is made.
    EXPECT_TRUE(wait_for([&] { return kept_preference(app, "zelk-bridge-theme") == "dark"; }));
    app.child().kill(SIGTERM);
    ASSERT_EQ(app.child().wait_exit(), 0) << app.log();
    auto again = app.launch({}, "second.log");
    Cdp page(app.debug_port());
    ASSERT_TRUE(page.wait_loaded());
    page.watch_problems();
    ASSERT_TRUE(page.until("!!document.getElementById('welcome-heading')", true));
    EXPECT_EQ(page.eval("document.documentElement.getAttribute('data-theme')"), "dark");
    EXPECT_EQ(page.eval("document.querySelector('.theme-switch [aria-pressed=true]').textContent.trim()"), "Dark");
    // The page asked the core at its start, before these calls on the same ordered channel; an enable
    // sent on that answer would come before the second one.
    page.open_channel();
    EXPECT_EQ(page.call("autostart_is_enabled")["payload"], "false");
    EXPECT_EQ(page.call("autostart_is_enabled")["payload"], "false");
    EXPECT_EQ(page.eval("document.querySelector('[role=switch]').checked"), false);
    EXPECT_FALSE(fs::exists(entry)) << "the first-run rule turns start at login on only once";
    page.screenshot(artifacts() / "e2e-after-restart.png");
    EXPECT_EQ(page.problems(), std::vector<std::string>{});
    const std::string output = app.log() + read_file(app.home() / "second.log");
    EXPECT_EQ(output.find("Content Security Policy"), std::string::npos) << output;
    EXPECT_EQ(output.find("Uncaught"), std::string::npos) << output;
}

}  // namespace
}  // namespace zbc::test
