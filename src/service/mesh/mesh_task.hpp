#pragma once
// The two small tools every mesh task uses. The whole mesh of one node runs on one strand, so
// neither needs a lock; both are used on that strand only.
//   Bell: wakes one waiting task; a ring before the wait is not lost.
//   MeshTask: a coroutine spawned on the strand that its owner can abort; aborting cancels the
//   operation it waits on, and its next wait throws, which ends it.
#include <algorithm>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <memory>

namespace vemo::mesh {

namespace asio = boost::asio;

class Bell {
public:
    explicit Bell(asio::any_io_executor strand) : timer_(std::move(strand)) {}
    void ring() {
        rung_ = true;
        timer_.cancel();
    }
    // Returns at the ring or at `until`, whichever comes first.
    asio::awaitable<void> wait_until(std::chrono::steady_clock::time_point until) {
        if (!rung_) {
            timer_.expires_at(until);
            co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
        }
        rung_ = false;
    }
    // Returns at the ring or after `time` (at once when it is not positive). For a wait toward
    // a moment of an injected clock: a test that moves its clock rings the bell instead.
    asio::awaitable<void> wait_for(std::chrono::steady_clock::duration time) {
        co_await wait_until(std::chrono::steady_clock::now() +
                            std::max(time, std::chrono::steady_clock::duration::zero()));
    }

private:
    asio::steady_timer timer_;
    bool rung_ = false;
};

class MeshTask {
public:
    // `on_end` runs on the strand when the coroutine has ended, however it ended.
    static std::shared_ptr<MeshTask> spawn(const asio::any_io_executor& strand, asio::awaitable<void> body,
                                           std::function<void()> on_end = {}) {
        auto task = std::make_shared<MeshTask>();
        asio::co_spawn(
            strand, std::move(body),
            asio::bind_cancellation_slot(task->signal_.slot(), [task, on_end = std::move(on_end)](std::exception_ptr) {
                task->done_ = true;
                if (on_end) on_end();
            }));
        return task;
    }
    void abort() {
        if (!done_) signal_.emit(asio::cancellation_type::terminal);
    }
    bool done() const { return done_; }

private:
    asio::cancellation_signal signal_;
    bool done_ = false;
};

// Aborts its task when it goes.
class TaskGuard {
public:
    TaskGuard() = default;
    explicit TaskGuard(std::shared_ptr<MeshTask> task) : task_(std::move(task)) {}
    TaskGuard(TaskGuard&&) = default;
    TaskGuard& operator=(TaskGuard&& other) {
        if (this != &other) {
            if (task_) task_->abort();
            task_ = std::move(other.task_);
        }
        return *this;
    }
    ~TaskGuard() {
        if (task_) task_->abort();
    }
    MeshTask* operator->() const { return task_.get(); }
    explicit operator bool() const { return task_ != nullptr; }

private:
    std::shared_ptr<MeshTask> task_;
};

}  // namespace vemo::mesh
