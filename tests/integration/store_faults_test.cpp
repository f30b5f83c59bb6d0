// The store when the disk is full, the data folder cannot be written, or the connections file is a
// folder: a clear error, nothing lost, and the program keeps answering.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <functional>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/base/identity.hpp"
#include "support/store_crash.hpp"

namespace store_faults_test {

using namespace zbc::test;

// Builds a stored connection in which the id and port vary and the rest is constant, so the same
// arguments give the same record. The time literal is dereferenced without a check, so it must
// stay one that parse_time accepts.
zbc::Connection connection(const std::string& id, std::uint16_t port) {
    zbc::Connection c;
    c.id = id;
    c.kind = zbc::DatabaseKind{port, zbc::DbKind::Postgres};
    c.customerName = "Acme Ltd";
    c.pcName = "FRONT-DESK";
    c.server = "acme.bridge.zelk.example";
    c.createdAt = *zbc::parse_time("2026-03-01T09:30:00Z");
    return c;
}

// A data folder prepared before the program starts, with two stored connections.
struct Prepared {
    // Declared first because data is computed from it. Members are destroyed in reverse order, so
    // the folder outlives the other two.
    TempDir home;
    fs::path data = home.path() / "data" / std::string(zbc::identity::app_id);
    // The text of connections.json as it was written. Tests compare the file with it, or write it
    // again to bring the list back.
    std::string file;

    // Writes the files directly, with no program involved, so a test can still damage or replace
    // them before it constructs its Headless.
    Prepared() {
        fs::create_directories(data);
        file = zbc::connections_text({connection("aaaaaaaaaaaa", 15432), connection("bbbbbbbbbbbb", 15433)});
        write_file(data / "connections.json", file);
        write_file(data / "frpc-aaaaaaaaaaaa.toml", "# tunnel a\n");
        write_file(data / "frpc-bbbbbbbbbbbb.toml", "# tunnel b\n");
    }
    // The frpc path names a file that this fixture does not create, so no tunnel program runs
    // unless a test overrides the variable. The bridge address is a loopback port that was free a
    // moment ago, which keeps the tests away from a real service.
    Headless::Options options() const {
        Headless::Options o;
        o.home = home.path();
        o.env["BRIDGE_CONNECT_FRPC"] = (home.path() / "no-frpc").string();
        o.env["BRIDGE_URL"] = "http://127.0.0.1:" + std::to_string(free_port());
        return o;
    }
    // Compares contents and not mere existence, so a file that was truncated or rewritten with
    // other text fails too.
    void expect_nothing_lost() const {
        EXPECT_EQ(read_file(data / "connections.json"), file);
        EXPECT_EQ(read_file(data / "frpc-aaaaaaaaaaaa.toml"), "# tunnel a\n");
        EXPECT_EQ(read_file(data / "frpc-bbbbbbbbbbbb.toml"), "# tunnel b\n");
    }
};

// The answer without its id.
std::string outcome(Json answer) {
    // The parameter is a copy, so the caller's answer keeps its id. With the id gone, the text can
    // be compared with a fixed answer whichever call it belongs to.
    answer.erase("id");
    return answer.dump();
}

// Asks the running program, not the file. The ids keep the order of the answer, so comparing the
// vectors checks order as well as membership.
std::vector<std::string> listed_ids(Headless& h) {
    Json r = h.call("list_connections");
    EXPECT_TRUE(r["ok"].get<bool>()) << r.dump();
    std::vector<std::string> ids;
    // A refused call is recorded as a failure above and gives an empty vector here, because its
    // answer may hold no result to loop over.
    if (r["ok"].get<bool>())
        for (const auto& v : r["result"]) ids.push_back(v["id"].get<std::string>());
    return ids;
}

// Sets or clears the immutable flag, which holds even against root; false where the file system or
// the capabilities do not allow it.
bool set_immutable(const fs::path& dir, bool on) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    // The current flags are read first and one bit is changed, because the set call replaces the
    // whole flag word and would otherwise clear the folder's other attributes.
    int flags = 0;
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (ok) {
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    // True when both ioctl calls worked. After setting the flag, a caller has to clear it again
    // before the temporary folder can be deleted.
    return ok;
}

// A file size limit stands in for the full disk: a write past 4096 bytes fails with EFBIG, which
// is error 27. The writer's printed lines tell what it tried and what came of it, and the folder
// is then compared with them.
TEST(StoreFaults, DiskFullRefusesTheChangeKeepsTheListAndRecovers) {
    TempDir dir;
    fs::path folder = dir / "data";
    constexpr long limit = 4096;  // about fifteen connections
    StoreWriter writer(folder, 7, "grow", -1, limit);
    ASSERT_EQ(writer.wait_exit(), 0);
    const auto& lines = writer.lines();

    // The add that did not fit, then a remove and an add that do.
    auto failed = std::find_if(lines.begin(), lines.end(), [](const auto& l) { return l.starts_with("failed "); });
    ASSERT_NE(failed, lines.end());
    EXPECT_EQ(*failed, "failed File too large (os error 27)");
    // The writer announces a change as "next " plus its text just before trying it. The line
    // before the failure therefore names the refused change, and substr(5) drops the five
    // characters of that prefix.
    ASSERT_TRUE(std::prev(failed)->starts_with("next "));
    Change refused = Change::parse(std::prev(failed)->substr(5));
    ASSERT_EQ(refused.op, "add");
    // Two later changes give two lines apiece, "next ..." and its result. The results are thus at
    // failed + 2 and failed + 4, and the size check makes reading those positions valid.
    ASSERT_EQ(std::vector<std::string>(failed + 1, lines.end()).size(), 4u);
    EXPECT_EQ(*(failed + 2), "done");
    EXPECT_EQ(*(failed + 4), "done");

    auto r = check_folder(folder, {}, lines, true);
    // Guards against a run that proves little: the list must have grown to several entries before
    // the limit stopped it.
    EXPECT_GE(r.model.list.size(), 5u);
    EXPECT_LE(fs::file_size(folder / "connections.json"), static_cast<std::uintmax_t>(limit));
    // The refused connection left no file behind.
    EXPECT_FALSE(fs::exists(folder / ("frpc-" + refused.id + ".toml")));
    // An add can bring more files than the list entry, so the config and the secret of the refused
    // id are both looked for.
    EXPECT_FALSE(fs::exists(folder / ("link-" + refused.id + ".secret")));
    // A temporary file left by the failed save would show here, even though two later saves went
    // through.
    EXPECT_FALSE(fs::exists(folder / "connections.json.tmp"));
}

// Each case blocks the folder in its own way, checks that a removal is refused with the system's
// error and changes nothing, then unblocks it and repeats the same removal in the same program.
TEST(StoreFaults, DataFolderThatCannotBeWrittenRefusesChangesAndLosesNothing) {
    struct Case {
        const char* name;
        std::function<bool(const fs::path&)> block;  // false: not possible on this machine
        std::function<void(const fs::path&)> unblock;
        const char* error;
    } cases[] = {
        {"a folder where the temporary file goes",
         [](const fs::path& data) {
             // A folder cannot be opened for writing as a file, which gives EISDIR, error 21. The
             // file inside also keeps a plain removal of the folder from clearing the way.
             fs::create_directory(data / "connections.json.tmp");
             write_file(data / "connections.json.tmp" / "x", "x");
             return true;
         },
         [](const fs::path& data) { fs::remove_all(data / "connections.json.tmp"); }, "Is a directory (os error 21)"},
        {"an immutable data folder", [](const fs::path& data) { return set_immutable(data, true); },
         [](const fs::path& data) { set_immutable(data, false); }, "Operation not permitted (os error 1)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Prepared p;
        // Setting the immutable flag needs a capability and a file system that supports it, so the
        // case is skipped with a printed note where either is absent.
        if (!c.block(p.data)) {
            std::printf("skipped \"%s\": not possible here\n", c.name);
            continue;
        }
        // Lifts the block even when a check throws or returns early. It is declared after p and so
        // destroyed before it, which lets the temporary folder be deleted. On the normal path
        // unblock runs twice, so it has to tolerate a second call.
        struct Unblock {
            const Case& c;
            const fs::path& data;
            ~Unblock() { c.unblock(data); }
        } unblock{c, p.data};
        Headless h(p.options());

        // Removing is a good probe, since it has to change the list and also delete a file. A
        // half-done removal would show in one of the two.
        Json r = h.call("remove_connection", {{"id", "aaaaaaaaaaaa"}});
        EXPECT_EQ(outcome(r), Json({{"ok", false}, {"error", c.error}}).dump());
        p.expect_nothing_lost();
        EXPECT_EQ(listed_ids(h), (std::vector<std::string>{"aaaaaaaaaaaa", "bbbbbbbbbbbb"}));

        // Once the folder can be written again, the same program carries on.
        c.unblock(p.data);
        r = h.call("remove_connection", {{"id", "aaaaaaaaaaaa"}});
        EXPECT_TRUE(r["ok"].get<bool>()) << r.dump();
        EXPECT_EQ(listed_ids(h), (std::vector<std::string>{"bbbbbbbbbbbb"}));
        // The removal that succeeds takes the connection's own config with it and leaves the
        // neighbour's alone.
        EXPECT_FALSE(fs::exists(p.data / "frpc-aaaaaaaaaaaa.toml"));
        EXPECT_EQ(read_file(p.data / "frpc-bbbbbbbbbbbb.toml"), "# tunnel b\n");
    }
}

// An unreadable list has to be reported as an error. Treating it as empty would hide the stored
// connections, and a later save could then replace them.
TEST(StoreFaults, ConnectionsFileReplacedByAFolderIsAnErrorUntilItIsBack) {
    Prepared p;
    fs::remove(p.data / "connections.json");
    fs::create_directory(p.data / "connections.json");
    // The file inside makes the folder non-empty and serves as a witness: its text is read again
    // below to show that the refused calls left the folder alone.
    write_file(p.data / "connections.json" / "inside", "kept");
    Headless h(p.options());

    const Json refused = {{"ok", false}, {"error", "read connections.json"}};
    EXPECT_EQ(outcome(h.call("list_connections")), refused.dump());
    EXPECT_EQ(outcome(h.call("remove_connection", {{"id", "aaaaaaaaaaaa"}})), refused.dump());
    // The start-up message arrives on the error stream independently of the answers above, so it
    // is polled for instead of being expected at once.
    EXPECT_TRUE(eventually([&] {
        return h.error_text().find("start connections: read connections.json\n") != std::string::npos;
    })) << h.error_text();
    // Still answering, and nothing was touched.
    Json port = h.call("default_port");
    EXPECT_TRUE(port["ok"].get<bool>()) << port.dump();
    EXPECT_EQ(read_file(p.data / "connections.json" / "inside"), "kept");
    EXPECT_EQ(read_file(p.data / "frpc-aaaaaaaaaaaa.toml"), "# tunnel a\n");

    // Put back, it is read again at once: the store keeps nothing in memory.
    fs::remove_all(p.data / "connections.json");
    // The original text returns under the running program, so the listing below has to come from a
    // new read.
    write_file(p.data / "connections.json", p.file);
    EXPECT_EQ(listed_ids(h), (std::vector<std::string>{"aaaaaaaaaaaa", "bbbbbbbbbbbb"}));
}

// Opening a FIFO for reading normally blocks until a writer comes, and no writer comes here. The
// short limits on the call and on the exit turn such a hang into a failure.
TEST(StoreFaults, AListThatIsNoFileOrTooLargeIsRefusedAtOnceAndTheProgramStillEnds) {
    struct Case {
        const char* name;
        // Puts the bad list in place of the removed connections.json. The large one is 17 << 20,
        // or 17,825,792, spaces between brackets: valid JSON for an empty array, so its size is
        // what gets it refused and not its syntax.
        std::function<void(const fs::path&)> plant;
    } cases[] = {
        {"a FIFO", [](const fs::path& file) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }},
        {"a list past the size limit",
         [](const fs::path& file) { write_file(file, "[" + std::string(17 << 20, ' ') + "]"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Prepared p;
        fs::remove(p.data / "connections.json");
        c.plant(p.data / "connections.json");
        Headless h(p.options());
        EXPECT_EQ(outcome(h.call("list_connections", Json::object(), std::chrono::seconds(5))),
                  Json({{"ok", false}, {"error", "read connections.json"}}).dump());
        EXPECT_TRUE(eventually([&] {
            return h.error_text().find("start connections: read connections.json\n") != std::string::npos;
        })) << h.error_text();
        // Closing the input asks the program to end. An exit code of 0 within five seconds shows
        // that nothing is still waiting on the planted file.
        h.close_input();
        EXPECT_EQ(h.wait_exit(std::chrono::seconds(5)), 0);
        EXPECT_EQ(read_file(p.data / "frpc-aaaaaaaaaaaa.toml"), "# tunnel a\n");
    }
}

// Links and a FIFO sit where the program writes its logs and its temporary list. Writing through a
// link would change a file outside the folder, and opening the FIFO could block, so regular files
// must take their places.
TEST(StoreFaults, LinksAndFifosAtItsFilesAreReplacedNeverFollowed) {
    Prepared p;
    TempDir outside;
    write_file(outside / "victim-log", "precious log");
    write_file(outside / "victim-tmp", "precious list");
    const std::string script = "out start visitor success\nhang\n";
    write_file(p.data / "frpc-aaaaaaaaaaaa.toml", script);
    write_file(p.data / "frpc-bbbbbbbbbbbb.toml", script);
    fs::create_symlink(outside / "victim-log", p.data / "frpc-aaaaaaaaaaaa.log");
    ASSERT_EQ(::mkfifo((p.data / "frpc-bbbbbbbbbbbb.log").c_str(), 0600), 0);
    fs::create_symlink(outside / "victim-tmp", p.data / "connections.json.tmp");
    auto o = p.options();
    o.env["BRIDGE_CONNECT_FRPC"] = double_path("frpc-standin").string();
    Headless h(o);

    for (const char* id : {"aaaaaaaaaaaa", "bbbbbbbbbbbb"}) {
        EXPECT_TRUE(eventually([&] { return h.state(id) == "connected"; })) << id << ": " << h.state(id);
        fs::path log = p.data / ("frpc-" + std::string(id) + ".log");
        // symlink_status looks at the entry itself. Plain status would follow a link to a regular
        // file and pass wrongly.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(log))) << log;
        EXPECT_NE(read_file(log).find("start visitor success"), std::string::npos) << log;
    }
    // A save goes through a file of its own, not through the link.
    Json r = h.call("remove_connection", {{"id", "bbbbbbbbbbbb"}});
    EXPECT_TRUE(r["ok"].get<bool>()) << r.dump();
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(p.data / "connections.json")));
    // The saved list must be readable and writable by its owner alone.
    EXPECT_EQ(file_mode(p.data / "connections.json"), 0600u);
    EXPECT_EQ(listed_ids(h), (std::vector<std::string>{"aaaaaaaaaaaa"}));
    // The link targets still hold their first text, so neither the logs nor the save went through
    // a link.
    EXPECT_EQ(read_file(outside / "victim-log"), "precious log");
    EXPECT_EQ(read_file(outside / "victim-tmp"), "precious list");
}

// Start-up deletes the files of unknown connections when the list could be read. With a list that
// is missing, broken or too large it cannot tell which files are orphans, so they must stay.
TEST(StoreFaults, StartSweepsFilesOfConnectionsNoLongerStoredAndMakesTheFolderPrivate) {
    // These belong to an id that is absent from the prepared list, and they include the .tmp names
    // an interrupted write could leave.
    const std::vector<std::string> leftovers = {"frpc-cccccccccccc.toml",   "frpc-cccccccccccc.toml.tmp",
                                                "link-cccccccccccc.secret", "link-cccccccccccc.secret.tmp",
                                                "frpc-cccccccccccc.log",    "history-cccccccccccc.jsonl"};
    // Files of listed connections, an unrelated file, and "frpc-.toml", whose id part is empty: it
    // resembles a config name but belongs to no connection, so it must survive.
    const std::vector<std::string> kept = {"frpc-aaaaaaaaaaaa.toml",
                                           "frpc-aaaaaaaaaaaa.log",
                                           "link-bbbbbbbbbbbb.secret",
                                           "frpc-bbbbbbbbbbbb.toml",
                                           "notes.txt",
                                           "frpc-.toml"};
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> list;  // what becomes of connections.json
        // Whether the leftovers should be gone once the program has started. The kept files are
        // expected to remain in both cases.
        bool swept;
    } cases[] = {
        {"a list that can be read", [](const fs::path&) {}, true},
        {"a list that cannot be read", [](const fs::path& f) { write_file(f, "[{\"id\": "); }, false},
        {"a list that is too large", [](const fs::path& f) { write_file(f, "[" + std::string(17 << 20, ' ') + "]"); },
         false},
        {"no list", [](const fs::path& f) { fs::remove(f); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Prepared p;
        c.list(p.data / "connections.json");
        for (const auto& f : leftovers) write_file(p.data / f, "left");
        for (const auto& f : kept)
            if (!fs::exists(p.data / f)) write_file(p.data / f, "kept");
        ::chmod(p.data.c_str(), 0755);
        Headless h(p.options());
        EXPECT_TRUE(h.call("default_port")["ok"].get<bool>());  // start-up is over once it answers

        // The folder was opened to 0755 above and must be private again in the cases without a
        // sweep too, so tightening the mode cannot depend on reading the list.
        EXPECT_EQ(file_mode(p.data), 0700u);
        for (const auto& f : leftovers) EXPECT_EQ(fs::exists(p.data / f), !c.swept) << f;
        for (const auto& f : kept) EXPECT_TRUE(fs::exists(p.data / f)) << f;
    }
}

}  // namespace store_faults_test
