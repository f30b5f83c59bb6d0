/*
 * Moves lines to and from descriptors with poll, so that a stalled peer cannot block a stop.
 * LineWriter queues lines under a mutex and writes them on its own thread; wait_room and drain
 * watch the same queue through one condition variable. LineReader runs on its caller's thread,
 * cuts chunks into lines and refuses long ones. Both poll their descriptor together with a private
 * pipe, into which stopping writes a byte.
 */
#include "core/app/console.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace zbc {

namespace {

// On failure both ends become -1, which poll ignores and close_wake_pipe skips.
void open_wake_pipe(int (&fds)[2]) {
    if (::pipe(fds) != 0) {
        fds[0] = fds[1] = -1;
        return;
    }
    // Close-on-exec keeps the pipe from leaking into a program started by exec.
    for (int fd : fds) ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
}

void close_wake_pipe(int (&fds)[2]) {
    for (int& fd : fds)
        if (fd >= 0) ::close(std::exchange(fd, -1));
}

// The byte is never read back, so the pipe stays readable and a poll that begins after the wake
// sees it too.
void wake(int fd) {
    char b = 1;
    [[maybe_unused]] auto n = ::write(fd, &b, 1);
}

}  // namespace

// ---- the writer ----

LineWriter::LineWriter(int fd, std::size_t bound, std::function<void(int err)> failed)
    : fd_(fd), bound_(bound), failed_(std::move(failed)) {
    open_wake_pipe(wake_);
    // Started last, since run() uses the pipe and the other members at once.
    thread_ = std::thread([this] { run(); });
}

LineWriter::~LineWriter() {
    {
        std::lock_guard lock(m_);
        stopping_ = true;
    }
    // The thread may be waiting for lines or sitting in poll, so both are woken. The pipe is
    // closed only after the join, while nobody polls it any more.
    cv_.notify_all();
    wake(wake_[1]);
    thread_.join();
    close_wake_pipe(wake_);
}

void LineWriter::answer(std::string line) { queue(std::move(line), false); }

void LineWriter::event(std::string line) { queue(std::move(line), true); }

void LineWriter::queue(std::string line, bool event) {
    line += '\n';
    {
        std::lock_guard lock(m_);
        if (broken_ || stopping_) return;
        // back() exists here, because more than console_coalesce_from bytes are queued. Only an
        // event directly behind an equal event is dropped; an answer between them keeps both.
        if (event && queued_ > console_coalesce_from && lines_.back().event && lines_.back().text == line) return;
        queued_ += line.size();
        lines_.push_back({std::move(line), event});
    }
    cv_.notify_all();
}

bool LineWriter::wait_room() {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return queued_ <= bound_ || broken_ || stopping_; });
    return !broken_ && !stopping_;
}

bool LineWriter::drain(std::chrono::milliseconds limit) {
    std::unique_lock lock(m_);
    auto done = [&] { return lines_.empty() || broken_; };
    // The maximum means no limit and is waited for separately, as adding it to the current time
    // would overflow.
    if (limit == std::chrono::milliseconds::max()) {
        cv_.wait(lock, done);
        return true;
    }
    return cv_.wait_for(lock, limit, done);
}

void LineWriter::run() {
    while (true) {
        std::string_view text;
        {
            std::unique_lock lock(m_);
            cv_.wait(lock, [&] { return stopping_ || !lines_.empty(); });
            if (stopping_) return;
            // Only this thread takes lines off, and a deque keeps its elements in place as it grows.
            text = lines_.front().text;
        }
        // Written without the lock, so queuing goes on during a slow write. The line stays at the
        // front until it is out, so an empty queue tells drain that everything was written.
        int err = write_all(text);
        {
            std::lock_guard lock(m_);
            if (stopping_ || err < 0) return;
            if (err != 0) {
                broken_ = true;
                lines_.clear();
                queued_ = 0;
            } else {
                queued_ -= lines_.front().text.size();
                lines_.pop_front();
            }
        }
        cv_.notify_all();
        if (err != 0) {
            // Called without the mutex, so the callback may use this writer's queue.
            if (failed_) failed_(err);
            return;
        }
    }
}

int LineWriter::write_all(std::string_view text) {
    while (!text.empty()) {
        pollfd p[2] = {{fd_, POLLOUT, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        // -1 marks a stop; a failed write gives a positive errno, and run() tells the two apart by
        // sign.
        if (p[1].revents != 0) return -1;
        // Once the descriptor takes more, it takes PIPE_BUF bytes without blocking: a stop is never
        // stuck behind a stalled reader.
        ssize_t n = ::write(fd_, text.data(), std::min<std::size_t>(text.size(), PIPE_BUF));
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return errno;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

// ---- the reader ----

LineReader::LineReader(int fd, std::size_t cap) : fd_(fd), cap_(cap) { open_wake_pipe(wake_); }

LineReader::~LineReader() { close_wake_pipe(wake_); }

void LineReader::stop() { wake(wake_[1]); }

void LineReader::run(const Handlers& h) {
    constexpr std::size_t chunk_size = 64 * 1024;
    std::vector<char> chunk(chunk_size);
    std::string line;
    bool skipping = false;  // inside a line already refused as too long
    while (true) {
        if (h.before_read && !h.before_read()) return;
        pollfd p[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // A stop drops the unfinished line, whereas end of input or a read error leaves the loop
        // and hands it on below.
        if (p[1].revents != 0) return;
        ssize_t n = ::read(fd_, chunk.data(), chunk.size());
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) break;
        // Every whole line is handed on before the next read, so a restart by exec loses no more than
        // the part of a line read so far.
        std::string_view in(chunk.data(), static_cast<std::size_t>(n));
        while (!in.empty()) {
            std::size_t nl = in.find('\n');
            if (skipping) {
                if (nl == std::string_view::npos) break;
                skipping = false;
            } else if (line.size() + (nl == std::string_view::npos ? in.size() : nl) >= cap_) {
                line.clear();
                // If the newline is already in this chunk, the line is over and the next one is
                // read normally.
                skipping = nl == std::string_view::npos;
                h.too_long();
            } else if (nl == std::string_view::npos) {
                line.append(in);
            } else {
                line.append(in.substr(0, nl));
                h.line(line);
                line.clear();
            }
            if (nl == std::string_view::npos) break;
            in.remove_prefix(nl + 1);
        }
    }
    if (!skipping && !line.empty()) h.line(line);
}

}  // namespace zbc
