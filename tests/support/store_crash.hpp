#pragma once
// The crash-consistency check of the store: the store-writer double changes a store and says what it
// does; a test kills it and checks the folder against its own model of what the writer said.
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <map>
#include <optional>
#include <poll.h>
#include <random>
#include <set>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "core/store/store.hpp"
#include "support.hpp"

extern char** environ;

namespace zbc::test {

// What the folder must hold: the list, and each connection's tunnel configuration and link secret.
struct StoreModel {
    std::vector<Connection> list;
    std::map<std::string, std::string> configs;
    std::map<std::string, std::string> secrets;
};

// One change as the writer announced it.
struct Change {
    std::string op;  // add, update, set_config, remove
    std::optional<Connection> connection;
    std::string id;
    std::string config;
    std::optional<std::string> secret;

    static Change parse(const std::string& text) {
        auto doc = parse_json(text);
        if (!doc) throw std::runtime_error("writer: bad change " + text);
        Json j = to_json(*doc);
        Change c;
        c.op = j["op"].get<std::string>();
        if (const JsonNode* n = doc->find("connection")) {
            auto conn = read_connection(*n);
            if (!conn) throw std::runtime_error("writer: bad connection " + text);
            c.connection = *conn;
            c.id = conn->id;
        }
        if (j.contains("id")) c.id = j["id"].get<std::string>();
        if (j.contains("config")) c.config = j["config"].get<std::string>();
        if (j.contains("secret") && j["secret"].is_string()) c.secret = j["secret"].get<std::string>();
        return c;
    }

    [[nodiscard]] StoreModel applied(StoreModel m) const {
        if (op == "add") {
            m.list.push_back(*connection);
            m.configs[id] = config;
            if (secret) m.secrets[id] = *secret;
        } else if (op == "update") {
            for (auto& c : m.list)
                if (c.id == id) c = *connection;
        } else if (op == "set_config") {
            m.configs[id] = config;
        } else if (op == "remove") {
            std::erase_if(m.list, [&](const Connection& c) { return c.id == id; });
            m.configs.erase(id);
            m.secrets.erase(id);
        }
        return m;
    }
};

// A test double running with its standard output on a pipe, read by whole lines and killed at will.
class WriterChild {
public:
    explicit WriterChild(std::vector<std::string> args) {
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        int rc = ::posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        ::close(out[1]);
        if (rc != 0) throw std::runtime_error("spawn " + args[0] + " failed");
        fd_ = out[0];
    }
    ~WriterChild() {
        if (pid_ > 0) kill_now();
        if (fd_ >= 0) ::close(fd_);
    }
    WriterChild(const WriterChild&) = delete;
    WriterChild& operator=(const WriterChild&) = delete;

    // Reads until `count` lines have come (or the output ends, or the limit passes).
    bool wait_lines(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (lines_.size() < count) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !read_some(static_cast<int>(left.count()))) return false;
        }
        return true;
    }

    // Reads until `count` lines equal to `line` have come (or the output ends, or the limit passes).
    bool wait_for(const std::string& line, int count, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (true) {
            int seen = 0;
            for (const auto& l : lines_)
                if (l == line) ++seen;
            if (seen >= count) return true;
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !read_some(static_cast<int>(left.count()))) return false;
        }
    }

    // SIGKILL, then everything it wrote before it died: whole lines only.
    void kill_now() {
        ::kill(pid_, SIGKILL);
        finish();
    }
    // Waits for it to exit on its own; gives the exit status.
    int wait_exit() {
        while (read_some(20'000)) {
        }
        return finish();
    }
    [[nodiscard]] const std::vector<std::string>& lines() const { return lines_; }

private:
    bool read_some(int timeout_ms) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) <= 0) return false;
        char buf[8192];
        ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n <= 0) return false;
        partial_.append(buf, static_cast<std::size_t>(n));
        for (std::size_t nl; (nl = partial_.find('\n')) != std::string::npos;) {
            lines_.push_back(partial_.substr(0, nl));
            partial_.erase(0, nl + 1);
        }
        return true;
    }
    int finish() {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        while (read_some(0)) {
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    }

    pid_t pid_ = -1;
    int fd_ = -1;
    std::string partial_;
    std::vector<std::string> lines_;
};

// A running store-writer.
class StoreWriter : public WriterChild {
public:
    StoreWriter(const fs::path& folder, unsigned seed, const std::string& mode, long max_changes = -1,
                std::optional<long> file_size_limit = std::nullopt)
        : WriterChild(args(folder, seed, mode, max_changes, file_size_limit)) {}

private:
    static std::vector<std::string> args(const fs::path& folder, unsigned seed, const std::string& mode, long max_changes,
                                         std::optional<long> file_size_limit) {
        std::vector<std::string> a{double_path("store-writer").string(), folder.string(), std::to_string(seed), mode,
                                   std::to_string(max_changes)};
        if (file_size_limit) a.push_back(std::to_string(*file_size_limit));
        return a;
    }
};

struct CheckResult {
    StoreModel model;  // what the folder holds now, for the next round
    bool interrupted = false;  // the kill came in the middle of a change
    bool took_new = false;      // and the folder holds that change
};

// Checks the folder after the writer ended, given the model before it started and what it said.
// Every change reported done must be there; the one in flight may be there or not, whole.
inline CheckResult check_folder(const fs::path& folder, const StoreModel& before, const std::vector<std::string>& lines,
                                bool failures_allowed = false) {
    StoreModel done = before;
    std::optional<Change> pending;
    std::set<std::string> removed;
    for (const auto& line : lines) {
        if (line == "ready") continue;
        if (line.starts_with("next ")) {
            pending = Change::parse(line.substr(5));
        } else if (line == "done") {
            EXPECT_TRUE(pending.has_value()) << "done without a change";
            if (!pending) continue;
            done = pending->applied(done);
            if (pending->op == "remove") removed.insert(pending->id);
            pending.reset();
        } else if (line.starts_with("failed ")) {
            EXPECT_TRUE(failures_allowed) << line;
            pending.reset();
        } else {
            ADD_FAILURE() << "writer said: " << line;
        }
    }

    CheckResult out;
    out.interrupted = pending.has_value();
    auto store = Store::open(folder);
    EXPECT_TRUE(store.has_value());
    auto list = store->list();
    EXPECT_TRUE(list.has_value()) << "connections.json does not read: " << (list ? "" : list.error().cause);
    if (!list) return out;

    std::optional<StoreModel> after;
    if (pending) after = pending->applied(done);
    const StoreModel* held = nullptr;
    if (*list == done.list) held = &done;
    else if (after && *list == after->list) held = &*after;
    EXPECT_NE(held, nullptr) << "the folder holds neither the old nor the new list:\n" << connections_text(*list);
    if (held == nullptr) return out;
    out.took_new = after && held == &*after;
    out.model = *held;

    for (const auto& c : *list) {
        SCOPED_TRACE(c.id);
        std::string config = read_file(store->config_path(c.id));
        bool fresh = pending && pending->op == "set_config" && pending->id == c.id && config == pending->config;
        EXPECT_TRUE(config == held->configs.at(c.id) || fresh) << "tunnel configuration: " << config;
        if (fresh) out.model.configs[c.id] = config;
        EXPECT_EQ(file_mode(store->config_path(c.id)), 0600u);
        if (c.share()) {
            auto secret = store->secret(c.id);
            EXPECT_TRUE(secret.has_value());
            if (secret) EXPECT_EQ(*secret, held->secrets.at(c.id));
            EXPECT_EQ(file_mode(store->secret_path(c.id)), 0600u);
        }
    }
    for (const auto& id : removed) {
        EXPECT_FALSE(fs::exists(store->config_path(id))) << id;
        EXPECT_FALSE(fs::exists(store->secret_path(id))) << id;
    }
    return out;
}

// Kills the writer `kills` times at random points and checks the folder after each kill.
inline void kill_loop(int kills, unsigned seed) {
    TempDir dir;
    fs::path folder = dir / "data";
    StoreModel model;
    std::mt19937 rng(seed);
    int interrupted = 0, took_new = 0;
    for (int round = 0; round < kills; ++round) {
        unsigned writer_seed = rng();
        SCOPED_TRACE("round " + std::to_string(round) + ", writer seed " + std::to_string(writer_seed));
        StoreWriter writer(folder, writer_seed, "mix");
        ASSERT_TRUE(writer.wait_for("ready", 1)) << "the writer did not start";
        // A few whole changes, then a random moment inside the next ones.
        int changes = std::uniform_int_distribution<int>(0, 3)(rng);
        ASSERT_TRUE(writer.wait_for("done", changes));
        ::usleep(std::uniform_int_distribution<useconds_t>(0, 3000)(rng));
        writer.kill_now();
        auto r = check_folder(folder, model, writer.lines());
        if (::testing::Test::HasFailure()) return;
        interrupted += r.interrupted;
        took_new += r.took_new;
        model = std::move(r.model);
    }
    std::printf("store crash: %d kills, %d in the middle of a change (%d kept it, %d did not), %zu connections\n",
                kills, interrupted, took_new, interrupted - took_new, model.list.size());
}

}  // namespace zbc::test
