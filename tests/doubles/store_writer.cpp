// Changes a store in a loop and says what it does, for the crash-consistency tests.
//
//   store-writer <folder> <seed> <mode> [max changes] [file size limit in bytes]
//
// mode "mix": add, update, set_config and remove at random, forever (or max changes);
// mode "grow": add until an add fails, then remove one connection and add again, and exit.
//
// Before each change it prints `next <change as JSON>`, after it `done`, or `failed <message>` when the
// store refused it. Lines are written with one write() each and nothing is buffered, so a SIGKILL
// loses at most the line being written.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <sys/resource.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/store/store.hpp"

namespace {

void say(const std::string& line) {
    std::string s = line + "\n";
    const char* p = s.data();
    std::size_t left = s.size();
    while (left > 0) {
        ssize_t n = ::write(1, p, left);
        if (n <= 0) std::_Exit(4);
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

class Writer {
public:
    Writer(zbc::Store store, unsigned seed) : store_(std::move(store)), rng_(seed) {}

    bool start() {
        auto list = store_.list();
        if (!list) {
            say("failed " + list.error().message);
            return false;
        }
        list_ = std::move(*list);
        return true;
    }

    // One change; gives whether the store accepted it.
    bool add() {
        zbc::Connection c;
        c.id = fmt::format("{:012x}", std::uniform_int_distribution<std::uint64_t>(0, 0xffffffffffffULL)(rng_));
        bool share = pick(2) == 0;
        if (share) c.kind = zbc::ShareKind{fmt::format("link-{}", c.id)};
        else c.kind = zbc::DatabaseKind{static_cast<std::uint16_t>(1024 + pick(60000)), zbc::DbKind::Postgres};
        c.customerName = fmt::format("Customer {}", ++generation_);
        c.pcName = "PC-" + std::to_string(generation_);
        c.server = "server.bridge.zelk.example";
        c.createdAt = zbc::TimePoint{std::chrono::milliseconds{1'767'225'600'000LL + generation_}};
        std::string config = fmt::format("# tunnel of {} generation {}\n", c.id, generation_);
        std::optional<std::string> secret;
        if (share) secret = fmt::format("secret-{}-{}", c.id, generation_);
        zbc::Json j = zbc::Json::object();
        j["op"] = "add";
        j["connection"] = zbc::connection_to_json(c);
        j["config"] = config;
        j["secret"] = secret ? zbc::Json(*secret) : zbc::Json(nullptr);
        say("next " + zbc::compact(j));
        auto r = store_.add(c, config, secret ? std::optional<std::string_view>(*secret) : std::nullopt);
        if (!report(r)) return false;
        list_.push_back(c);
        return true;
    }

    bool update() {
        zbc::Connection c = list_[pick(list_.size())];
        c.pcName = "PC-" + std::to_string(++generation_);
        if (auto* d = std::get_if<zbc::DatabaseKind>(&c.kind)) d->db = zbc::DbKind::MySql;
        zbc::Json j = zbc::Json::object();
        j["op"] = "update";
        j["connection"] = zbc::connection_to_json(c);
        say("next " + zbc::compact(j));
        if (!report(store_.update(c))) return false;
        for (auto& item : list_)
            if (item.id == c.id) item = c;
        return true;
    }

    bool set_config() {
        const zbc::Connection& c = list_[pick(list_.size())];
        std::string config = fmt::format("# tunnel of {} generation {}\n", c.id, ++generation_);
        zbc::Json j = zbc::Json::object();
        j["op"] = "set_config";
        j["id"] = c.id;
        j["config"] = config;
        say("next " + zbc::compact(j));
        return report(store_.set_config(c.id, config));
    }

    bool remove() {
        std::size_t at = pick(list_.size());
        std::string id = list_[at].id;
        zbc::Json j = zbc::Json::object();
        j["op"] = "remove";
        j["id"] = id;
        say("next " + zbc::compact(j));
        if (!report(store_.remove(id))) return false;
        list_.erase(list_.begin() + static_cast<std::ptrdiff_t>(at));
        return true;
    }

    void mix(long max_changes) {
        for (long n = 0; max_changes < 0 || n < max_changes; ++n) {
            std::size_t r = pick(10);
            if (list_.empty() || (list_.size() < 12 && r < 4)) add();
            else if (r < 6) update();
            else if (r < 8) set_config();
            else remove();
        }
    }

    void grow() {
        while (add()) {
        }
        if (!list_.empty()) remove();
        add();
    }

private:
    std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }

    static bool report(const zbc::Result<void>& r) {
        if (r) say("done");
        else say("failed " + r.error().message);
        return r.has_value();
    }

    zbc::Store store_;
    std::mt19937_64 rng_;
    std::vector<zbc::Connection> list_;
    long generation_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: store-writer <folder> <seed> mix|grow [max changes] [file size limit]\n");
        return 2;
    }
    std::string mode = argv[3];
    long max_changes = argc > 4 ? std::atol(argv[4]) : -1;
    if (argc > 5) {
        // A full disk as the store meets it: writes past the limit fail with EFBIG.
        std::signal(SIGXFSZ, SIG_IGN);
        rlim_t limit = std::strtoull(argv[5], nullptr, 10);
        rlimit rl{limit, limit};
        if (::setrlimit(RLIMIT_FSIZE, &rl) != 0) return 2;
    }
    auto store = zbc::Store::open(argv[1]);
    if (!store) {
        say("failed " + store.error().message);
        return 3;
    }
    Writer w(std::move(*store), static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10)));
    if (!w.start()) return 3;
    say("ready");
    if (mode == "grow") w.grow();
    else w.mix(max_changes);
    return 0;
}
