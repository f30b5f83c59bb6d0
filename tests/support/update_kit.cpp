#include "update_kit.hpp"

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <sys/stat.h>

#include "support.hpp"

namespace zbc::test {

namespace {
std::string quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}
std::string q(const fs::path& p) { return quote(p.string()); }
}  // namespace

std::string sh(const std::string& command) {
    ShellRun r = shell(command + " 2>&1");
    if (r.status != 0) throw std::runtime_error("command failed: " + command + "\n" + r.out);
    return r.out;
}

std::string base64(const std::string& bytes) {
    static const char* table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                     static_cast<unsigned char>(bytes[i + 2]);
        for (int k = 18; k >= 0; k -= 6) out += table[(v >> k) & 63];
    }
    if (i + 1 == bytes.size()) {
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        out += table[(v >> 18) & 63];
        out += table[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == bytes.size()) {
        unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
        out += table[(v >> 18) & 63];
        out += table[(v >> 12) & 63];
        out += table[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

Pki::Pki(const fs::path& dir, const std::string& name) {
    fs::create_directories(dir);
    ca = dir / (name + "-ca.pem");
    cert = dir / (name + "-server.pem");
    key = dir / (name + "-server.key");
    fs::path ca_key = dir / (name + "-ca.key");
    fs::path csr = dir / (name + "-server.csr");
    fs::path ext = dir / (name + "-server.ext");
    write_file(ext, "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nkeyUsage=digitalSignature\n"
                    "extendedKeyUsage=serverAuth\n");
    const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    sh("openssl req -x509 " + ec + " -keyout " + q(ca_key) + " -out " + q(ca) + " -days 2 -subj '/CN=" + name +
       " test CA'");
    sh("openssl req " + ec + " -keyout " + q(key) + " -out " + q(csr) + " -subj /CN=127.0.0.1");
    sh("openssl x509 -req -in " + q(csr) + " -CA " + q(ca) + " -CAkey " + q(ca_key) + " -CAcreateserial -days 2 -out " +
       q(cert) + " -extfile " + q(ext));
}

FeedServer::FeedServer(const Pki& pki) : server_(std::make_unique<httplib::SSLServer>(pki.cert.c_str(), pki.key.c_str())) {
    if (!server_->is_valid()) throw std::runtime_error("the test HTTPS server could not load its certificate");
    server_->Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
        Reply reply;
        {
            std::unique_lock lock(m_);
            ++hits_[req.path];
            auto it = replies_.find(req.path);
            if (it == replies_.end()) {
                res.status = 404;
                res.set_content("not found", "text/plain");
                return;
            }
            reply = it->second;
            if (reply.hold) cv_.wait(lock, [&] { return released_ || stopping_; });
        }
        res.status = reply.status;
        if (!reply.location.empty()) res.set_header("Location", reply.location);
        if (!reply.stall) {
            res.set_content(reply.body, "application/octet-stream");
            return;
        }
        res.set_content_provider(reply.body.size(), "application/octet-stream",
                                 [this, body = reply.body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                     if (offset == 0) {
                                         sink.write(body.data(), std::min<std::size_t>(body.size() / 2, 2048));
                                         return true;
                                     }
                                     std::unique_lock lock(m_);
                                     cv_.wait_for(lock, std::chrono::seconds(30), [&] { return stopping_; });
                                     return false;
                                 });
    });
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
}

FeedServer::~FeedServer() {
    {
        std::lock_guard lock(m_);
        stopping_ = true;
    }
    cv_.notify_all();
    server_->stop();
    if (thread_.joinable()) thread_.join();
}

std::string FeedServer::url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + path;
}

void FeedServer::serve(const std::string& path, Reply reply) {
    std::lock_guard lock(m_);
    replies_[path] = std::move(reply);
}

int FeedServer::hits(const std::string& path) const {
    std::lock_guard lock(m_);
    auto it = hits_.find(path);
    return it == hits_.end() ? 0 : it->second;
}

int FeedServer::total_hits() const {
    std::lock_guard lock(m_);
    int n = 0;
    for (const auto& [p, c] : hits_) n += c;
    return n;
}

bool FeedServer::wait_hits(const std::string& path, int at_least, std::chrono::milliseconds limit) {
    return eventually([&] { return hits(path) >= at_least; }, limit);
}

void FeedServer::release() {
    {
        std::lock_guard lock(m_);
        released_ = true;
    }
    cv_.notify_all();
}

Signer::Signer(const fs::path& dir, const std::string& name) {
    fs::create_directories(dir);
    pub = dir / (name + ".pub");
    sec = dir / (name + ".key");
    sh("minisign -G -f -W -p " + q(pub) + " -s " + q(sec));
}

std::string Signer::key_setting() const { return base64(read_file(pub)); }

std::string Signer::sign(const fs::path& file, const std::string& trusted, bool legacy) const {
    fs::path sig = file.string() + ".minisig";
    fs::remove(sig);
    sh(std::string("minisign -S ") + (legacy ? "-l " : "") + "-s " + q(sec) + " -m " + q(file) + " -x " + q(sig) +
       " -t " + quote(trusted));
    return read_file(sig);
}

fs::path window_program() { return program().parent_path() / "zelk-bridge-connect-window"; }


fs::path make_bundle(const fs::path& parent, const std::string& marker_version, bool window) {
    fs::path root = parent / "zelk-bridge-connect";
    fs::create_directories(root);
    fs::path exe = root / "zelk-bridge-connect";
    fs::copy_file(program(), exe, fs::copy_options::overwrite_existing);
    if (window) {
        fs::copy_file(window_program(), root / "zelk-bridge-connect-window", fs::copy_options::overwrite_existing);
        // A bundle is one folder: its desktop module sits beside the executable.
        fs::copy_file(desktop_module(), root / "desktop.so", fs::copy_options::overwrite_existing);
    }
    write_file(root / "frpc", "#!/bin/sh\nexit 0\n");
    ::chmod((root / "frpc").c_str(), 0755);
    nlohmann::ordered_json marker = {
        {"application", "zelk-bridge-connect"}, {"version", marker_version}, {"platform", "linux-x86_64"}};
    write_file(root / "bundle.json", marker.dump());
    return exe;
}

fs::path make_package(const fs::path& dir, const NewBundle& b) {
    fs::path tree = dir / ("tree-" + b.printed);
    fs::remove_all(tree);
    fs::create_directories(tree);
    if (b.has_executable) {
        std::string script = "#!/bin/sh\n"
                             "if [ \"$1\" = --version ]; then echo " + b.printed + "; exit 0; fi\n"
                             "echo \"$$ $*\" > " + q(b.record) + "\n"
                             "exec cat > " + q(b.record.string() + ".stdin") + "\n";
        write_file(tree / "zelk-bridge-connect", script);
        ::chmod((tree / "zelk-bridge-connect").c_str(), 0755);
    }
    write_file(tree / "frpc", "#!/bin/sh\nexit 0\n");
    ::chmod((tree / "frpc").c_str(), 0755);
    nlohmann::ordered_json marker = {
        {"application", "zelk-bridge-connect"}, {"version", b.version}, {"platform", "linux-x86_64"}};
    write_file(tree / "bundle.json", marker.dump());
    fs::path package = dir / ("package-" + b.printed + ".tar.gz");
    sh("tar -czf " + q(package) + " -C " + q(tree) + " .");
    return package;
}

fs::path make_program_package(const fs::path& dir, const std::string& version, const std::string& door) {
    fs::path tree = dir / ("program-" + version);
    fs::remove_all(tree);
    fs::create_directories(tree);
    // Without their debugging sections the copies pack and unpack in a moment.
    sh("objcopy --strip-debug " + q(program()) + " " + q(tree / "zelk-bridge-connect.bin"));
    sh("objcopy --strip-debug " + q(window_program()) + " " + q(tree / "zelk-bridge-connect-window"));
    sh("objcopy --strip-debug " + q(desktop_module()) + " " + q(tree / "desktop.so"));
    // exec -a keeps the program's own name as argv[0], which names its windows on the display.
    std::string launcher = "#!/bin/bash\n"
                           "if [ \"$1\" = --version ]; then echo " + version + "; exit 0; fi\n"
                           "export ZBC_TEST_DOOR=" + quote(door) + "\n"
                           "exec -a \"$0\" \"$(dirname \"$0\")/zelk-bridge-connect.bin\" \"$@\"\n";
    write_file(tree / "zelk-bridge-connect", launcher);
    ::chmod((tree / "zelk-bridge-connect").c_str(), 0755);
    write_file(tree / "frpc", "#!/bin/sh\nexit 0\n");
    ::chmod((tree / "frpc").c_str(), 0755);
    nlohmann::ordered_json marker = {
        {"application", "zelk-bridge-connect"}, {"version", version}, {"platform", "linux-x86_64"}};
    write_file(tree / "bundle.json", marker.dump());
    fs::path package = dir / ("program-" + version + ".tar.gz");
    sh("tar -cf - -C " + q(tree) + " . | gzip -1 > " + q(package));
    return package;
}

std::string feed_json(const std::string& version, const std::string& url, std::uintmax_t size,
                      const std::string& minisig, const std::string& platform) {
    nlohmann::ordered_json j = {{"version", version},
                                {"notes", "Test release."},
                                {"packages", {{platform, {{"url", url}, {"size", size}, {"signature", base64(minisig)}}}}}};
    return j.dump(2);
}

int count_lines(const std::string& text, const std::string& prefix) {
    int n = 0;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t nl = text.find('\n', at);
        std::string line = text.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
        if (line.rfind(prefix, 0) == 0) ++n;
        if (nl == std::string::npos) break;
        at = nl + 1;
    }
    return n;
}

}  // namespace zbc::test
