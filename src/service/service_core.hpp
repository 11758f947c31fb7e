#pragma once
// Building blocks that every service of the node runs on: the stop on SIGINT or SIGTERM, a
// group of named tasks that ends with the first of them, a sleep and a periodic tick, and the
// listener opener with its accept loop. Beside it, the core's other pieces: the abortable task
// handle (task_handle.hpp), the wake-up bell (bell.hpp) and the socket-deadline helper
// (socket_deadline.hpp). Nothing here knows what a service serves.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "common/address.hpp"
#include "common/clock.hpp"
#include "common/result.hpp"
#include "service/runtime.hpp"

namespace vemo {

// The service's own stop: fires once, on the first SIGINT or SIGTERM (both alike), and stays
// fired. Registered from construction, so a signal that comes during a long start-up step is
// kept for the next wait. (Not the relay thread's stop flag: that one is set by the service.)
class ShutdownSignal {
public:
    explicit ShutdownSignal(asio::any_io_executor ex);
    ShutdownSignal(const ShutdownSignal&) = delete;
    ShutdownSignal& operator=(const ShutdownSignal&) = delete;

    bool fired() const { return fired_; }
    // Completes once the signal has come (at once when it already has). Any number of waits
    // may race against it; all run on the executor given at construction.
    asio::awaitable<void> wait();

private:
    asio::signal_set signals_;
    asio::steady_timer event_;
    bool fired_ = false;
};

// How the first task of a TaskGroup to end did so.
struct TaskEnd {
    std::string name;          // the task's name as added
    std::exception_ptr error;  // what it threw; nullptr when it returned
};

// Named tasks that run side by side on the caller's executor until the first of them ends;
// the others are then cancelled and waited for. The service's main loop is one such group,
// and each part of a service adds its task under a name the logs and stop can tell apart.
class TaskGroup {
public:
    // Tasks added after run() has started are not run.
    void add(std::string name, asio::awaitable<void> task);
    bool empty() const { return tasks_.empty(); }

    // Runs every task until the first ends, cancels the rest and waits until they have ended;
    // tells which task ended first and why. With no task it ends at once, with an empty name.
    asio::awaitable<TaskEnd> run();

private:
    std::vector<std::string> names_;
    std::vector<asio::awaitable<void>> tasks_;
};

// How a task sleeps: the real sleep waits on a steady timer; tests pass their own, which moves
// the test's clock (tests/support/manual_clock.hpp) instead of waiting, so no test waits on real
// time for a timer it checks. A task whose timers are tested takes a Sleep with the Clock that
// reads the time it sleeps in. (A plain function, not a member of Clock: the clock is read from
// threads that run no coroutines, the relay's and the port mapper's.)
using Sleep = std::function<asio::awaitable<void>(std::chrono::steady_clock::duration)>;
Sleep steady_sleep();

// Runs on_tick at once and then at every period boundary counted from that first start, until
// on_tick throws (which ends the tick with that error) or the task is cancelled. A slow on_tick
// does not stretch the period; one that overruns a boundary is followed by the next tick at the
// next boundary still ahead, so missed ticks are not made up in a burst. The clock tells where
// the ticks stand; tests pass the one that their wait moves.
asio::awaitable<void> run_tick(std::chrono::steady_clock::duration period,
                               std::function<asio::awaitable<void>()> on_tick, Sleep wait = steady_sleep(),
                               Clock& clock = real_clock());

// Accept errors that say something about one connection or a passing shortage, not about
// the listener: the accept loop goes on after them.
bool is_transient_accept_error(const boost::system::error_code& ec);
// Transient errors that are a shortage of descriptors or memory: the loop pauses before the
// next accept instead of spinning on them.
bool is_accept_shortage(const boost::system::error_code& ec);
inline constexpr std::chrono::milliseconds accept_shortage_pause{100};

// The listener opener: a listening TCP socket on the address, with address reuse on (a service
// started again binds while connections of the previous one sit in TIME_WAIT), IPv6 only for an
// IPv6 address, and the system's largest backlog. The error of the step that failed otherwise.
Result<asio::ip::tcp::acceptor, boost::system::error_code> open_listener(const asio::any_io_executor& ex,
                                                                         const SocketAddress& address);
// The same for a start-up step: throws boost::system::system_error when it cannot be bound.
asio::ip::tcp::acceptor bind_listener(const asio::any_io_executor& ex, const SocketAddress& address);

// Accepts connections until the listener fails for good (the error is thrown) or the task is
// cancelled. Each connection is accepted onto a strand of its own on io, so connections run in
// parallel while the loop stays on its caller's strand (a socket accepted onto that strand
// would bring it along, and every connection would queue behind it); on_accept is handed each
// connected socket on the loop's strand and must not block.
asio::awaitable<void> accept_loop(asio::ip::tcp::acceptor& acceptor, asio::io_context& io,
                                  std::function<void(asio::ip::tcp::socket)> on_accept);

}  // namespace vemo
