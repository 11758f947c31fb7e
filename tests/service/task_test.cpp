// The service core's abortable task handle and wake-up bell: what the control channel, the
// public offer and the mesh rely on when they wake a task, abort it from another thread, or wait
// for it to end.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/system_error.hpp>
#include <future>
#include <thread>

#include "service/bell.hpp"
#include "service/runtime.hpp"
#include "service/task_handle.hpp"
#include "support/manual_clock.hpp"

namespace vemo {
namespace {

using namespace std::chrono_literals;

TEST(Bell, RingBeforeWaitIsKeptAndAlarmWakes) {
    boost::asio::io_context io;
    auto strand = boost::asio::make_strand(io);
    auto bell = std::make_shared<Bell>(strand);
    int woken = 0;
    bell->ring();
    boost::asio::co_spawn(
        strand,
        [&]() -> boost::asio::awaitable<void> {
            co_await bell->wait();  // the earlier ring
            ++woken;
            co_await bell->wait_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(5));
            ++woken;
        },
        [](std::exception_ptr e) {
            if (e) std::rethrow_exception(e);
        });
    io.run_for(std::chrono::seconds(5));
    EXPECT_EQ(woken, 2);
}

// A task on a runtime of two workers that waits on a bell until told, with what ended each wait.
struct BellWaiter {
    Runtime runtime;
    asio::strand<asio::io_context::executor_type> strand = asio::make_strand(runtime.io());
    Bell bell{strand};
    test::ManualClock clock;

    // Runs one wait_until on the strand and tells how long it took and whether it threw.
    std::pair<std::chrono::milliseconds, bool> wait_until(MonoTime until) {
        auto task = [this, until]() -> asio::awaitable<std::chrono::milliseconds> {
            const auto start = std::chrono::steady_clock::now();
            co_await bell.wait_until(until, clock);
            co_return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        };
        auto done = asio::co_spawn(strand, task(), asio::use_future);
        if (done.wait_for(20s) != std::future_status::ready) return {20s, false};
        try {
            return {done.get(), false};
        } catch (const boost::system::system_error&) {
            return {0ms, true};
        }
    }
};

// The time of wait_until is read on the clock it is given: on a clock that tests move by hand,
// a time already reached ends the wait at once, one ahead ends it that much later.
TEST(Bell, WaitUntilIsMeasuredOnTheClockItIsGiven) {
    struct Case {
        const char* name;
        std::chrono::milliseconds ahead;  // of the clock's reading
        std::chrono::milliseconds at_least, below;
    };
    const Case cases[] = {
        {"already reached", -1000ms, 0ms, 5000ms},
        {"reached now", 0ms, 0ms, 5000ms},
        {"ahead", 150ms, 140ms, 10000ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BellWaiter waiter;
        waiter.clock.advance(1h);  // far from the real monotonic clock's reading either way
        auto [took, threw] = waiter.wait_until(waiter.clock.monotonic() + c.ahead);
        EXPECT_FALSE(threw);
        EXPECT_GE(took, c.at_least);
        EXPECT_LT(took, c.below);
    }
}

// Rings from another thread are kept for the waiter, several before one wait wake it once, and
// a ring during a wait ends it.
TEST(Bell, RingsFromAnyThreadWakeTheWaiterOnce) {
    BellWaiter waiter;
    std::thread([&] {
        waiter.bell.ring();
        waiter.bell.ring();
    }).join();
    std::promise<void> third_wait;
    auto task = [&]() -> asio::awaitable<std::vector<std::chrono::milliseconds>> {
        std::vector<std::chrono::milliseconds> took;
        for (auto limit : {20000ms, 300ms, 20000ms}) {
            if (took.size() == 2) third_wait.set_value();
            const auto start = std::chrono::steady_clock::now();
            co_await waiter.bell.wait_until(start + limit);
            took.push_back(
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start));
        }
        co_return took;
    };
    // Spawned after the rings: they reach the strand first.
    auto done = asio::co_spawn(waiter.strand, task(), asio::use_future);
    ASSERT_EQ(third_wait.get_future().wait_for(20s), std::future_status::ready);
    std::thread([&] { waiter.bell.ring(); }).join();
    ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
    auto took = done.get();
    ASSERT_EQ(took.size(), 3u);
    EXPECT_LT(took[0], 10000ms);  // the two rings
    EXPECT_GE(took[1], 290ms);    // nothing left of them: the wait ran to its time
    EXPECT_LT(took[2], 10000ms);  // the ring during the wait
}

// What the abortable tasks of the service are made to wait on.
asio::awaitable<void> wait_for_ever() {
    asio::steady_timer never(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    co_await never.async_wait(asio::use_awaitable);
}

asio::awaitable<void> wait_on(Bell& bell, std::atomic<int>& after_wait) {
    co_await bell.wait();
    ++after_wait;  // an aborted wait throws: never reached
}

asio::awaitable<void> return_at_once() { co_return; }

TEST(TaskHandle, AbortedFromAnotherThreadEndsAtItsWaitAndIsAwaited) {
    struct Case {
        const char* name;
        bool on_bell;
    };
    for (const Case& c : {Case{"timer", false}, Case{"bell", true}}) {
        SCOPED_TRACE(c.name);
        Runtime runtime;
        auto strand = asio::make_strand(runtime.io());
        Bell bell(strand);
        std::atomic<int> after_wait{0};
        std::atomic<int> ends{0};
        TaskHandle task =
            TaskHandle::spawn(strand, c.on_bell ? wait_on(bell, after_wait) : wait_for_ever(), [&ends] { ++ends; });
        EXPECT_TRUE(task.running());
        // Two waiters, on other executors, both see the end.
        auto first = asio::co_spawn(runtime.io(), task.ended(), asio::use_future);
        auto second = asio::co_spawn(asio::make_strand(runtime.io()), task.ended(), asio::use_future);
        std::thread([&task] {
            task.abort();
            task.abort();  // once is enough; twice does no harm
        }).join();
        ASSERT_EQ(first.wait_for(20s), std::future_status::ready);
        ASSERT_EQ(second.wait_for(20s), std::future_status::ready);
        EXPECT_FALSE(task.running());
        EXPECT_EQ(ends.load(), 1);
        EXPECT_EQ(after_wait.load(), 0);
        // Waiting for a task that has ended, and aborting it, end at once.
        task.abort();
        auto late = asio::co_spawn(runtime.io(), task.ended(), asio::use_future);
        EXPECT_EQ(late.wait_for(20s), std::future_status::ready);
    }
}

// Whoever sees the end may free what the end callback touches: running() and ended() tell the
// end only once the callback has returned. An abort while it runs does nothing.
TEST(TaskHandle, EndsOnlyOnceItsEndCallbackHasReturned) {
    Runtime runtime;
    auto strand = asio::make_strand(runtime.io());
    std::promise<void> in_end, release;
    auto released = release.get_future();
    std::atomic<bool> end_returned{false};
    TaskHandle task = TaskHandle::spawn(strand, return_at_once(), [&] {
        in_end.set_value();
        released.wait_for(20s);
        end_returned = true;
    });
    auto waiter = asio::co_spawn(asio::make_strand(runtime.io()), task.ended(), asio::use_future);
    ASSERT_EQ(in_end.get_future().wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(task.running());
    task.abort();
    EXPECT_EQ(waiter.wait_for(200ms), std::future_status::timeout);
    release.set_value();
    ASSERT_EQ(waiter.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(end_returned.load());
    EXPECT_FALSE(task.running());
}

TEST(TaskHandle, DroppingOrReplacingTheHandleAbortsItsTask) {
    Runtime runtime;
    auto strand = asio::make_strand(runtime.io());
    std::promise<void> dropped_ended, replaced_ended;
    {
        TaskHandle dropped = TaskHandle::spawn(strand, wait_for_ever(), [&] { dropped_ended.set_value(); });
    }
    EXPECT_EQ(dropped_ended.get_future().wait_for(20s), std::future_status::ready);

    TaskHandle held = TaskHandle::spawn(strand, wait_for_ever(), [&] { replaced_ended.set_value(); });
    std::promise<void> second_ended;
    held = TaskHandle::spawn(strand, return_at_once(), [&] { second_ended.set_value(); });
    EXPECT_EQ(replaced_ended.get_future().wait_for(20s), std::future_status::ready);
    EXPECT_EQ(second_ended.get_future().wait_for(20s), std::future_status::ready);

    // A moved-from handle holds nothing, and dropping it aborts nothing.
    std::promise<void> moved_ended;
    TaskHandle first = TaskHandle::spawn(strand, wait_for_ever(), [&] { moved_ended.set_value(); });
    TaskHandle second(std::move(first));
    EXPECT_FALSE(first.running());
    { TaskHandle gone(std::move(first)); }
    auto moved = moved_ended.get_future();
    EXPECT_EQ(moved.wait_for(100ms), std::future_status::timeout);
    EXPECT_TRUE(second.running());
    second.abort();
    EXPECT_EQ(moved.wait_for(20s), std::future_status::ready);
}

TEST(TaskHandle, NoTaskIsEndedAtOnce) {
    Runtime runtime;
    TaskHandle none;
    EXPECT_FALSE(none.running());
    none.abort();
    auto ended = asio::co_spawn(runtime.io(), none.ended(), asio::use_future);
    EXPECT_EQ(ended.wait_for(20s), std::future_status::ready);
}

}  // namespace
}  // namespace vemo
