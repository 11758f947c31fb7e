#include "service/task_handle.hpp"

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vemo {

struct TaskHandle::State {
    explicit State(asio::any_io_executor s) : strand(std::move(s)), ended(strand, 1) {}
    asio::any_io_executor strand;
    asio::cancellation_signal signal;  // strand only
    // The coroutine has finished: its cancellation slot is gone, so nothing may be emitted.
    std::atomic<bool> finished{false};
    // The end callback has returned too: the task has ended for everyone who asks.
    std::atomic<bool> done{false};
    std::atomic<bool> aborted{false};  // the cancellation is emitted once
    // Closed when the task has ended: every receive, pending or later, then completes at once.
    asio::experimental::concurrent_channel<void(boost::system::error_code)> ended;
};

TaskHandle TaskHandle::spawn(asio::any_io_executor strand, asio::awaitable<void> task, std::function<void()> on_end) {
    TaskHandle handle;
    handle.state_ = std::make_shared<State>(std::move(strand));
    auto& state = *handle.state_;
    asio::co_spawn(state.strand, std::move(task),
                   asio::bind_cancellation_slot(state.signal.slot(),
                                                [held = handle.state_, on_end = std::move(on_end)](std::exception_ptr) {
                                                    held->finished.store(true);
                                                    // A waiter may free what on_end touches as
                                                    // soon as it sees the end, so the end is
                                                    // told only once on_end has returned.
                                                    struct TellEnd {
                                                        State& state;
                                                        ~TellEnd() {
                                                            state.done.store(true);
                                                            state.ended.close();
                                                        }
                                                    } tell{*held};
                                                    if (on_end) on_end();
                                                }));
    return handle;
}

TaskHandle& TaskHandle::operator=(TaskHandle&& other) noexcept {
    if (this != &other) {
        abort();
        state_ = std::move(other.state_);
    }
    return *this;
}

TaskHandle::~TaskHandle() { abort(); }

void TaskHandle::abort() const {
    if (!state_ || state_->finished.load() || state_->aborted.exchange(true)) return;
    // The signal belongs to the strand. The task may end before this runs: the check there keeps
    // an ended task's signal from being emitted.
    asio::dispatch(state_->strand, [state = state_] {
        if (!state->finished.load()) state->signal.emit(asio::cancellation_type::terminal);
    });
}

bool TaskHandle::running() const { return state_ && !state_->done.load(); }

asio::awaitable<void> TaskHandle::ended() const {
    if (!state_ || state_->done.load()) co_return;
    auto state = state_;  // the handle may go while this waits
    co_await state->ended.async_receive(asio::as_tuple(asio::use_awaitable));
}

}  // namespace vemo
