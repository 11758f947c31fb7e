#include "service/bell.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace vemo {

struct Bell::State {
    explicit State(asio::any_io_executor s) : strand(std::move(s)), timer(strand) {}
    asio::any_io_executor strand;
    asio::steady_timer timer;  // strand only, like rung
    bool rung = false;
};

Bell::Bell(asio::any_io_executor strand) : state_(std::make_shared<State>(std::move(strand))) {}

const asio::any_io_executor& Bell::executor() const { return state_->strand; }

void Bell::ring() const {
    asio::dispatch(state_->strand, [state = state_] {
        state->rung = true;
        state->timer.cancel();
    });
}

asio::awaitable<void> Bell::wait() { co_await wait_until(MonoTime::max(), real_clock()); }

asio::awaitable<void> Bell::wait_until(MonoTime until, Clock& clock) {
    // The wait holds the state, so a bell dropped while its task waits leaves nothing dangling.
    const auto state = state_;
    State& s = *state;
    if (!s.rung) {
        if (until == MonoTime::max())
            s.timer.expires_at(asio::steady_timer::time_point::max());
        else
            s.timer.expires_after(until - clock.monotonic());
        co_await s.timer.async_wait(asio::as_tuple(asio::use_awaitable));
        // A ring, the time and an abort all end the wait; an aborted task ends here and runs no
        // further. (Read into a variable first: GCC 12 miscompiles a co_await inside a condition.)
        const asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
        if (cancellation.cancelled() != asio::cancellation_type::none)
            throw boost::system::system_error(asio::error::operation_aborted);
    }
    s.rung = false;
}

}  // namespace vemo
