#pragma once
// The wake-up bell of the service's tasks: one task waits on it, on the bell's strand; anyone
// rings it, from any thread (on the strand itself the ring takes effect at once). A ring before
// the wait is not lost, and rings before one wait wake it once: the task looks at what changed
// after every wake, and a wake with nothing new is harmless.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>

#include "common/clock.hpp"

namespace vemo {

namespace asio = boost::asio;

class Bell {
public:
    explicit Bell(asio::any_io_executor strand);
    Bell(const Bell&) = delete;
    Bell& operator=(const Bell&) = delete;

    const asio::any_io_executor& executor() const;

    // Any thread.
    void ring() const;

    // The waits, on the strand only. Each returns at the ring; wait_until also once as much time
    // has passed as `clock` puts between now and `until` (on the real clock, at `until`; a test
    // that moves its own clock by hand has the waiter look at it again that much later). When
    // the waiting task is aborted, the wait throws operation_aborted: an aborted task ends in
    // its wait.
    asio::awaitable<void> wait();
    asio::awaitable<void> wait_until(MonoTime until, Clock& clock = real_clock());

private:
    struct State;
    std::shared_ptr<State> state_;  // shared with rings still on their way to the strand
};

}  // namespace vemo
