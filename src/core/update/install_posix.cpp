// What installing a bundle means on every POSIX system; install_linux.cpp and install_mac.mm add where
// the bundle is, how the package is unpacked in a folder and how two bundles trade places.
#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>

#include "core/base/identity.hpp"
#include "core/base/libarchive.hpp"
#include "core/update/install.hpp"
#include "core/update/install_os.hpp"
#include "core/base/json.hpp"

// Swaps an installed bundle for an unpacked package and can put the old one back. The calls go in
// the order locate, prepare, install, restart, with undo when the restart fails, and the Bundle
// filled by locate is what they share. install builds the new tree in the "bundle" folder inside
// the work folder, flushes it, checks it and exchanges it with the root. After that the same path
// holds the previous bundle, which undo needs, so the work folder must stay until the restart is
// settled. Failures come back as values carrying text for the user.
extern char** environ;

namespace zbc::install {

namespace {

// Unpacked bundles are small; a package that inflates past this is refused.
constexpr std::uint64_t unpacked_ceiling = 2ull * 1024 * 1024 * 1024;

// Reads errno at the moment of the call, so nothing that may change errno can come between the
// failed call and this one.
std::string errno_text() { return os_error_text(errno); }

// check_bundle compares all three strings; locate has no version to expect and compares only the
// application and the platform.
struct Marker {
    std::string application, version, platform;
};

// The marker must be a file of its own: O_NOFOLLOW makes the open fail on a symbolic link, which
// is then reported like an absent marker.
Result<Marker> read_marker(const fs::path& root) {
    fs::path file = root / os::marker_in();
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return fail(fmt::format("{} has no {}", root.string(), os::marker_in().string()));
    std::string text;
    char buf[4096];
    // Reading stops once 64 KiB are held, so an oversized marker cannot fill the memory.
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0 && text.size() < 65536) text.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    auto doc = parse_json(text);
    if (!doc) return fail(fmt::format("{} is not valid: {}", file.string(), doc.error().text()));
    auto f = Fields::of(*doc);
    if (!f) return fail(fmt::format("{} is not valid: {}", file.string(), f.error().text()));
    Marker m;
    // Each key is paired with the member it fills, so the three share one lookup and one error
    // text; the first that fails ends the read.
    for (auto [key, slot] : {std::pair{"application", &m.application}, std::pair{"version", &m.version},
                             std::pair{"platform", &m.platform}}) {
        auto v = f->string(key);
        if (!v) return fail(fmt::format("{} is not valid: {}", file.string(), v.error().text()));
        *slot = *v;
    }
    return m;
}

// Serves files and folders alike: fsync on a folder covers its entries, which is what makes a new
// or renamed name last. Best effort, as a path that cannot be opened is passed over.
void sync_path(const fs::path& p) {
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

// Every file and folder of the new bundle reaches the disk before the swap makes it the installed one.
void sync_tree(const fs::path& root) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        // Links are left out because sync_path opens with O_NOFOLLOW and could not open them;
        // their names are covered by the flush of their folder.
        if (!it->is_symlink(ec)) sync_path(it->path());
    }
    // The iterator gives what is below the root but not the root itself.
    sync_path(root);
}

// Copies the data of one entry, each block at its own offset. The caller keeps `total` across
// entries, so the ceiling holds for the whole package: with three files of 800 MiB the third one
// passes 2048 MiB and is refused.
Result<void> copy_data(const LibArchive& la, archive* in, archive* out, std::uint64_t& total) {
    const void* buf;
    std::size_t size;
    la_int64_t offset;
    while (true) {
        int r = la.read_data_block(in, &buf, &size, &offset);
        if (r == ARCHIVE_EOF) return {};
        if (r != ARCHIVE_OK) return fail(fmt::format("the package cannot be unpacked ({}).", la.error_string(in)));
        // Counted before the write, so the block that crosses the ceiling does not reach the disk.
        total += size;
        if (total > unpacked_ceiling) return fail("the package unpacks to more than 2 GiB.");
        if (la.write_data_block(out, buf, size, offset) != ARCHIVE_OK)
            return fail(fmt::format("the package cannot be unpacked ({}).", la.error_string(out)));
    }
}

}  // namespace

// Moves entries from a reader to a disk writer one at a time. Names are relative, so the calling
// thread's current folder decides where they land. A failure leaves a partial tree behind, which
// goes when the caller removes the work folder.
Result<void> os::unpack_here(const fs::path& package) {
    const auto& lib = libarchive();
    if (!lib) return fail(fmt::format("the package cannot be unpacked: {} ({}).", lib.error().message, lib.error().cause));
    const LibArchive& la = *lib;
    // The free functions are the deleters, so every early return below releases both handles.
    std::unique_ptr<archive, int (*)(archive*)> in(la.read_new(), la.read_free);
    std::unique_ptr<archive, int (*)(archive*)> out(la.write_disk_new(), la.write_free);
    la.read_support_filter_gzip(in.get());
    la.read_support_format_tar(in.get());
    // PERM applies each entry's mode exactly, without the umask, which is why the mode is masked
    // before each header is written.
    la.write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                             ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS);
    // The current folder is already the destination here, so a relative package path would be
    // looked up inside it.
    if (la.read_open_filename(in.get(), package.c_str(), 1 << 16) != ARCHIVE_OK)
        return fail(fmt::format("the package is not a gzip'd tar ({}).", la.error_string(in.get())));
    std::uint64_t total = 0;
    int entries = 0;
    while (true) {
        archive_entry* e = nullptr;
        int r = la.read_next_header(in.get(), &e);
        if (r == ARCHIVE_EOF) break;
        if (r != ARCHIVE_OK)
            return fail(fmt::format("the package cannot be unpacked ({}).", la.error_string(in.get())));
        std::string name = la.entry_pathname(e) != nullptr ? la.entry_pathname(e) : "";
        auto type = la.entry_filetype(e);
        // A hard link in a tar can carry the type of a regular file, so it is recognised by its
        // link target before the type is looked at.
        if (la.entry_hardlink(e) != nullptr || (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK))
            return fail(fmt::format("the package holds {}, which is neither a file, a folder nor a link.", name));
        if (name.empty()) return fail("the package holds an entry without a name.");
        // No set-user-id or set-group-id bits, nothing writable by others.
        la.entry_set_perm(e, la.entry_perm(e) & 0755);
        if (la.write_header(out.get(), e) != ARCHIVE_OK)
            return fail(fmt::format("the package cannot be unpacked ({}).", la.error_string(out.get())));
        // Folders and symbolic links are complete with their header; only files have data to copy.
        if (type == AE_IFREG)
            if (auto c = copy_data(la, in.get(), out.get(), total); !c) return c;
        if (la.write_finish_entry(out.get()) != ARCHIVE_OK)
            return fail(fmt::format("the package cannot be unpacked ({}).", la.error_string(out.get())));
        ++entries;
    }
    // The writer sets the times and modes of folders when it closes, so errors can still appear
    // here. The deleter would close it too, but its result would be lost.
    if (la.write_close(out.get()) != ARCHIVE_OK)
        return fail(fmt::format("the package cannot be unpacked ({}).", la.error_string(out.get())));
    // A tar without entries reads without error, so it has to be refused separately.
    if (entries == 0) return fail("the package is empty.");
    return {};
}

// libarchive's secure-extraction checks judge the whole path from the current folder, so the package is
// unpacked with relative names on a thread of its own whose current folder is `dest`.
Result<void> os::unpack(const fs::path& package, const fs::path& dest) {
    Result<void> result;
    // The worker writes `result` and this thread reads it only after the join, so no lock is
    // needed.
    std::thread worker([&] {
        if (chdir_this_thread(dest) != 0) {
            // errno belongs to the thread, so it must be read here and not after the join.
            result = fail("the package cannot be unpacked.", os_error_text(errno));
            return;
        }
        result = unpack_here(package);
    });
    worker.join();
    return result;
}

namespace {

// Runs `exe --version` and gives its first line, within the time limit.
Result<std::string> version_of(const fs::path& exe) {
    int out[2];
    // Both ends close on exec. The child keeps only the copy that dup2 makes as its standard
    // output, so the pipe ends when the child's output does.
    if (::pipe2(out, O_CLOEXEC) != 0) return fail("the new version cannot be started.", errno_text());
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::string path = exe.string();
    std::string flag = "--version";
    char* argv[] = {path.data(), flag.data(), nullptr};
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, path.c_str(), &fa, nullptr, argv, environ);
    // The parent's write end is closed next as well; while it stayed open, the read loop would
    // never see the end of the output.
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    // posix_spawn returns its error number instead of setting errno, so the text is made from rc.
    if (rc != 0) {
        ::close(out[0]);
        return fail(fmt::format("the new version cannot be started ({}).", os_error_text(rc)));
    }
    std::string text;
    // One deadline covers the whole answer, so a program that prints a byte now and then cannot
    // extend it.
    auto end = std::chrono::steady_clock::now() + timings().updateVersionCheck;
    bool timed_out = false;
    while (true) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        // The cast drops fractions, so less than a millisecond counts as expired. poll is
        // therefore never given a negative time, which would mean waiting without limit.
        if (left.count() <= 0) {
            timed_out = true;
            break;
        }
        pollfd p{out[0], POLLIN, 0};
        int n = ::poll(&p, 1, static_cast<int>(left.count()));
        if (n < 0 && errno == EINTR) continue;
        // A poll that timed out goes back to the top, where the deadline check ends the loop.
        if (n <= 0) continue;
        char buf[256];
        ssize_t got = ::read(out[0], buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        // Output past about 4 KiB is still read but dropped, so the child does not block on a full
        // pipe.
        if (text.size() < 4096) text.append(buf, static_cast<std::size_t>(got));
    }
    ::close(out[0]);
    // The kill comes before waitpid, which would otherwise wait for a program that hangs. The
    // child is reaped on both paths.
    if (timed_out) ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (timed_out) return fail("the new version did not answer --version in time.");
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return fail("the new version failed to run --version.");
    // "1.4.0\n" becomes "1.4.0"; output without a line end is kept whole.
    if (auto nl = text.find('\n'); nl != std::string::npos) text.resize(nl);
    return text;
}

// The unpacked tree must be the bundle of `version` for this platform before it may replace anything.
Result<void> check_bundle(const Bundle& bundle, const fs::path& root, std::string_view version) {
    // The marker and the files are checked first and the program is run last, so nothing from the
    // tree is executed unless the rest fits.
    auto m = read_marker(root);
    if (!m) return fail(fmt::format("the new bundle is not valid: {}.", m.error().message));
    if (m->application != identity::package || m->platform != platform() || m->version != version)
        return fail(fmt::format("the new bundle is for {} {} on {}, not {} {} on {}.", m->application, m->version,
                                m->platform, identity::package, version, platform()));
    fs::path exe = root / bundle.inner;
    struct stat st {};
    // lstat does not follow links, so a symbolic link in the executable's place is refused.
    if (::lstat(exe.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & S_IXUSR) == 0)
        return fail(fmt::format("the new bundle has no executable {}.", bundle.inner.string()));
    // frpc sits beside the executable.
    if (::lstat((exe.parent_path() / "frpc").c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return fail("the new bundle has no frpc.");
    // The marker only states a version; running the program shows that it starts on this system
    // and reports the same one.
    auto printed = version_of(exe);
    if (!printed) return std::unexpected(printed.error());
    if (*printed != version)
        return fail(fmt::format("the new executable says it is version {}, not {}.", valid_utf8(*printed), version));
    return {};
}

}  // namespace

// Fills the Bundle from the path alone, then lets the marker confirm it. On Linux /opt/tool/prog
// gives the root /opt/tool, the inner path "prog" and the work folder /opt/.tool.update.
Result<Bundle> locate(const fs::path& executable) {
    if (executable.empty() || !executable.has_parent_path())
        return fail("the running program's path cannot be found.");
    Bundle b;
    b.root = os::root_of(executable);
    b.inner = executable.lexically_relative(b.root);
    auto m = read_marker(b.root);
    if (!m) return fail(fmt::format("this copy was not installed from a release bundle ({}).", m.error().message));
    if (m->application != identity::package || m->platform != platform())
        return fail(fmt::format("{} is a bundle of {} for {}, not of {} for {}.", b.root.string(), m->application,
                                m->platform, identity::package, platform()));
    fs::path parent = b.root.parent_path();
    // The exchange changes an entry of the parent, and moving a folder to another parent needs
    // write access to the folder itself, so both are tested. A root that is its own parent has
    // nothing beside it to swap with.
    if (b.root == parent || ::access(parent.c_str(), W_OK) != 0 || ::access(b.root.c_str(), W_OK) != 0)
        return fail(fmt::format("the folder {} cannot be changed by this user.", parent.string()));
    // The work folder shares the bundle's parent because an exchange cannot cross file systems.
    b.work = parent / ("." + b.root.filename().string() + ".update");
    return b;
}

// mkdir fails on an existing folder, so leftovers that could not be removed stop the update here
// instead of mixing with it.
Result<void> prepare(const Bundle& bundle) {
    remove_leftovers(bundle);
    if (::mkdir(bundle.work.c_str(), 0700) != 0)
        return fail(fmt::format("the folder {} cannot be created ({}).", bundle.work.string(), errno_text()));
    return {};
}

// Errors are ignored and an absent work folder is fine. After a swap this folder holds the
// previous bundle, so calling this gives up the chance to undo.
void remove_leftovers(const Bundle& bundle) {
    std::error_code ec;
    // An unpacked tree may hold read-only folders.
    for (auto it = fs::recursive_directory_iterator(bundle.work, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        // The iterator enters a folder on the next increment, after its mode was changed. chmod
        // follows links, so links are skipped to leave what they point to alone.
        if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
    }
    fs::remove_all(bundle.work, ec);
}

// Needs the work folder from prepare, and fails if an unpacked tree is already there. Up to the
// exchange, everything is written inside the work folder.
Result<void> install(const Bundle& bundle, const fs::path& package, std::string_view version,
                     const std::function<void(std::string_view)>& step) {
    fs::path fresh = bundle.work / "bundle";
    if (::mkdir(fresh.c_str(), 0755) != 0)
        return fail(fmt::format("the folder {} cannot be created ({}).", fresh.string(), errno_text()));
    if (auto r = os::unpack(package, fresh); !r) return r;
    sync_tree(fresh);
    step("unpacked");
    if (auto r = check_bundle(bundle, fresh, version); !r) return r;
    step("checked");
    // From here on `fresh` names the previous bundle, the path that undo swaps back.
    if (os::exchange(fresh, bundle.root) != 0)
        return fail(fmt::format("the new bundle could not take the place of {} ({}).", bundle.root.string(),
                                errno_text()));
    // The exchange changed one entry in each of these two folders, so both are flushed.
    sync_path(bundle.root.parent_path());
    sync_path(bundle.work);
    step("swapped");
    return {};
}

// Repeats the exchange in the other direction, so it works only while the work folder still holds
// the previous bundle. The rejected one ends up there and goes with the leftovers.
Result<void> undo(const Bundle& bundle) {
    fs::path previous = bundle.work / "bundle";
    if (os::exchange(previous, bundle.root) != 0)
        return fail(fmt::format("the previous bundle could not be put back ({}).", errno_text()));
    sync_path(bundle.root.parent_path());
    return {};
}

namespace {

// Only the standard streams pass to the new version. Asio's sockets (the instance socket and its
// connections) and other libraries' files are made without close-on-exec; kept, they would stay open
// in the new version for good, and the window process would never see its connection end.
void close_on_exec_beyond_standard_streams() {
    DIR* dir = ::opendir("/dev/fd");
    if (dir == nullptr) return;
    const int own = ::dirfd(dir);
    std::vector<int> fds;
    while (const dirent* e = ::readdir(dir)) {
        char* end = nullptr;
        long fd = std::strtol(e->d_name, &end, 10);
        // Drops "." and "..", which are not numbers, and the descriptor of the listing itself,
        // which closedir closes.
        if (end != e->d_name && *end == '\0' && fd > 2 && fd != own) fds.push_back(static_cast<int>(fd));
    }
    ::closedir(dir);
    for (int fd : fds) {
        // The descriptors are marked, not closed: if the exec fails, this process goes on and
        // still needs them.
        int flags = ::fcntl(fd, F_GETFD);
        if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
}

}  // namespace

// `arguments` does not include the program name, which is put first here. The root already holds
// the new bundle, so this path leads to the new executable.
Error restart(const Bundle& bundle, const std::vector<std::string>& arguments) {
    std::string path = (bundle.root / bundle.inner).string();
    std::vector<std::string> strings{path};
    strings.insert(strings.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    argv.reserve(strings.size() + 1);
    // The pointers lead into `strings`, which must stay unchanged until the exec.
    for (auto& s : strings) argv.push_back(s.data());
    argv.push_back(nullptr);
    // Not fflush(nullptr): that would wait for stdin's lock, held by the thread reading commands.
    std::fflush(stdout);
    // An exec discards what stdio still holds in its buffers, so output is flushed first.
    std::fflush(stderr);
    close_on_exec_beyond_standard_streams();
    ::execv(path.c_str(), argv.data());
    return Error{fmt::format("the new version could not be started ({}).", errno_text()), path};
}

}  // namespace zbc::install
