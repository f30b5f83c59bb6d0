// A local stand-in for the Zelk Bridge service and its relay, for development and tests only.
// It serves the three service endpoints on 127.0.0.1 over HTTP or HTTPS, keeps its state in one JSON
// file, and relays TCP between a shared PC and its visitors (see README.md for the relay's protocol).
// The product never reaches it unless BRIDGE_URL points at it.
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <asio.hpp>
#include <asio/ssl.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <thread>

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using asio::ip::tcp;

namespace {

// Has 32 characters and leaves out I, O, 0 and 1, so a code typed by hand holds none of these
// look-alikes.
constexpr const char* code_alphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";

// The connection threads share one generator, which is seeded on first use. Drawing a number
// changes its state, so the lock covers the whole loop. The alphabet must not be empty, since its
// length is the divisor.
std::string random_text(std::size_t n, const char* alphabet) {
    static std::mutex m;
    static std::mt19937_64 rng{std::random_device{}()};
    std::lock_guard lock(m);
    std::string s;
    std::size_t len = std::strlen(alphabet);
    for (std::size_t i = 0; i < n; ++i) s += alphabet[rng() % len];
    return s;
}

// Twelve random characters in three groups of four, in the shape TQ-ABCD-EFGH-JKLM.
std::string new_code() {
    std::string s = random_text(12, code_alphabet);
    return "TQ-" + s.substr(0, 4) + "-" + s.substr(4, 4) + "-" + s.substr(8, 4);
}

// The state file, locked for each read-change-write so the admin commands and the server never mix.
class StateFile {
public:
    // Keeps the path and opens nothing, so the file need not exist yet.
    explicit StateFile(fs::path p) : path_(std::move(p)) {}

    // Gives f the whole state to edit in place, saves it and returns what f returned, even when
    // that is an error reply. When f throws, save is not reached and the file keeps its old
    // content. f must not call change or read for the same file: a second open counts as another
    // holder of the lock and would wait for the first one.
    template <class F>
    auto change(F f) {
        // The lock sits on a file of its own because save puts a new file in the place of the
        // state file: a lock on the old one would mean nothing to a process that opens the new
        // one.
        int fd = ::open((path_.string() + ".lock").c_str(), O_CREAT | O_RDWR, 0600);
        ::flock(fd, LOCK_EX);
        Json state = load();
        auto result = f(state);
        save(state);
        ::flock(fd, LOCK_UN);
        ::close(fd);
        return result;
    }
    // Shares the lock with other readers but waits for a writer to finish. The result is a copy,
    // so changes made to it are not saved.
    Json read() {
        int fd = ::open((path_.string() + ".lock").c_str(), O_CREAT | O_RDWR, 0600);
        ::flock(fd, LOCK_SH);
        Json state = load();
        ::flock(fd, LOCK_UN);
        ::close(fd);
        return state;
    }

private:
    // A missing file counts as an empty state, so the first command needs no setup. A file that is
    // not JSON throws instead, as starting empty would let the next save overwrite it. The caller
    // holds the lock.
    Json load() {
        std::ifstream in(path_);
        if (!in) return Json{{"rooms", Json::object()}, {"codes", Json::object()}, {"faults", Json::object()}};
        Json j = Json::parse(in, nullptr, false);
        if (j.is_discarded()) throw std::runtime_error("the state file " + path_.string() + " is not JSON");
        return j;
    }
    // Writes beside the state file and then renames over it, so a process killed while writing
    // leaves the previous state in place.
    void save(const Json& state) {
        fs::path tmp = path_.string() + ".tmp";
        {
            // The inner block closes the stream, and so flushes it, before the rename.
            std::ofstream out(tmp, std::ios::trunc);
            out << state.dump(2);
        }
        fs::rename(tmp, path_);
    }
    fs::path path_;
};

// read_request stores header names in lower case, so look them up that way. The path keeps its
// query, if there is one.
struct Request {
    std::string method, path;
    std::map<std::string, std::string> headers;
    std::string body;
};

struct Reply {
    int status = 200;
    std::string body;
    std::string type = "application/json";
};

// dump escapes quotes and line ends, so an exception's message can be passed as text.
Reply error_reply(int status, const std::string& text) { return {status, Json{{"error", text}}.dump()}; }

std::string db_server_text(const Json& room, unsigned port) {
    // SQL Server tools write host,port; the others host:port.
    if (room.value("dbKind", "sqlserver") == "sqlserver") return "127.0.0.1," + std::to_string(port);
    return "127.0.0.1:" + std::to_string(port);
}

// A TOML basic string: what frp reads back is exactly `s`.
std::string toml_string(const std::string& s) {
    std::string out = "\"";
    // Read as unsigned so that bytes from 0x80 up, the parts of a UTF-8 character, are copied as
    // they are. As signed values they would be negative and fall under the test for control
    // characters.
    for (unsigned char ch : s) {
        if (ch == '"' || ch == '\\') {
            out += '\\';
            out += static_cast<char>(ch);
        } else if (ch < 0x20 || ch == 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04X", ch);
            out += buf;
        } else {
            out += static_cast<char>(ch);
        }
    }
    return out + "\"";
}

// Configurations that real frp 0.70 takes in its strict mode: only its own keys, the database proxy open
// to the visitors of other users, the http proxy with its subdomain.
std::string share_config(const Json& room, const Json& state) {
    // The room must already have linkUser, which activation sets, and visitorKey, which the room
    // command sets: a const JSON object does not create a missing key. The same visitorKey goes
    // into visitor_config, where it has to match.
    std::ostringstream c;
    const std::string user = room["linkUser"].get<std::string>();
    c << "# Zelk Bridge simulator: share\n"
      << "serverAddr = \"127.0.0.1\"\n"
      << "serverPort = " << state.value("relayPort", 0) << "\n"
      << "user = " << toml_string(user) << "\n\n"
      << "[[proxies]]\n"
      << "name = \"db\"\n"
      << "type = \"stcp\"\n"
      << "localIP = \"127.0.0.1\"\n"
      << "localPort = " << room.value("dbPort", 0) << "\n"
      << "secretKey = " << toml_string(room["visitorKey"].get<std::string>()) << "\n"
      << "allowUsers = [\"*\"]\n";
    // The second proxy needs both the permission and a port; an appPort that is missing or 0
    // leaves it out.
    if (room.value("appAccess", false) && room.value("appPort", 0) != 0)
        c << "\n[[proxies]]\n"
          << "name = \"api\"\n"
          << "type = \"http\"\n"
          << "localIP = \"127.0.0.1\"\n"
          << "localPort = " << room.value("appPort", 0) << "\n"
          << "subdomain = " << toml_string(user) << "\n";
    // Puts the version into the text, so a new version gives a different configuration even when
    // no other setting has changed.
    c << "# version " << room.value("version", "1") << "\n";
    return c.str();
}

// Where apps reach a room's API: the room's own appUrl, or else the simulator's app front for its link.
std::string app_url(const Json& room, const Json& state) {
    std::string url = room.value("appUrl", "");
    if (!url.empty() || !room.value("appAccess", false) || !state.contains("appsPort")) return url;
    return "http://127.0.0.1:" + std::to_string(state["appsPort"].get<unsigned>()) + "/" + room.value("linkUser", "");
}

// serverUser and serverName together name the share's proxy: the room's linkUser and the "db" of
// share_config. visitor is this client's own user name, and bind_port is the local port that its
// database tools connect to.
std::string visitor_config(const Json& room, const Json& state, unsigned bind_port, const std::string& visitor) {
    std::ostringstream c;
    c << "# Zelk Bridge simulator: visitor\n"
      << "serverAddr = \"127.0.0.1\"\n"
      << "serverPort = " << state.value("relayPort", 0) << "\n"
      << "user = " << toml_string(visitor) << "\n\n"
      << "[[visitors]]\n"
      << "name = \"db-visitor\"\n"
      << "type = \"stcp\"\n"
      << "serverUser = " << toml_string(room["linkUser"].get<std::string>()) << "\n"
      << "serverName = \"db\"\n"
      << "secretKey = " << toml_string(room["visitorKey"].get<std::string>()) << "\n"
      << "bindAddr = \"127.0.0.1\"\n"
      << "bindPort = " << bind_port << "\n";
    return c.str();
}

// The defaults make the answer complete for a room of which little more than the name is set:
// database access is on, app access is off, and three remote PCs are allowed.
Json link_config(const Json& room, const Json& state) {
    Json services = room.value("services", Json::array());
    return Json{{"config", share_config(room, state)},
                {"version", room.value("version", "1")},
                {"customerName", room.value("customerName", "")},
                {"hostname", room.value("hostname", "")},
                {"appAccess", room.value("appAccess", false)},
                {"appPort", room.value("appPort", 0)},
                {"appHttps", room.value("appHttps", false)},
                {"appRoute", room.value("appRoute", "")},
                {"appUrl", app_url(room, state)},
                {"dbAccess", room.value("dbAccess", true)},
                {"dbPort", room.value("dbPort", 0)},
                {"dbKind", room.value("dbKind", "sqlserver")},
                {"remotePCs", room.value("remotePCs", 3)},
                {"services", services}};
}

// Checks the method first, then that the body is a JSON object, then the path. A body that does
// not parse gives a discarded value, which is no object either, so it gets the same 400.
Reply handle(StateFile& file, const Request& req) {
    if (req.method != "POST") return error_reply(405, "Only POST is served here.");
    Json body = Json::parse(req.body, nullptr, false);
    if (!body.is_object()) return error_reply(400, "The request is not a JSON object.");
    if (req.path == "/api/activate") {
        // Testing the code and marking it as used happen in one locked change, so of two requests
        // with the same code one gets the 409. The return type is spelled out because a braced
        // list gives the compiler none to deduce.
        return file.change([&](Json& state) -> Reply {
            std::string code = body.value("code", "");
            auto& c = state["codes"];
            // contains comes first because indexing a missing key would add it to the state. A
            // client code is refused here like an unknown one.
            if (!c.contains(code) || c[code]["kind"] != "server")
                return error_reply(404, "This server code is not valid. Create a new one in Zelk Bridge.");
            if (c[code].value("used", false)) return error_reply(409, "This server code was used already.");
            c[code]["used"] = true;
            Json& room = state["rooms"][c[code]["room"].get<std::string>()];
            // A new activation replaces the user and the secret, so the PC that served the room
            // before no longer matches and is answered with 401 when it asks for its
            // configuration.
            room["linkUser"] = "zb-" + random_text(10, "abcdefghijkmnpqrstuvwxyz23456789");
            room["linkSecret"] = random_text(32, "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnpqrstuvwxyz23456789");
            // Also brings back a link that was disabled or unlinked before.
            room["link"] = "ok";
            room["server"] = body.value("machine", "");
            return {200, Json{{"customerName", room.value("customerName", "")},
                              {"hostname", room.value("hostname", "")},
                              {"frp", {{"user", room["linkUser"]}, {"secret", room["linkSecret"]}}}}
                             .dump()};
        });
    }
    if (req.path == "/api/remote/activate") {
        return file.change([&](Json& state) -> Reply {
            std::string code = body.value("code", "");
            auto& c = state["codes"];
            if (!c.contains(code) || c[code]["kind"] != "client")
                return error_reply(404, "This client code is not valid. Ask for a new one in Zelk Bridge.");
            if (c[code].value("used", false)) return error_reply(409, "This client code was used already.");
            Json& room = state["rooms"][c[code]["room"].get<std::string>()];
            // This check and the next come before the code is marked as used, so a client that is
            // refused here can try again with the same code.
            if (!room.contains("linkUser")) return error_reply(409, "This room has no shared PC yet.");
            if (!body.contains("bindPort") || !body["bindPort"].is_number_unsigned())
                return error_reply(400, "bindPort is missing.");
            c[code]["used"] = true;
            unsigned port = body["bindPort"];
            // The name is made for this answer and not stored in the state, so the simulator keeps
            // no list of its visitors.
            std::string visitor = "zv-" + random_text(10, "abcdefghijkmnpqrstuvwxyz23456789");
            return {200, Json{{"customerName", room.value("customerName", "")},
                              {"pcName", body.value("machine", "")},
                              {"visitor", {{"bindPort", port}, {"config", visitor_config(room, state, port, visitor)}}},
                              {"server", db_server_text(room, port)},
                              {"dbKind", room.value("dbKind", "sqlserver")}}
                             .dump()};
        });
    }
    if (req.path == "/api/link/config") {
        Json state = file.read();
        for (auto& [name, room] : state["rooms"].items()) {
            // The two defaults differ, so a room without a link user is not matched by a request
            // that leaves out its user.
            if (room.value("linkUser", "") != body.value("user", "x")) continue;
            // The secret is checked before the link's state, so a PC with an old secret gets 401
            // even when the link is disabled. A wrong secret, an unlinked room and an unknown user
            // share one text and status.
            if (room.value("linkSecret", "") != body.value("secret", ""))
                return error_reply(401, "This PC is not the server of this link any more.");
            if (room.value("link", "ok") == "unlinked")
                return error_reply(401, "This PC is not the server of this link any more.");
            if (room.value("link", "ok") == "disabled") return error_reply(403, "This link is disabled in Zelk Bridge.");
            return {200, link_config(room, state).dump()};
        }
        return error_reply(401, "This PC is not the server of this link any more.");
    }
    return error_reply(404, "Not found.");
}

// Reads one HTTP/1.1 request from a stream; false when the peer sent none.
template <class Stream>
bool read_request(Stream& s, Request& req) {
    // read_until may take in more than the headers; what follows the blank line stays in this
    // buffer and becomes the start of the body.
    asio::streambuf buf;
    asio::error_code ec;
    asio::read_until(s, buf, "\r\n\r\n", ec);
    if (ec) return false;
    std::istream in(&buf);
    std::string line;
    std::getline(in, line);
    std::istringstream first(line);
    first >> req.method >> req.path;
    // getline removes the line feed but not the CR, so the blank line that ends the headers reads
    // as "\r". Lines without a colon are skipped, and a repeated header keeps its last value.
    while (std::getline(in, line) && line != "\r") {
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string k = line.substr(0, colon), v = line.substr(colon + 1);
        for (auto& ch : k) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        v.erase(0, v.find_first_not_of(' '));
        if (!v.empty() && v.back() == '\r') v.pop_back();
        req.headers[k] = v;
    }
    // Without a Content-Length the body is whatever has arrived with the headers.
    std::size_t length = req.headers.count("content-length") ? std::stoul(req.headers["content-length"]) : 0;
    std::string rest((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    req.body = rest;
    // With a length of 100 and 40 bytes already in the buffer, 60 more are read. A peer that
    // closes before sending them makes the request count as not received.
    if (req.body.size() < length) {
        std::string more(length - req.body.size(), '\0');
        asio::read(s, asio::buffer(more), ec);
        if (ec) return false;
        req.body += more;
    }
    return true;
}

// Handles one request and one answer, after which the caller closes the connection. The faults are
// read from the state file for each request, so a fault set while the server runs takes effect at
// the next one. A delay comes first and combines with the others; of those, reset wins over
// status, and status over garbage.
template <class Stream>
void serve_one(Stream& s, StateFile& file) {
    Request req;
    if (!read_request(s, req)) return;
    Json fault = file.read()["faults"].value(req.path, Json::object());
    if (fault.contains("delay")) std::this_thread::sleep_for(std::chrono::milliseconds(fault["delay"].get<int>()));
    if (fault.value("reset", false)) return;  // the connection closes with no answer
    Reply r;
    // Status values below 400 are ignored and the request is handled as usual.
    if (fault.value("status", 0) >= 400) {
        r = {fault["status"].get<int>(), "<html><body>Server error</body></html>", "text/html"};
    } else if (fault.value("garbage", false)) {
        r = {200, "\x01\x02 not json {", "application/json"};
    } else {
        // An exception that leaves a thread ends the whole process, so a failing handler is turned
        // into a 500 answer.
        try {
            r = handle(file, req);
        } catch (const std::exception& e) {
            r = error_reply(500, e.what());
        }
    }
    // X fills the place of the reason phrase; clients go by the number. Content-Length counts
    // bytes, which is what size gives.
    std::ostringstream out;
    out << "HTTP/1.1 " << r.status << " X\r\nContent-Type: " << r.type << "\r\nContent-Length: " << r.body.size()
        << "\r\nConnection: close\r\n\r\n"
        << r.body;
    asio::error_code ec;
    asio::write(s, asio::buffer(out.str()), ec);
}

// The relay: a shared PC announces its proxies and opens a data connection per visitor.
// A thread for each connection: the simulator only ever serves a handful of peers.
template <class Session>
void serve_each(tcp::acceptor& acceptor, Session session) {
    while (true) {
        // Shared because the detached thread goes on using the socket after this round of the loop
        // has dropped it.
        auto sock = std::make_shared<tcp::socket>(acceptor.get_executor());
        asio::error_code ec;
        acceptor.accept(*sock, ec);
        // A failed accept loses that one connection and the loop goes on.
        if (ec) continue;
        std::thread([session, sock] { session(sock); }).detach();
    }
}

// Pairs two incoming connections. A shared PC sends SERVE and keeps that connection open as its
// control line. A visitor's VISIT, or open_to for the app front, puts the peer into waiting_ under
// a new number and sends CONNECT with that number on the control line. The shared PC then opens
// another connection that begins with DATA and the number, which takes the peer out of waiting_
// and joins the two. m_ guards servers_, waiting_ and next_.
class Relay {
public:
    Relay(asio::io_context& ctx, StateFile& file, unsigned short port)
        : acceptor_(ctx, tcp::endpoint(asio::ip::address_v4::loopback(), port)), file_(file) {}
    // Gives the real port, also when 0 was asked for and the system chose one.
    unsigned short port() const { return acceptor_.local_endpoint().port(); }

    // Asks the shared PC serving `name` (user.proxy) for a data connection and pipes it to `peer`,
    // sending `request` on first; false when no shared PC serves it.
    bool open_to(const std::string& name, std::shared_ptr<tcp::socket> peer, std::string request) {
        std::shared_ptr<tcp::socket> control;
        int n = 0;
        {
            std::lock_guard lock(m_);
            auto it = servers_.find(name);
            if (it == servers_.end()) return false;
            // The shared pointer is copied out under the lock, so the socket stays alive for the
            // write below even if the shared PC is taken off the list meanwhile. The write itself
            // does not hold up other sessions.
            control = it->second.control;
            n = ++next_;
            // Must be stored before CONNECT is sent: the DATA connection can arrive at once and
            // looks the number up.
            waiting_[n] = Waiting{std::move(peer), true, std::move(request)};
        }
        say(*control, "CONNECT " + std::to_string(n));
        return true;
    }

    void run() {
        serve_each(acceptor_, [this](std::shared_ptr<tcp::socket> sock) { session(std::move(sock)); });
    }

private:
    // Gives an empty string when the peer closes or fails. Bytes that came after the line stay in
    // buf, and the DATA branch still needs them.
    static std::string read_line(tcp::socket& s, asio::streambuf& buf) {
        asio::error_code ec;
        asio::read_until(s, buf, '\n', ec);
        if (ec) return {};
        std::istream in(&buf);
        std::string line;
        std::getline(in, line);
        return line;
    }
    static void say(tcp::socket& s, const std::string& line) {
        // A failed write is dropped here; the SERVE loop notices through hung_up that a shared PC
        // has gone.
        asio::error_code ec;
        asio::write(s, asio::buffer(line + "\n"), ec);
    }
    // Waits up to `ms` for the peer, which sends nothing more after its first line; gives whether it hung up.
    static bool hung_up(tcp::socket& s, int ms) {
        // Silence until the time runs out means that the peer is still there. A readable socket
        // either has data or has reached its end, and recv tells which: 0 is the end and a
        // negative result an error, and both count as hung up. MSG_PEEK leaves a byte that did
        // arrive in place.
        pollfd p{s.native_handle(), POLLIN, 0};
        if (::poll(&p, 1, ms) <= 0) return false;
        char c;
        return ::recv(s.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
    }
    // The link's state for a share's user: "ok", "disabled", "unlinked" or "" (unknown).
    std::string link_of(const std::string& user) {
        // Reads the file on each call, so a link command given in another process is seen by
        // sessions that are already running. A room without a link entry counts as "ok".
        Json state = file_.read();
        for (auto& [name, room] : state["rooms"].items())
            if (room.value("linkUser", "") == user) return room.value("link", "ok");
        return "";
    }
    // Copies both ways until both directions have ended. pending holds bytes that were already
    // read from a, so they must go to b before anything else from a does.
    static void pipe(std::shared_ptr<tcp::socket> a, std::shared_ptr<tcp::socket> b, std::string pending) {
        asio::error_code ec;
        if (!pending.empty()) asio::write(*b, asio::buffer(pending), ec);
        auto one_way = [](std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to) {
            char data[16384];
            asio::error_code e;
            while (true) {
                std::size_t n = from->read_some(asio::buffer(data), e);
                if (e) break;
                asio::write(*to, asio::buffer(data, n), e);
                if (e) break;
            }
            // Closes the sending side alone: the other end sees that no more comes, while its own
            // answer can still travel back.
            to->shutdown(tcp::socket::shutdown_send, e);
        };
        // One direction gets a new thread and the other runs on this one. The join keeps the
        // function from returning while either is still copying.
        std::thread t(one_way, a, b);
        one_way(b, a);
        t.join();
    }

    // The first word of the first line decides what the connection is for. With an unknown word
    // the function simply returns, and the socket closes when its last owner lets go of it.
    void session(std::shared_ptr<tcp::socket> sock) {
        asio::streambuf buf;
        std::istringstream words(read_line(*sock, buf));
        std::string verb;
        words >> verb;
        if (verb == "SERVE") {  // SERVE <user> <proxy> <key>
            std::string user, proxy, key;
            words >> user >> proxy >> key;
            std::string link = link_of(user);
            if (link == "disabled") return say(*sock, "REFUSED disabled");
            if (link != "ok") return say(*sock, "REFUSED unknown");
            {
                std::lock_guard lock(m_);
                // Entered as user.proxy, for example "room-user.db", the form in which VISIT and
                // open_to ask for it. This comes before the OK, so a visitor that starts once the
                // share has been told OK finds the entry.
                servers_[user + "." + proxy] = Server{sock, key};
            }
            say(*sock, "OK");
            // Held open; a revoked link is cut within a second, and a shared PC that hangs up is gone at
            // once, as a real relay drops its proxies, so no visitor waits on it.
            bool gone = false;
            while (!gone && link_of(user) == "ok") gone = hung_up(*sock, 500);
            if (!gone) say(*sock, "CUT disabled");
            std::lock_guard lock(m_);
            servers_.erase(user + "." + proxy);
        } else if (verb == "VISIT") {  // VISIT <server name> <key>
            std::string name, key;
            words >> name >> key;
            std::shared_ptr<tcp::socket> control;
            int n = 0;
            {
                std::lock_guard lock(m_);
                auto it = servers_.find(name);
                // An unknown name and a wrong key get the same answer, so the visitor does not
                // learn which of the two it was.
                if (it == servers_.end() || it->second.key != key) {
                    say(*sock, "REFUSED unknown");
                    return;
                }
                control = it->second.control;
                n = ++next_;
                // The thread of this visitor ends after the CONNECT, but its socket stays open
                // because waiting_ now holds it.
                waiting_[n] = Waiting{sock, false, {}};
            }
            say(*control, "CONNECT " + std::to_string(n));
        } else if (verb == "DATA") {  // DATA <n>
            int n = 0;
            words >> n;
            Waiting visitor;
            {
                std::lock_guard lock(m_);
                auto it = waiting_.find(n);
                if (it == waiting_.end()) return;
                // Taken and removed under one lock, so a number joins one data connection and a
                // second DATA with the same number finds nothing.
                visitor = it->second;
                waiting_.erase(it);
            }
            // A visitor waits for this OK before it sends data. The app front's peer is an HTTP
            // client, and an extra line would spoil the answer it reads.
            if (!visitor.raw) say(*visitor.peer, "OK");
            asio::error_code ec;
            if (!visitor.to_share.empty()) asio::write(*sock, asio::buffer(visitor.to_share), ec);
            // What the shared PC sent right behind its DATA line is already in the buffer and no
            // longer in the socket, so it is handed to pipe to be sent to the visitor first.
            std::string pending(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
            pipe(sock, visitor.peer, pending);
        } else if (verb == "LOGIN") {  // a visitor's first check: LOGIN <user>
            say(*sock, "OK");
        }
    }

    // control is the connection that sent SERVE, and CONNECT lines go out on it. key is what a
    // VISIT has to present.
    struct Server {
        std::shared_ptr<tcp::socket> control;
        std::string key;
    };
    // A connection waiting for the shared PC's data connection: a visitor (told "OK" first), or the app
    // front's (raw bytes, after the request it passes on).
    struct Waiting {
        std::shared_ptr<tcp::socket> peer;
        bool raw = false;
        std::string to_share;
    };
    tcp::acceptor acceptor_;
    StateFile& file_;
    std::mutex m_;
    std::map<std::string, Server> servers_;
    std::map<int, Waiting> waiting_;
    // Raised under m_ before it is used, so the first number is 1.
    int next_ = 0;
};

// The relay's front for room APIs: an app calls http://127.0.0.1:PORT/<link user>/<path> with an app key
// of the room (its "appKeys") in X-Bridge-Key, and the request goes on through the shared PC's "api"
// proxy to its local API. Refusals read as the relay's own.
class AppFront {
public:
    AppFront(asio::io_context& ctx, StateFile& file, Relay& relay, unsigned short port)
        : acceptor_(ctx, tcp::endpoint(asio::ip::address_v4::loopback(), port)), file_(file), relay_(relay) {}
    unsigned short port() const { return acceptor_.local_endpoint().port(); }

    void run() {
        serve_each(acceptor_, [this](std::shared_ptr<tcp::socket> sock) { session(std::move(sock)); });
    }

private:
    static constexpr const char* not_found =
        "<!DOCTYPE html><html><body><h1>The page you requested was not found.</h1>"
        "<p>Faithfully yours, frp.</p></body></html>";

    // Shuts down both directions after writing, so the peer sees the end of the exchange at once.
    static void answer(tcp::socket& s, int status, const std::string& body, const std::string& type) {
        std::ostringstream out;
        out << "HTTP/1.1 " << status << " X\r\nContent-Type: " << type << "\r\nContent-Length: " << body.size()
            << "\r\nConnection: close\r\n\r\n"
            << body;
        asio::error_code ec;
        asio::write(s, asio::buffer(out.str()), ec);
        s.shutdown(tcp::socket::shutdown_both, ec);
    }

    void session(std::shared_ptr<tcp::socket> sock) {
        Request req;
        if (!read_request(*sock, req)) return;
        // Splits "/zb-abc/api/items" into the user "zb-abc" and the path "/api/items". With no
        // second slash the path becomes "/".
        auto slash = req.path.find('/', 1);
        std::string user = req.path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
        std::string path = slash == std::string::npos ? "/" : req.path.substr(slash);
        Json state = file_.read();
        Json room;
        for (auto& [name, r] : state["rooms"].items())
            if (!user.empty() && r.value("linkUser", "") == user) room = r;
        // An unknown user and a room without app access get the same page, and the key is looked
        // at only after that.
        if (!room.is_object() || !room.value("appAccess", false)) return answer(*sock, 404, not_found, "text/html");
        std::string key = req.headers.count("x-bridge-key") ? req.headers["x-bridge-key"] : "";
        Json keys = room.value("appKeys", Json::array());
        // Compared as JSON strings: a key listed as the number 123 does not match a header that
        // says 123, so the list has to hold "123".
        if (key.empty() || std::find(keys.begin(), keys.end(), Json(key)) == keys.end())
            return answer(*sock, 401, R"({"error":"missing or invalid X-Bridge-Key"})", "application/json");
        // With the route "host" the API may use any path. Otherwise "/api" and what lies below
        // "/api/" go through, while "/apix" does not.
        bool host = room.value("appRoute", "") == "host";
        if (!host && path != "/api" && path.rfind("/api/", 0) != 0) return answer(*sock, 404, not_found, "text/html");
        // The key stays here: the local API never sees it.
        std::string request = req.method + " " + path + " HTTP/1.1\r\n";
        // The client's own Connection header is replaced by close. The relay copies bytes without
        // knowing where an answer ends, so the end of the connection has to mark it.
        for (const auto& [k, v] : req.headers)
            if (k != "x-bridge-key" && k != "connection") request += k + ": " + v + "\r\n";
        request += "Connection: close\r\n\r\n" + req.body;
        // "api" is the proxy name that share_config writes. On true the relay holds the socket and
        // this thread must not write to it any more; on false nothing has been sent and the 502
        // can still go out.
        if (!relay_.open_to(user + ".api", sock, request)) answer(*sock, 502, "Bad Gateway", "text/plain");
    }

    tcp::acceptor acceptor_;
    StateFile& file_;
    Relay& relay_;
};

int serve(StateFile& file, unsigned short port, unsigned short relay_port, unsigned short apps_port, const fs::path* cert_dir) {
    asio::io_context ctx;
    Relay relay(ctx, file, relay_port);
    AppFront apps(ctx, file, relay, apps_port);
    // The constructors above have already bound their ports, so the real numbers are known here
    // even when 0 was asked for. They are stored before the service accepts a request, because the
    // configurations it hands out contain the relay's port.
    file.change([&](Json& s) {
        s["relayPort"] = relay.port();
        s["appsPort"] = apps.port();
        return 0;
    });
    // These threads use the local objects by reference, which works because the accept loop below
    // keeps this function from returning.
    std::thread([&] { relay.run(); }).detach();
    std::thread([&] { apps.run(); }).detach();
    tcp::acceptor acceptor(ctx, tcp::endpoint(asio::ip::address_v4::loopback(), port));
    std::unique_ptr<asio::ssl::context> tls;
    // Expects the file names that make_certificate writes. Without a directory tls stays empty and
    // the service speaks plain HTTP.
    if (cert_dir != nullptr) {
        tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
        tls->use_certificate_chain_file((*cert_dir / "server.crt").string());
        tls->use_private_key_file((*cert_dir / "server.key").string(), asio::ssl::context::pem);
    }
    // endl flushes, so a script that reads this line through a pipe learns the chosen port at
    // once.
    std::cout << (tls ? "https" : "http") << "://127.0.0.1:" << acceptor.local_endpoint().port() << " relay "
              << relay.port() << std::endl;
    while (true) {
        auto sock = std::make_shared<tcp::socket>(ctx);
        acceptor.accept(*sock);
        // sock is captured by value and keeps the socket alive for the TLS stream, which only
        // refers to it.
        std::thread([sock, &file, &tls] {
            if (tls) {
                asio::ssl::stream<tcp::socket&> s(*sock, *tls);
                asio::error_code ec;
                s.handshake(asio::ssl::stream_base::server, ec);
                // A failed handshake, for instance from a client that does not accept the CA, gets
                // no answer, and the server goes on with the next connection.
                if (!ec) serve_one(s, file);
                s.shutdown(ec);
            } else {
                serve_one(*sock, file);
            }
            asio::error_code ec;
            sock->shutdown(tcp::socket::shutdown_both, ec);
        }).detach();
    }
}

// A CA and a server certificate for 127.0.0.1 and localhost, made with the openssl tool.
int make_certificate(const fs::path& dir) {
    // Makes a self-signed CA first, then the server's key and request, and signs the request with
    // the CA. The address and the name go into subjectAltName, where TLS clients look for them.
    // The steps are joined with &&, so the first failure ends the chain and gives a non-zero
    // status.
    fs::create_directories(dir);
    std::string d = dir.string();
    std::string cmd =
        "cd '" + d + "' && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.crt -days 30 "
        "-subj '/CN=Zelk Bridge simulator CA' >/dev/null 2>&1 && "
        "openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj '/CN=127.0.0.1' >/dev/null 2>&1 && "
        "printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\n' > san.ext && "
        "openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out server.crt -days 30 "
        "-extfile san.ext >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) {
        std::cerr << "bridge-sim: openssl could not make the certificate" << std::endl;
        return 1;
    }
    // Prints the CA's path and not the server certificate's, as this is the file a client has to
    // be told to accept.
    std::cout << (dir / "ca.crt").string() << std::endl;
    return 0;
}

int usage() {
    std::cerr << R"(zelk-bridge-sim: a local stand-in for the Zelk Bridge service and relay (development only)

  zelk-bridge-sim STATE serve [--port N] [--relay-port N] [--apps-port N] [--https CERTDIR]
  zelk-bridge-sim STATE cert CERTDIR                      make a CA and certificate (prints the CA path)
  zelk-bridge-sim STATE room NAME [key=value ...]         create or change a room
        keys: customerName hostname dbPort dbKind dbAccess appAccess appPort appHttps appRoute appUrl appKeys
              remotePCs services
  zelk-bridge-sim STATE code server|client ROOM           issue a one-time code (printed)
  zelk-bridge-sim STATE version ROOM [VERSION]            change the link's configuration version
  zelk-bridge-sim STATE link ROOM ok|disabled|unlinked    disabled answers 403, unlinked 401
  zelk-bridge-sim STATE fault PATH delay=MS|status=500|garbage|reset|off
  zelk-bridge-sim STATE show
)";
    // Returned so that main can end with it; status 1 stands for a command that was understood but
    // failed.
    return 2;
}

// Reads 3306 as a number, true as a boolean and ["a"] as a list. A text that is not JSON, such as
// mysql, becomes a string and needs no quotes.
Json parse_value(const std::string& v) {
    Json j = Json::parse(v, nullptr, false);
    return j.is_discarded() ? Json(v) : j;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> a(argv + 1, argv + argc);
    if (a.size() < 2) return usage();
    StateFile file(a[0]);
    const std::string& verb = a[1];
    try {
        if (verb == "serve") {
            unsigned short port = 0, relay_port = 0, apps_port = 0;
            std::optional<fs::path> certs;
            // Options come in pairs of a name and a value. An option that is not given leaves its
            // port at 0, which lets the system choose a free one.
            for (std::size_t i = 2; i + 1 < a.size(); i += 2) {
                if (a[i] == "--port") port = static_cast<unsigned short>(std::stoul(a[i + 1]));
                else if (a[i] == "--relay-port") relay_port = static_cast<unsigned short>(std::stoul(a[i + 1]));
                else if (a[i] == "--apps-port") apps_port = static_cast<unsigned short>(std::stoul(a[i + 1]));
                else if (a[i] == "--https") certs = a[i + 1];
                else return usage();
            }
            return serve(file, port, relay_port, apps_port, certs ? &*certs : nullptr);
        }
        if (verb == "cert" && a.size() == 3) return make_certificate(a[2]);
        if (verb == "room" && a.size() >= 3) {
            file.change([&](Json& s) {
                Json& room = s["rooms"][a[2]];
                // Set when missing and otherwise kept: running the command again to change one
                // setting must not replace the key that configurations already handed out contain.
                if (!room.contains("visitorKey")) room["visitorKey"] = random_text(16, code_alphabet);
                if (!room.contains("customerName")) room["customerName"] = a[2];
                if (!room.contains("version")) room["version"] = "1";
                for (std::size_t i = 3; i < a.size(); ++i) {
                    auto eq = a[i].find('=');
                    // Throwing leaves change before the save, so one bad argument discards the
                    // settings before it as well.
                    if (eq == std::string::npos) throw std::runtime_error("expected key=value, got " + a[i]);
                    room[a[i].substr(0, eq)] = parse_value(a[i].substr(eq + 1));
                }
                return 0;
            });
            return 0;
        }
        if (verb == "code" && a.size() == 4 && (a[2] == "server" || a[2] == "client")) {
            std::string code = file.change([&](Json& s) {
                // Asked with contains because indexing an unknown room would create it.
                if (!s["rooms"].contains(a[3])) throw std::runtime_error("no room " + a[3]);
                std::string c = new_code();
                s["codes"][c] = {{"room", a[3]}, {"kind", a[2]}, {"used", false}};
                return c;
            });
            std::cout << code << std::endl;
            return 0;
        }
        if (verb == "version" && a.size() >= 3) {
            std::string v = file.change([&](Json& s) {
                Json& room = s["rooms"].at(a[2]);
                // Without a VERSION the number goes up by one, so "1" becomes "2". This needs a
                // version that starts with a number; with another one stoi throws and nothing is
                // saved.
                room["version"] = a.size() > 3 ? a[3] : std::to_string(std::stoi(room.value("version", "1")) + 1);
                return room["version"].get<std::string>();
            });
            std::cout << v << std::endl;
            return 0;
        }
        if (verb == "link" && a.size() == 4) {
            file.change([&](Json& s) {
                // at throws for an unknown room, where indexing would add one. A running relay
                // sees the new value at its next look at the file and cuts the share once it is no
                // longer "ok".
                s["rooms"].at(a[2])["link"] = a[3];
                return 0;
            });
            return 0;
        }
        if (verb == "fault" && a.size() == 4) {
            // Faults for one path add up over several commands, so delay=200 and then status=500
            // gives a late error. off removes them together for that path.
            file.change([&](Json& s) {
                if (a[3] == "off") {
                    s["faults"].erase(a[2]);
                } else if (a[3] == "garbage" || a[3] == "reset") {
                    s["faults"][a[2]][a[3]] = true;
                } else {
                    auto eq = a[3].find('=');
                    if (eq == std::string::npos) throw std::runtime_error("unknown fault " + a[3]);
                    s["faults"][a[2]][a[3].substr(0, eq)] = std::stoi(a[3].substr(eq + 1));
                }
                return 0;
            });
            return 0;
        }
        if (verb == "show") {
            std::cout << file.read().dump(2) << std::endl;
            return 0;
        }
    } catch (const std::exception& e) {
        std::cerr << "bridge-sim: " << e.what() << std::endl;
        return 1;
    }
    // Reached by an unknown command and by a known one with the wrong number of arguments.
    return usage();
}
