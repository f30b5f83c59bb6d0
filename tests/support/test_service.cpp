#include "test_service.hpp"

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <fcntl.h>
#include <cstdlib>
#include <netinet/in.h>
#include <poll.h>
#include <random>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include "support.hpp"

namespace zbc::test {

namespace {

std::string lower(std::string s) {
    // The cast matters: tolower is undefined for negative values, which a plain char can hold.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The tool's output is thrown away, so the exception carries the whole command for running it by
// hand.
void run(const std::string& command) {
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0)
        throw std::runtime_error("test certificates: failed: " + command);
}

// Keeps spaces and shell characters in a path literal; the path itself must hold no single quote.
std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

Certificates make_certificates(const fs::path& dir) {
    Certificates c;
    c.ca = dir / "ca.pem";
    fs::path ca_key = dir / "ca.key";
    c.cert = dir / "host.pem";
    c.key = dir / "host.key";
    c.otherCert = dir / "other.pem";
    c.otherKey = dir / "other.key";
    c.selfCert = dir / "self.pem";
    c.selfKey = dir / "self.key";
    // Each use makes a fresh P-256 key; -nodes leaves it unencrypted, so openssl does not stop to
    // ask for a passphrase.
    const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    run("openssl req -x509 " + ec + " -keyout " + quoted(ca_key) + " -out " + quoted(c.ca) +
        " -days 2 -subj '/CN=Zelk Bridge Test CA' -addext basicConstraints=critical,CA:TRUE"
        " -addext keyUsage=critical,keyCertSign,cRLSign");
    // Random serials keep certificates apart although the CA has the same name in each run. The
    // shift by 2 keeps them below 2^62, so they stay positive in eight bytes.
    std::mt19937_64 serials(std::random_device{}());
    // Works in two steps: a request with a new key, then the CA's signature over it. The host
    // names go in through the extension file at signing, which is where openssl x509 takes them
    // from.
    auto signed_by_ca = [&](const fs::path& cert, const fs::path& key, const std::string& names, const std::string& tag) {
        fs::path csr = dir / (tag + ".csr");
        fs::path ext = dir / (tag + ".ext");
        write_file(ext, "subjectAltName=" + names +
                            "\nbasicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n");
        run("openssl req " + ec + " -keyout " + quoted(key) + " -out " + quoted(csr) + " -subj '/CN=" + tag + "'");
        run("openssl x509 -req -in " + quoted(csr) + " -CA " + quoted(c.ca) + " -CAkey " + quoted(ca_key) +
            " -set_serial " + std::to_string(serials() >> 2) + " -days 2 -out " + quoted(cert) + " -extfile " +
            quoted(ext));
    };
    signed_by_ca(c.cert, c.key, "IP:127.0.0.1,DNS:localhost", "host");
    signed_by_ca(c.otherCert, c.otherKey, "DNS:other.invalid", "other");
    // Names the right address, so that the missing trust is the only reason to refuse it.
    run("openssl req -x509 " + ec + " -keyout " + quoted(c.selfKey) + " -out " + quoted(c.selfCert) +
        " -days 2 -subj '/CN=127.0.0.1' -addext subjectAltName=IP:127.0.0.1");
    return c;
}

}  // namespace

const Certificates& certificates() {
    // Declared before the certificates so that it exists when they are made. Both last until the
    // process ends, so the paths stay valid for every service.
    static TempDir dir;
    static const Certificates made = make_certificates(dir.path());
    return made;
}

Reply Reply::json(int status, const nlohmann::ordered_json& body) {
    Reply r;
    r.status = status;
    r.body = body.dump();
    return r;
}

Reply Reply::text(int status, std::string body, std::string contentType) {
    Reply r;
    r.status = status;
    r.body = std::move(body);
    r.contentType = std::move(contentType);
    return r;
}

Reply Reply::redirect(int status, std::string location) {
    Reply r;
    r.status = status;
    r.contentType = "text/plain";
    // The location is sent as given, so a test can use a relative one or point to another service.
    r.headers.emplace_back("Location", std::move(location));
    return r;
}

std::string Request::header(const std::string& name) const {
    // Stored names are in lower case, so any spelling works here, while has() needs lower case. An
    // absent header and an empty one both give an empty string; a repeated one gives a single
    // value.
    auto it = headers.find(lower(name));
    return it == headers.end() ? std::string{} : it->second;
}

struct TestService::Impl {
    std::unique_ptr<httplib::Server> server;
    std::thread thread;
    mutable std::mutex m;
    mutable std::condition_variable cv;
    bool stopping = false;
    std::vector<Request> seen;
    std::map<std::string, Handler> handlers;

    Reply answer(const Request& req) {
        // Copied under the lock and called outside it, so a handler may itself use on() or
        // requests() without deadlock, and a slow one does not hold up other requests.
        Handler h;
        {
            std::lock_guard lock(m);
            // Recorded before the lookup and the reply: unscripted paths are recorded too, and a
            // client that has its answer can count on its request being listed.
            seen.push_back(req);
            auto it = handlers.find(req.path);
            if (it != handlers.end()) h = it->second;
        }
        cv.notify_all();
        if (!h) return Reply::text(404, "");
        return h(req);
    }

    void serve(const httplib::Request& in, httplib::Response& out) {
        Request req;
        req.method = in.method;
        req.path = in.path;
        for (const auto& [k, v] : in.headers) req.headers.emplace(lower(k), v);
        req.body = in.body;
        Reply r = answer(req);
        out.status = r.status;
        for (const auto& [k, v] : r.headers) out.set_header(k, v);
        switch (r.mode) {
            case Reply::Body::Whole: out.set_content(r.body, r.contentType); break;
            case Reply::Body::Stall:
                // The announced length is one more than the body's, so it is above zero even for
                // an empty body and the client is left waiting for bytes.
                out.set_content_provider(r.body.size() + 1, r.contentType,
                                         [this](std::size_t, std::size_t, httplib::DataSink&) {
                                             std::unique_lock lock(m);
                                             // Waiting releases the mutex, so other requests go on
                                             // being served. Returning false afterwards makes the
                                             // library give up the connection.
                                             cv.wait(lock, [&] { return stopping; });
                                             return false;
                                         });
                break;
            case Reply::Body::Cut: {
                // The provider runs after serve() has returned and r is gone, so it shares
                // ownership of its own copy.
                auto body = std::make_shared<std::string>(r.body);
                out.set_content_provider(body->size(), r.contentType,
                                         [body](std::size_t, std::size_t, httplib::DataSink& sink) {
                                             // An 11-byte body is announced as 11 bytes, but only
                                             // 5 are sent before the connection is dropped.
                                             sink.write(body->data(), body->size() / 2);
                                             return false;
                                         });
                break;
            }
        }
    }
};

TestService::TestService(Tls tls) : impl_(std::make_unique<Impl>()), tls_(tls) {
    if (tls == Tls::Off) {
        impl_->server = std::make_unique<httplib::Server>();
    } else {
        const Certificates& c = certificates();
        // The certificate and key choices must test the modes alike, or the server would get a key
        // that does not fit its certificate.
        const fs::path& cert = tls == Tls::Trusted ? c.cert : tls == Tls::WrongHost ? c.otherCert : c.selfCert;
        const fs::path& key = tls == Tls::Trusted ? c.key : tls == Tls::WrongHost ? c.otherKey : c.selfKey;
        impl_->server = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
    }
    auto& svr = *impl_->server;
    if (!svr.is_valid()) throw std::runtime_error("test service: the server could not be made");
    // One request per connection, so no idle connection keeps a worker busy when the service
    // stops.
    svr.set_keep_alive_max_count(1);
    // Holds the bare Impl pointer, which stays valid because the destructor joins the server
    // thread before Impl is freed.
    auto handler = [impl = impl_.get()](const httplib::Request& in, httplib::Response& out) { impl->serve(in, out); };
    svr.Get(".*", handler);
    svr.Post(".*", handler);
    svr.Put(".*", handler);
    svr.Delete(".*", handler);
    svr.Patch(".*", handler);
    svr.Options(".*", handler);  // HEAD is answered by the GET route
    // Bound here rather than on the thread, so the port is known before the constructor returns.
    int port = svr.bind_to_any_port("127.0.0.1");
    if (port <= 0) throw std::runtime_error("test service: no port on 127.0.0.1");
    port_ = static_cast<unsigned short>(port);
    impl_->thread = std::thread([&svr] { svr.listen_after_bind(); });
    // stop() only reaches a server that runs.
    if (!eventually([&] { return svr.is_running(); })) throw std::runtime_error("test service: did not start");
}

TestService::~TestService() {
    {
        // Set under the lock, so a stalled reply cannot miss the wake-up between testing the flag
        // and going to sleep.
        std::lock_guard lock(impl_->m);
        impl_->stopping = true;
    }
    impl_->cv.notify_all();
    impl_->server->stop();
    if (impl_->thread.joinable()) impl_->thread.join();
}

std::string TestService::origin() const {
    return std::string(tls_ == Tls::Off ? "http" : "https") + "://127.0.0.1:" + std::to_string(port_);
}

void TestService::on(const std::string& path, std::vector<Reply> replies) {
    if (replies.empty()) throw std::invalid_argument("test service: no replies for " + path);
    // answer() copies the handler for each request; through the shared pointers all copies use one
    // list, one position and one mutex. The mutex is needed because handlers run outside the
    // service's lock.
    auto queue = std::make_shared<std::vector<Reply>>(std::move(replies));
    auto next = std::make_shared<std::size_t>(0);
    auto m = std::make_shared<std::mutex>();
    on(path, [queue, next, m](const Request&) {
        std::lock_guard lock(*m);
        // With two replies A and B, positions 0, 1 and 2 are held to at most 1, giving A, B, B.
        const Reply& r = (*queue)[std::min(*next, queue->size() - 1)];
        ++*next;
        return r;
    });
}

void TestService::on(const std::string& path, Handler handler) {
    std::lock_guard lock(impl_->m);
    // Takes the place of an earlier script for this path; a request already being answered keeps
    // its copy of the old one.
    impl_->handlers[path] = std::move(handler);
}

std::vector<Request> TestService::requests() const {
    std::lock_guard lock(impl_->m);
    return impl_->seen;
}

std::vector<Request> TestService::requests(const std::string& path) const {
    std::vector<Request> out;
    // requests() returns a copy, so moving entries out leaves the service's record untouched.
    for (auto& r : requests())
        if (r.path == path) out.push_back(std::move(r));
    return out;
}

bool TestService::wait_requests(std::size_t n, std::chrono::milliseconds limit) const {
    std::unique_lock lock(impl_->m);
    // Counts requests to all paths since the service started, not just those after this call.
    return impl_->cv.wait_for(lock, limit, [&] { return impl_->seen.size() >= n; });
}

nlohmann::ordered_json TestService::door(nlohmann::ordered_json extra) const {
    nlohmann::ordered_json d = nlohmann::ordered_json::object();
    if (tls_ != Tls::Off) d["caFile"] = certificates().ca.string();
    // Applied last, so an entry in extra can replace the caFile set above.
    for (auto& [k, v] : extra.items()) d[k] = v;
    return d;
}

SilentListener::SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // The port is left at 0, so the kernel picks a free one; getsockname reads it back below.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0 || ::pipe2(wake_, O_CLOEXEC) != 0)
        throw std::runtime_error("silent listener: no port on 127.0.0.1");
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
        while (true) {
            // The pipe is there to end the thread: poll has no time limit and would otherwise
            // sleep until the next connection.
            pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) continue;
            if (fds[1].revents != 0) return;
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            std::lock_guard lock(m_);
            // Kept open without an answer, and kept in the list even after the other side leaves,
            // so accepted() gives a running total.
            held_.push_back(c);
        }
    });
}

SilentListener::~SilentListener() {
    char b = 0;
    (void)::write(wake_[1], &b, 1);
    // Joined before any descriptor is closed, since the thread polls them; after that held_ needs
    // no lock.
    thread_.join();
    for (int c : held_) ::close(c);
    ::close(fd_);
    ::close(wake_[0]);
    ::close(wake_[1]);
}

std::string SilentListener::origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

int SilentListener::accepted() const {
    std::lock_guard lock(m_);
    return static_cast<int>(held_.size());
}

int SilentListener::closed() const {
    std::lock_guard lock(m_);
    int n = 0;
    for (int c : held_) {
        char buf[4096];
        while (true) {
            // Data queued ahead of a close must be read first, as only then does recv give 0.
            // MSG_DONTWAIT keeps an open, quiet connection from blocking the count.
            ssize_t r = ::recv(c, buf, sizeof buf, MSG_DONTWAIT);
            if (r > 0) continue;
            // "Nothing to read yet" means still open; 0 or another error, such as a reset, means
            // closed. Closed connections are counted again on later calls, so the result is a
            // total.
            if (r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) ++n;
            break;
        }
    }
    return n;
}

}  // namespace zbc::test
