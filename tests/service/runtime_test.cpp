// The runtime's stop with work still waiting for the blocking pool.
#include "service/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <thread>

namespace vemo {

// Sections for the blocking pool (named types: a coroutine template instantiated with a
// local lambda would have a frame type without linkage).
struct RuntimeTestSlowSection {
    std::atomic<int>* busy;
    int operator()() const {
        ++*busy;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return 0;
    }
};

struct RuntimeTestFlagSection {
    std::atomic<bool>* ran;
    int operator()() const {
        *ran = true;
        return 0;
    }
};

namespace {

using namespace std::chrono_literals;

asio::awaitable<void> pause(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

// A connection task: a socket and a timer of the io_context, waiting for a section that is
// queued behind a full blocking pool when the service stops.
asio::awaitable<void> connection(Runtime& rt, std::atomic<bool>& section_ran) {
    asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
    socket.open(asio::ip::tcp::v4());
    asio::steady_timer timer(co_await asio::this_coro::executor);
    co_await run_blocking(rt.blocking_pool(), RuntimeTestFlagSection{&section_ran});
}

TEST(Runtime, StopsCleanlyWithSectionsQueuedBehindABusyPool) {
    std::atomic<int> busy{0};
    std::atomic<bool> section_ran{false};
    {
        Runtime rt;
        auto top = [&]() -> asio::awaitable<void> {
            // Slow saves occupy every blocking thread.
            for (int i = 0; i < Runtime::blocking_threads; ++i)
                asio::co_spawn(asio::make_strand(rt.io()),
                               run_blocking(rt.blocking_pool(), RuntimeTestSlowSection{&busy}), asio::detached);
            for (int i = 0; i < 400 && busy < Runtime::blocking_threads; ++i) co_await pause(5ms);
            asio::co_spawn(asio::make_strand(rt.io()), connection(rt, section_ran), asio::detached);
            co_await pause(20ms);
        };
        auto task = top();
        EXPECT_EQ(rt.run(std::move(task)), nullptr);
        ASSERT_EQ(busy, Runtime::blocking_threads);
        rt.shutdown();
        // The queued section ran before the pool's threads were joined, so nothing of the
        // waiting task is left in the pool to be destroyed after the io_context.
        EXPECT_TRUE(section_ran);
    }  // the runtime is destroyed here: the sanitizer build reports any use after free
}

}  // namespace
}  // namespace vemo
