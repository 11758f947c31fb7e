// The service core: a task group ends with its first task and cancels the rest, the tick runs
// at once and then once a period, and the accept loop hands over each connection.
#include "service/service_core.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <stdexcept>

#include "support/manual_clock.hpp"

namespace vemo {

// Tasks for the groups below (named functions: a coroutine lambda's captures would have to
// outlive the group, which the tests would then have to arrange).
struct TaskLog {
    int started = 0;
    int cancelled = 0;
    int finished_after_cancel = 0;
};

namespace {

using namespace std::chrono_literals;

// Waits on a timer that never fires, so only a cancellation ends it; then does one more
// asynchronous step, which the group must wait for.
asio::awaitable<void> waits_for_ever(TaskLog& log) {
    ++log.started;
    asio::steady_timer never(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    auto [ec] = co_await never.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) ++log.cancelled;
    co_await asio::this_coro::reset_cancellation_state();
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    ++log.finished_after_cancel;
}

asio::awaitable<void> returns_soon(TaskLog& log) {
    ++log.started;
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

asio::awaitable<void> fails_soon(TaskLog& log) {
    ++log.started;
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    throw std::runtime_error("listener gone");
}

// Runs one top-level task on a single-threaded io_context to its end.
TaskEnd run_to_end(asio::awaitable<TaskEnd> task) {
    asio::io_context io;
    TaskEnd result;
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, TaskEnd value) {
        if (e) std::rethrow_exception(e);
        result = std::move(value);
    });
    io.run();
    return result;
}

void run_to_end(asio::awaitable<void> task) {
    asio::io_context io;
    std::exception_ptr error;
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) { error = e; });
    io.run();
    if (error) std::rethrow_exception(error);
}

std::string message_of(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        return x.what();
    }
}

TEST(TaskGroup, FirstToEndWinsAndTheOthersAreCancelledAndAwaited) {
    TaskLog slow_a, slow_b, quick;
    TaskGroup group;
    group.add("slow a", waits_for_ever(slow_a));
    group.add("quick", returns_soon(quick));
    group.add("slow b", waits_for_ever(slow_b));
    TaskEnd end = run_to_end(group.run());
    EXPECT_EQ(end.name, "quick");
    EXPECT_EQ(end.error, nullptr);
    for (const TaskLog* log : {&slow_a, &slow_b}) {
        EXPECT_EQ(log->started, 1);
        EXPECT_EQ(log->cancelled, 1);
        EXPECT_EQ(log->finished_after_cancel, 1);  // ended before run() completed
    }
}

TEST(TaskGroup, TheFailingTaskIsNamedWithItsError) {
    TaskLog waiting, failing;
    TaskGroup group;
    group.add("shutdown signal", waits_for_ever(waiting));
    group.add("accept", fails_soon(failing));
    TaskEnd end = run_to_end(group.run());
    EXPECT_EQ(end.name, "accept");
    ASSERT_NE(end.error, nullptr);
    EXPECT_EQ(message_of(end.error), "listener gone");
    EXPECT_EQ(waiting.cancelled, 1);
}

TEST(TaskGroup, AnEmptyGroupEndsAtOnce) {
    TaskGroup group;
    EXPECT_TRUE(group.empty());
    TaskEnd end = run_to_end(group.run());
    EXPECT_EQ(end.name, "");
    EXPECT_EQ(end.error, nullptr);
}

// A tick wait that records each pause and returns at once, moving the tick's clock by the
// pause: no test time passes.
struct TickRecord {
    std::vector<std::string> events;
    int ticks_before_failure = 3;
    test::ManualClock clock;  // moved only by the waits: each tick takes no time
};

Sleep recording_wait(TickRecord& record) {
    return [&record](std::chrono::steady_clock::duration d) -> asio::awaitable<void> {
        record.events.push_back("wait " + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count()));
        record.clock.advance(d);
        co_return;
    };
}

asio::awaitable<void> counted_tick(TickRecord& record) {
    record.events.push_back("tick");
    if (--record.ticks_before_failure == 0) throw std::runtime_error("tick failed");
    co_return;
}

TEST(Tick, TicksAtOnceThenOncePerPeriodUntilATickFails) {
    TickRecord record;
    auto task = run_tick(
        5s, [&record] { return counted_tick(record); }, recording_wait(record), record.clock);
    EXPECT_THROW(run_to_end(std::move(task)), std::runtime_error);
    EXPECT_EQ(record.events, (std::vector<std::string>{"tick", "wait 5", "tick", "wait 5", "tick"}));
}

// A tick that takes as long as the script says, on a clock that only the ticks and the waits
// move: where each tick starts and how long each wait is.
struct TickScript {
    test::ManualClock clock;
    MonoTime origin = clock.monotonic();
    std::vector<std::chrono::milliseconds> lengths;
    std::size_t done = 0;
    std::vector<std::chrono::milliseconds> starts;
    std::vector<std::chrono::milliseconds> waits;

    std::chrono::milliseconds elapsed() {
        return std::chrono::duration_cast<std::chrono::milliseconds>(clock.monotonic() - origin);
    }
};

asio::awaitable<void> scripted_tick(TickScript& script) {
    script.starts.push_back(script.elapsed());
    script.clock.advance(script.lengths[script.done]);
    if (++script.done == script.lengths.size()) throw std::runtime_error("script done");
    co_return;
}

TEST(Tick, KeepsItsPeriodFromEachStartAndFollowsAnOverrunAtTheNextBoundary) {
    using ms = std::chrono::milliseconds;
    struct Case {
        const char* what;
        std::vector<ms> lengths;  // how long each tick takes; the last one ends the run
        std::vector<ms> starts;
        std::vector<ms> waits;
    };
    const Case cases[] = {
        {"quick ticks stay on whole periods",
         {ms(300), ms(300), ms(300), ms(0)},
         {ms(0), ms(1000), ms(2000), ms(3000)},
         {ms(700), ms(700), ms(700)}},
        {"a slow write shortens the wait instead of stretching the period",
         {ms(100), ms(900), ms(400), ms(0)},
         {ms(0), ms(1000), ms(2000), ms(3000)},
         {ms(900), ms(100), ms(600)}},
        {"an overrun is followed at the next boundary ahead, not by a burst",
         {ms(200), ms(2500), ms(200), ms(0)},
         {ms(0), ms(1000), ms(4000), ms(5000)},
         {ms(800), ms(500), ms(800)}},
        {"a tick that ends on a boundary is followed at once",
         {ms(1000), ms(2000), ms(0)},
         {ms(0), ms(1000), ms(3000)},
         {ms(0), ms(0)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TickScript script;
        script.lengths = c.lengths;
        Sleep wait = [&script](std::chrono::steady_clock::duration d) -> asio::awaitable<void> {
            script.waits.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d));
            script.clock.advance(d);
            co_return;
        };
        auto task = run_tick(
            1s, [&script] { return scripted_tick(script); }, wait, script.clock);
        EXPECT_THROW(run_to_end(std::move(task)), std::runtime_error);
        EXPECT_EQ(script.starts, c.starts);
        EXPECT_EQ(script.waits, c.waits);
    }
}

TEST(Tick, TheRealWaitIsCancelledWithItsGroup) {
    TickRecord record;
    TaskLog quick;
    TaskGroup group;
    group.add("tick", run_tick(1h, [&record] { return counted_tick(record); }));
    group.add("quick", returns_soon(quick));
    TaskEnd end = run_to_end(group.run());
    EXPECT_EQ(end.name, "quick");
    EXPECT_EQ(record.events, std::vector<std::string>{"tick"});  // the first tick is immediate
}

TEST(AcceptLoop, TransientErrorsAreThoseOfOneConnectionOrAShortage) {
    using boost::system::error_code;
    const auto sys = [](int v) { return error_code(v, boost::system::system_category()); };
    for (int v : {ECONNABORTED, EPROTO, EINTR, EAGAIN, EPERM, ENETDOWN, ENOPROTOOPT, EHOSTDOWN, ENONET, EHOSTUNREACH,
                  EOPNOTSUPP, ENETUNREACH, ETIMEDOUT, ECONNRESET, EMFILE, ENFILE, ENOBUFS, ENOMEM})
        EXPECT_TRUE(is_transient_accept_error(sys(v))) << v;
    for (int v : {EBADF, EINVAL, ENOTSOCK, ECANCELED}) EXPECT_FALSE(is_transient_accept_error(sys(v))) << v;
    EXPECT_FALSE(is_transient_accept_error(error_code(EINTR, boost::system::generic_category())));
    for (int v : {EMFILE, ENFILE, ENOBUFS, ENOMEM}) EXPECT_TRUE(is_accept_shortage(sys(v))) << v;
    EXPECT_FALSE(is_accept_shortage(sys(ECONNABORTED)));
}

TEST(AcceptLoop, HandsEachConnectionOverOnItsOwnStrand) {
    asio::io_context io;
    const auto loopback = SocketAddress::v4({127, 0, 0, 1}, 0);  // port 0: any free one
    auto listener = bind_listener(io.get_executor(), loopback);
    const auto endpoint = listener.local_endpoint();
    EXPECT_EQ(endpoint.address(), asio::ip::make_address("127.0.0.1"));

    int accepted = 0;
    bool own_strand = false;
    asio::ip::tcp::socket client(io);
    auto connect = [&]() -> asio::awaitable<void> {
        co_await client.async_connect(endpoint, asio::use_awaitable);
        // Ends once the server side has been handed over.
        for (int i = 0; i < 1000 && accepted == 0; ++i) co_await asio::post(io, asio::use_awaitable);
    };
    TaskGroup group;
    group.add("accept", accept_loop(listener, io, [&](asio::ip::tcp::socket socket) {
                  ++accepted;
                  own_strand = socket.get_executor() != asio::any_io_executor(io.get_executor());
              }));
    group.add("client", connect());
    TaskEnd end;
    asio::co_spawn(io, group.run(), [&](std::exception_ptr, TaskEnd e) { end = std::move(e); });
    io.run();
    EXPECT_EQ(end.name, "client");
    EXPECT_EQ(end.error, nullptr);
    EXPECT_EQ(accepted, 1);
    EXPECT_TRUE(own_strand);
}

}  // namespace
}  // namespace vemo
