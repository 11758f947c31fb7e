#pragma once
// The abortable task handle of the service's parts: a coroutine spawned on a strand, which its
// owner can abort from any thread and wait for. Aborting delivers a terminal cancellation on the
// task's strand (at once when the caller is already on it): the operation the task waits on is
// cancelled, and the task ends at that suspension point (a Bell's wait throws; any other
// awaited operation throws at the task's next co_await).
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>

namespace vemo {

namespace asio = boost::asio;

class TaskHandle {
public:
    TaskHandle() = default;  // no task: not running, ended at once

    // Spawns the task on the strand. on_end, when given, runs on the strand once the task's
    // coroutine has finished, however it finished (returned, threw or was aborted). The task
    // counts as ended (running() false, ended() complete) only once on_end has returned.
    static TaskHandle spawn(asio::any_io_executor strand, asio::awaitable<void> task,
                            std::function<void()> on_end = {});

    TaskHandle(TaskHandle&& other) noexcept = default;
    // Aborts the task this handle held before.
    TaskHandle& operator=(TaskHandle&& other) noexcept;
    // Dropping the handle aborts its task: no task outlives its owner.
    ~TaskHandle();

    // Any thread, any number of times; nothing once the task has ended.
    void abort() const;
    // False once the task has ended (its end callback included), and with no task. Any thread.
    bool running() const;
    // Completes once the task has ended (at once when it has, or with no task). Any number of
    // waiters, on any executor.
    asio::awaitable<void> ended() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace vemo
