#include "core/connections/wakes.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <poll.h>
#include <sys/socket.h>

#include "core/base/door.hpp"
#include "core/connections/core.hpp"

namespace zbc {

using namespace asio::experimental::awaitable_operators;
using asio::experimental::as_tuple;

namespace {

// A clock gap larger than this between two looks at them is a suspend, not a late timer.
constexpr Millis suspend_gap{5'000};

// How long after the start the login manager's sleep signal is listened for.
constexpr Millis sleep_watch_after{2'000};

// A test build may fake one resume this long after start.
std::optional<Millis> faked_resume() {
    const auto& fault = door().fault;
    const JsonNode* after = fault ? fault->find("fakeResumeAfter") : nullptr;
    if (after == nullptr || after->type != JsonNode::Type::Number) return std::nullopt;
    char* end = nullptr;
    long long ms = std::strtoll(after->text.c_str(), &end, 10);
    if (end == nullptr || *end != '\0' || ms < 0) return std::nullopt;
    return Millis{ms};
}

}  // namespace

void Core::wake(bool all) const {
    auto list = shared_->store->list();
    if (!list) return;
    for (const auto& c : *list) {
        // Halted, stopped or not yet started tunnels stay as they are; so does a share without a keeper.
        bool running = shared_->supervisor->is_running(c.id);
        auto status = shared_->supervisor->status(c.id);
        bool connected = status && status->state == State::Connected;
        if (running && (all || !connected)) shared_->supervisor->start(c);
        if (c.share() && shared_->watchers.get(c.id) && (all || !connected)) watch_share(c);
    }
}

void Core::watch_wakes() const {
    if (shared_->watching_wakes.exchange(true)) return;
    if (auto after = faked_resume())
        shared_->runtime.spawn([core = *this, after = *after]() -> Awaitable<void> {
            co_await sleep_for(after);
            core.wake(true);
        });
    // The clocks' reading at the last resume handled, so that one resume restarts the tunnels once,
    // whichever of the login manager and the clocks tells first.
    auto suspended = std::make_shared<std::atomic<long long>>(suspended_so_far().count());
    shared_->runtime.spawn([core = *this, suspended, runtime = &shared_->runtime]() -> Awaitable<void> {
        // Not at the start itself: the bus is opened in the blocking pool, whose threads a start that
        // blocks on nothing never makes; a resume in the first seconds after a start changes nothing.
        co_await sleep_for(sleep_watch_after);
        if (!sleep_signal_may_exist()) co_return;
        auto opened = blocking(*runtime, [] { return std::shared_ptr<SleepSignal>(open_sleep_signal()); });
        std::shared_ptr<SleepSignal> sleep = co_await opened.wait();
        if (!sleep || sleep->fd() < 0) co_return;
        const int closing = runtime->closing_fd();
        for (;;) {
            // Waited on in the pool, level-triggered: the bus library reads its socket itself, and the
            // runtime's edge-triggered wait would lose what came while nothing waited. What came with
            // the answers while connecting is already read in, so it is handled before the wait.
            auto heard = blocking(*runtime, [sleep, closing]() -> std::optional<bool> {
                if (sleep->resumed()) return true;
                pollfd fds[2] = {{sleep->fd(), POLLIN, 0}, {closing, POLLIN, 0}};
                while (::poll(fds, closing >= 0 ? 2 : 1, -1) < 0 && errno == EINTR) {
                }
                if (closing >= 0 && fds[1].revents != 0) return std::nullopt;
                return sleep->resumed();
            });
            std::optional<bool> resumed = co_await heard.wait();
            if (!resumed) co_return;
            if (!*resumed) continue;
            suspended->store(suspended_so_far().count());
            core.wake(true);
        }
    });
    shared_->runtime.spawn([core = *this, suspended]() -> Awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        UniqueFd watch = open_address_watch();
        std::optional<asio::posix::stream_descriptor> changes;
        if (watch) changes.emplace(ex, watch.release());
        char first[8192];
        for (;;) {
            // Where no event tells of a resume, the clocks compared at a slow pace do.
            asio::steady_timer look(ex, timings().sleepCheck);
            bool changed = false;
            if (changes) {
                // A read, not a wait: the runtime's wait is edge-triggered across its threads, so a message
                // that came while nothing waited would wait for the next; a read tries the socket first.
                auto r = co_await (look.async_wait(as_tuple(asio::use_awaitable)) ||
                                   changes->async_read_some(asio::buffer(first), as_tuple(asio::use_awaitable)));
                if (r.index() == 1) {
                    auto [ec, n] = std::get<1>(r);
                    // ENOBUFS: the kernel dropped messages, which is a change all the same.
                    if (!ec || ec == asio::error::no_buffer_space) changed = true;
                    else if (ec != asio::error::operation_aborted) changes.reset();  // the clocks remain
                }
            } else {
                co_await look.async_wait(as_tuple(asio::use_awaitable));
            }
            if (changed && changes) {
                // A change comes as a burst of messages: let it settle, then read them all away.
                co_await sleep_for(timings().wakeSettle);
                char buf[8192];
                while (::recv(changes->native_handle(), buf, sizeof buf, MSG_DONTWAIT) > 0) {
                }
            }
            Millis now = suspended_so_far();
            bool resumed = now - Millis{suspended->exchange(now.count())} > suspend_gap;
            if (resumed || changed) core.wake(resumed);
        }
    });
}

}  // namespace zbc
