/*
 * Exercises the connection store against a real temporary folder, checking files, modes and error
 * texts as well as return values. The list lives in connections.json, with a configuration file
 * and, for shares, a secret file beside it. Changes go through a temporary name, which several
 * tests block or plant links at to see that the old content survives. Others feed the store
 * damaged, oversized or externally edited lists, hostile ids and many threads at once.
 */
#include "core/store/store.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <sys/stat.h>
#include <thread>

#include "support/support.hpp"

namespace zbc {
namespace store_test {

using test::file_mode;
using test::read_file;
using test::TempDir;
using test::write_file;

// The creation time carries milliseconds here and none in share(), so the byte-for-byte test
// covers both written forms.
Connection database(std::string id, std::uint16_t port, DbKind db = DbKind::SqlServer) {
    return Connection{std::move(id), DatabaseKind{port, db}, "Acme", "PC-1", "acme.example:1433",
                      *parse_time("2026-05-04T03:02:01.250Z")};
}

Connection share(std::string id, std::string user) {
    return Connection{std::move(id), ShareKind{std::move(user)}, "Acme", "HQ", "hq.example",
                      *parse_time("2026-05-04T03:02:01Z")};
}

// Members are initialised in the order declared, and each uses the one before it: the folder lies
// under dir, and the store opens that folder. Reordering them would read a member before it
// exists.
class StoreTest : public ::testing::Test {
protected:
    TempDir dir;
    std::filesystem::path folder = dir / "data" / "app";
    Store store = *Store::open(folder);
};

// The fixture only names the folder, so its being there with mode 0700 is the work of Store::open.
TEST_F(StoreTest, NewFolderIsPrivateAndListCreatesNothing) {
    EXPECT_EQ(file_mode(folder), 0700u);
    // A list that was never saved reads as empty, not as an error, and reading must not create the
    // file.
    auto list = store.list();
    ASSERT_TRUE(list);
    EXPECT_TRUE(list->empty());
    EXPECT_FALSE(std::filesystem::exists(folder / "connections.json"));
    ASSERT_TRUE(store.save({}));
    EXPECT_EQ(read_file(folder / "connections.json"), "[]");
}

// Fixes key order, two-space indent and the lack of a final newline. The optional third argument
// of add decides whether a secret file is written.
TEST_F(StoreTest, WritesTheFileByteForByte) {
    ASSERT_TRUE(store.add(database("a1", 14333, DbKind::Postgres), "[common]\n", std::nullopt));
    ASSERT_TRUE(store.add(share("b2", "link-user"), "", std::string_view("s3cret\n")));
    EXPECT_EQ(read_file(folder / "connections.json"), R"([
  {
    "id": "a1",
    "kind": {
      "type": "database",
      "port": 14333,
      "db": "postgres"
    },
    "customerName": "Acme",
    "pcName": "PC-1",
    "server": "acme.example:1433",
    "createdAt": "2026-05-04T03:02:01.250Z"
  },
  {
    "id": "b2",
    "kind": {
      "type": "share",
      "user": "link-user"
    },
    "customerName": "Acme",
    "pcName": "HQ",
    "server": "hq.example",
    "createdAt": "2026-05-04T03:02:01Z"
  }
])");
    EXPECT_EQ(read_file(folder / "frpc-a1.toml"), "[common]\n");
    EXPECT_EQ(read_file(folder / "frpc-b2.toml"), "");
    // The secret was handed over with a newline at its end, which secret() does not return.
    EXPECT_EQ(*store.secret("b2"), "s3cret");
    for (const char* f : {"frpc-a1.toml", "frpc-b2.toml", "link-b2.secret"}) EXPECT_EQ(file_mode(folder / f), 0600u) << f;
    // A temporary file still present after a successful change would mean it was never moved into
    // place.
    EXPECT_FALSE(std::filesystem::exists(folder / "connections.json.tmp"));
    EXPECT_FALSE(std::filesystem::exists(folder / "frpc-a1.toml.tmp"));
    // A share has no port of its own, so only the database connection contributes one.
    EXPECT_EQ(*store.ports(), std::vector<std::uint16_t>{14333});
}

TEST_F(StoreTest, ReadsAnyLayoutAndWritesItBackInTheFixedFormat) {
    // Differs from the written format in key order, unknown keys, a missing "db" and a time with
    // an offset, yet it is still valid input.
    write_file(folder / "connections.json", R"([{"server": "s", "createdAt": "2026-05-04T05:02:01+02:00",
        "kind": {"port": 15000, "extra": 1, "type": "database"}, "pcName": "p", "unknown": [1, {}],
        "customerName": "c", "id": "x"}])");
    auto list = store.list();
    ASSERT_TRUE(list) << list.error().message;
    ASSERT_EQ(list->size(), 1u);
    // A database entry without "db" counts as SQL Server.
    EXPECT_EQ(list->front().database()->db, DbKind::SqlServer);
    // Times are normalised to UTC: 05:02:01 at +02:00 is 03:02:01Z.
    EXPECT_EQ(format_time(list->front().createdAt), "2026-05-04T03:02:01Z");
    // Passing the entry back unchanged makes the store rewrite the list, which drops the unknown
    // keys and fills in the default kind.
    ASSERT_TRUE(store.update(list->front()));
    std::string text = read_file(folder / "connections.json");
    EXPECT_NE(text.find("\"db\": \"sqlserver\""), std::string::npos);
    EXPECT_EQ(text.find("unknown"), std::string::npos);
    EXPECT_EQ(text.find("extra"), std::string::npos);
    EXPECT_EQ(text, connections_text(*list));
}

TEST_F(StoreTest, UnreadableFilesFailAndAreLeftAlone) {
    // One defect per text: an empty file (which, unlike a missing one, is an error), an object in
    // place of an array, a repeated key, no createdAt, an unknown type, a port above 65535, an
    // unknown database name, a numeric id and a time that does not parse.
    const char* bad[] = {
        "",
        "{}",
        R"([{"id": "x", "id": "y"}])",
        R"([{"id": "x", "kind": {"type": "share", "user": "u"}, "customerName": "c", "pcName": "p", "server": "s"}])",
        R"([{"id": "x", "kind": {"type": "ftp"}, "customerName": "c", "pcName": "p", "server": "s", "createdAt": "2026-01-01T00:00:00Z"}])",
        R"([{"id": "x", "kind": {"type": "database", "port": 70000}, "customerName": "c", "pcName": "p", "server": "s", "createdAt": "2026-01-01T00:00:00Z"}])",
        R"([{"id": "x", "kind": {"type": "database", "port": 1, "db": "oracle"}, "customerName": "c", "pcName": "p", "server": "s", "createdAt": "2026-01-01T00:00:00Z"}])",
        R"([{"id": 7, "kind": {"type": "share", "user": "u"}, "customerName": "c", "pcName": "p", "server": "s", "createdAt": "2026-01-01T00:00:00Z"}])",
        R"([{"id": "x", "kind": {"type": "share", "user": "u"}, "customerName": "c", "pcName": "p", "server": "s", "createdAt": "yesterday"}])",
    };
    for (const char* text : bad) {
        write_file(folder / "connections.json", text);
        auto list = store.list();
        auto ports = store.ports();
        ASSERT_FALSE(list) << text;
        ASSERT_FALSE(ports) << text;
        EXPECT_EQ(list.error().message, "read connections.json");
        EXPECT_EQ(ports.error().message, "read connections.json");
        // Both changes must read the list before they can write it, so they fail here. Carrying on
        // with an empty list instead would overwrite entries that might still be recovered by
        // hand.
        EXPECT_FALSE(store.add(database("n", 1), "cfg", std::nullopt));
        EXPECT_FALSE(store.remove("x"));
        EXPECT_EQ(read_file(folder / "connections.json"), text);
        // A failed add leaves no file of the connection behind.
        EXPECT_FALSE(std::filesystem::exists(folder / "frpc-n.toml"));
    }
}

TEST_F(StoreTest, RemoveDeletesEveryFileOfTheConnectionOnly) {
    ASSERT_TRUE(store.add(share("a", "u"), "cfg", std::string_view("sec")));
    ASSERT_TRUE(store.add(database("b", 2000), "cfg", std::nullopt));
    // The log and the half-written temporary file are planted directly, because remove has to
    // clear them although no call in this test made them.
    write_file(folder / "frpc-a.log", "log");
    write_file(folder / "frpc-a.toml.tmp", "half");
    ASSERT_TRUE(store.remove("a"));
    for (const char* f : {"frpc-a.toml", "frpc-a.log", "link-a.secret", "frpc-a.toml.tmp"})
        EXPECT_FALSE(std::filesystem::exists(folder / f)) << f;
    // Only files carrying the removed id may go.
    EXPECT_TRUE(std::filesystem::exists(folder / "frpc-b.toml"));
    ASSERT_EQ(store.list()->size(), 1u);
    // Gone already, or never stored: both succeed and save the list unchanged.
    ASSERT_TRUE(store.remove("a"));
    ASSERT_TRUE(store.remove("nope"));
    EXPECT_EQ(store.list()->size(), 1u);
}

// Ids become part of file names, so one holding a path separator or dots, or an empty one, must be
// refused before any path is built from it. Remove still succeeds, as it does for other ids that
// are not stored, but touches nothing outside the folder.
TEST_F(StoreTest, UnsafeIdsNeverNameAFile) {
    write_file(dir / "data" / "frpc-.toml", "outside");
    for (const char* id : {"../x", "a/b", "..", ""}) {
        EXPECT_FALSE(store.add(database(id, 1), "cfg", std::nullopt)) << id;
        EXPECT_FALSE(store.set_config(id, "cfg")) << id;
        EXPECT_FALSE(store.secret(id)) << id;
        EXPECT_TRUE(store.remove(id)) << id;
    }
    EXPECT_EQ(read_file(dir / "data" / "frpc-.toml"), "outside");
    EXPECT_FALSE(std::filesystem::exists(dir / "data" / "x.toml"));
}

// Widening the mode by hand counts as a deliberate choice, so set_config has to carry it over to
// the file that replaces the old one.
TEST_F(StoreTest, SetConfigReplacesWholeAndKeepsAWiderMode) {
    ASSERT_TRUE(store.add(database("c", 3000), "first", std::nullopt));
    ::chmod((folder / "frpc-c.toml").c_str(), 0644);
    ASSERT_TRUE(store.set_config("c", "second"));
    EXPECT_EQ(read_file(folder / "frpc-c.toml"), "second");
    EXPECT_EQ(file_mode(folder / "frpc-c.toml"), 0644u);
    // A write that cannot happen keeps the last good configuration.
    std::filesystem::create_directory(folder / "frpc-c.toml.tmp");
    // A directory now occupies the temporary name, so the new text cannot be written there. The
    // error names the final path, not the temporary one.
    auto r = store.set_config("c", "third");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "write " + (folder / "frpc-c.toml").string());
    EXPECT_EQ(read_file(folder / "frpc-c.toml"), "second");
}

TEST_F(StoreTest, FailedSaveLeavesTheFileAndTheNewConnectionsFilesGone) {
    ASSERT_TRUE(store.add(database("keep", 3000), "cfg", std::nullopt));
    std::string before = read_file(folder / "connections.json");
    std::filesystem::create_directory(folder / "connections.json.tmp");  // fails even as root
    // The list cannot be saved, so whatever add put down for the new connection has to be taken
    // back; otherwise a configuration and a secret would remain that no list entry refers to.
    auto r = store.add(share("new", "u"), "cfg", std::string_view("sec"));
    ASSERT_FALSE(r);
    // Here the system's error is part of the message, whereas the failed set_config above has only
    // the action and path there.
    EXPECT_NE(r.error().message.find("os error"), std::string::npos);
    EXPECT_EQ(read_file(folder / "connections.json"), before);
    EXPECT_FALSE(std::filesystem::exists(folder / "frpc-new.toml"));
    EXPECT_FALSE(std::filesystem::exists(folder / "link-new.secret"));
}

TEST_F(StoreTest, SecretTrimsWhiteSpaceAndNamesAMissingFile) {
    // Written past add, so the white space certainly reaches the disk and the trimming seen below
    // happens when the secret is read.
    ASSERT_TRUE(Store::write_private(folder / "link-s.secret", "  abc\r\n"));
    EXPECT_EQ(*store.secret("s"), "abc");
    EXPECT_EQ(store.secret("none").error().message, "read the link secret");
}

// A link planted at a name the store writes must not steer the write elsewhere. Both final and
// temporary names are tried.
TEST_F(StoreTest, LinksAtItsNamesAreReplacedNeverFollowed) {
    struct Case {
        const char* link;     // planted in the folder, to a 0644 file outside
        const char* written;  // the file the change leaves, 0600 and no link
        std::function<Result<void>()> change;
    };
    const Case cases[] = {
        {"frpc-c.toml", "frpc-c.toml", [&] { return store.set_config("c", "new"); }},
        {"frpc-c.toml.tmp", "frpc-c.toml", [&] { return store.set_config("c", "new"); }},
        {"link-s.secret", "link-s.secret", [&] { return store.add(share("s", "u"), "cfg", std::string_view("sec")); }},
        {"connections.json.tmp", "connections.json", [&] { return store.save({}); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.link);
        TempDir outside;
        write_file(outside / "target", "outside");
        ::chmod((outside / "target").c_str(), 0644);
        std::filesystem::create_symlink(outside / "target", folder / c.link);
        auto r = c.change();
        ASSERT_TRUE(r) << r.error().message << ": " << r.error().cause;
        // Content and mode are checked separately, since following the link merely to set
        // permissions would also alter the outside file.
        EXPECT_EQ(read_file(outside / "target"), "outside");
        EXPECT_EQ(file_mode(outside / "target"), 0644u);
        // symlink_status looks at the name itself; plain status would follow a surviving link and
        // report a regular file.
        EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(folder / c.written)));
        // The 0644 of the link's target is not taken over, unlike the mode of a regular file that
        // set_config replaces.
        EXPECT_EQ(file_mode(folder / c.written), 0600u);
        // Clears what this case wrote, or the second case would find the frpc-c.toml of the first.
        // Deleting the tree removes a link, not what it points at.
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
    }
}

// Opening a FIFO for reading normally waits until a writer appears, so the store must find out
// what the name is without blocking.
TEST_F(StoreTest, AListThatIsNoFileOrTooLargeIsRefusedWithoutWaiting) {
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path&)> plant;
        const char* cause;
    };
    // The oversized text is 17 MiB of spaces between two brackets. That is valid JSON for an empty
    // list, so size is the only ground for refusing it.
    const Case cases[] = {
        {"a FIFO", [](const std::filesystem::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); },
         "Not a regular file"},
        {"a folder", [](const std::filesystem::path& f) { std::filesystem::create_directory(f); },
         "Is a directory (os error 21)"},
        {"past the size limit",
         [](const std::filesystem::path& f) { write_file(f, "[" + std::string(17 << 20, ' ') + "]"); },
         "File too large (os error 27)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::path file = folder / "connections.json";
        std::filesystem::remove_all(file);
        c.plant(file);
        // Should a read wait on the FIFO after all, a late writer ends it, so the test fails rather than hangs.
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
        // Waits up to 3 seconds for the read to finish. If it has not, opening and closing the
        // write end gives a stuck reader its end of file. O_NONBLOCK makes that open fail rather
        // than wait when nobody is reading.
        std::thread unblock([&] {
            std::unique_lock lock(m);
            if (cv.wait_for(lock, std::chrono::seconds(3), [&] { return done; })) return;
            int fd = ::open(file.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) ::close(fd);
        });
        auto start = std::chrono::steady_clock::now();
        auto list = store.list();
        // The 2 second limit is below the helper's 3, so a read that had to be rescued still fails
        // the test.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
        {
            // Setting the flag under the lock means the helper cannot miss it between testing its
            // condition and going to sleep.
            std::lock_guard lock(m);
            done = true;
        }
        cv.notify_one();
        // Joined before the ASSERT below, which may return early: destroying a thread that is
        // still joinable ends the whole program.
        unblock.join();
        ASSERT_FALSE(list);
        EXPECT_EQ(list.error().message, "read connections.json");
        EXPECT_EQ(list.error().cause, c.cause);
    }
}

TEST_F(StoreTest, EveryListSeesTheFileAsItIsNow) {
    ASSERT_TRUE(store.add(database("a1", 14333), "", std::nullopt));
    // This read gives the store a chance to remember the list, so the later one would show a stale
    // answer.
    ASSERT_TRUE(store.list());
    // Rewritten in place from outside: same size, same inode, its times put back.
    auto path = folder / "connections.json";
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    std::string text = read_file(path);
    // Five digits replace five, which keeps the size the same and lets pwrite overwrite the text
    // without truncating.
    text.replace(text.find("14333"), 5, "14334");
    int fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
    // Restores access and modification times only; the inode's change time cannot be set this way
    // and still moves.
    timespec times[2] = {before.st_atim, before.st_mtim};
    ::futimens(fd, times);
    ::close(fd);
    auto list = store.list();
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ(list->front().database()->port, 14334);
    // A file broken after a good read fails again, and a good one read again after it is read whole.
    write_file(path, "[{");
    EXPECT_FALSE(store.list());
    write_file(path, text);
    ASSERT_TRUE(store.list());
    EXPECT_EQ(store.list()->front().database()->port, 14334);
}

// Each change reads the list and writes it back, so two running at once could drop one another's
// entries unless the store puts them in sequence.
TEST_F(StoreTest, ConcurrentChangesLoseNothing) {
    constexpr int threads = 8, each = 25;
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            for (int i = 0; i < each; ++i) {
                // Ids are unique across threads, but ports repeat: eight threads add port 2000,
                // and add accepts that.
                std::string id = "t" + std::to_string(t) + "-" + std::to_string(i);
                ASSERT_TRUE(store.add(database(id, static_cast<std::uint16_t>(2000 + i)), "cfg", std::nullopt));
                if (i % 2 == 0) {
                    auto c = database(id, static_cast<std::uint16_t>(9000 + i));
                    ASSERT_TRUE(store.update(c));
                }
                if (i % 5 == 0) ASSERT_TRUE(store.remove(id));
            }
        });
    for (auto& th : pool) th.join();
    auto list = store.list();
    ASSERT_TRUE(list);
    // Of the 25 indexes, 0, 5, 10, 15 and 20 are removed again, so 20 remain per thread and 160 in
    // all.
    EXPECT_EQ(list->size(), static_cast<std::size_t>(threads * (each - 5)));
    for (const auto& c : *list) {
        // Recovers the index from the id. "t3-12" gives 12, which is even and was updated to port
        // 9012; "t3-7" gives 7 and keeps 2007.
        int i = std::stoi(c.id.substr(c.id.find('-') + 1));
        EXPECT_EQ(c.database()->port, i % 2 == 0 ? 9000 + i : 2000 + i) << c.id;
    }
}

}  // namespace store_test
}  // namespace zbc
