/*
 * Implements the service building blocks declared in the header. ShutdownSignal turns the first
 * SIGINT or SIGTERM into a flag and wakes its waiters by cancelling a timer that never expires on
 * its own. TaskGroup spawns its stored tasks as deferred operations and waits on them as one
 * parallel group. run_tick keeps its ticks on boundaries counted from the first start. The
 * listener helpers open a socket step by step, and the accept loop gives each connection a new
 * strand and pauses on resource shortages.
 */
#include "service/service_core.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>

#include "common/address_asio.hpp"

namespace vemo {

using asio::ip::tcp;

ShutdownSignal::ShutdownSignal(asio::any_io_executor ex) : signals_(ex, SIGINT, SIGTERM), event_(ex) {
    // With no expiry, a wait on this timer ends only when the signal handler cancels it.
    event_.expires_at(asio::steady_timer::time_point::max());
    signals_.async_wait([this](boost::system::error_code ec, int) {
        // On an error the flag stays unset and the wait is not started again, so only one signal
        // is ever taken.
        if (ec) return;
        fired_ = true;
        event_.cancel();
    });
}

// The loop is needed because each timer wait ends with a swallowed operation_aborted; the flag
// then decides whether to return.
asio::awaitable<void> ShutdownSignal::wait() {
    while (!fired_) co_await event_.async_wait(asio::as_tuple(asio::use_awaitable));
}

void TaskGroup::add(std::string name, asio::awaitable<void> task) {
    names_.push_back(std::move(name));
    tasks_.push_back(std::move(task));
}

asio::awaitable<TaskEnd> TaskGroup::run() {
    // With no task the group would have no completion order to read, so an empty TaskEnd is
    // returned at once.
    if (tasks_.empty()) co_return TaskEnd{};
    auto ex = co_await asio::this_coro::executor;
    using Spawned = decltype(asio::co_spawn(ex, std::declval<asio::awaitable<void>>(), asio::deferred));
    std::vector<Spawned> spawned;
    spawned.reserve(tasks_.size());
    // Because of deferred, no task starts until the parallel group starts them all together and
    // can cancel them.
    for (auto& task : tasks_) spawned.push_back(asio::co_spawn(ex, std::move(task), asio::deferred));
    tasks_.clear();
    // Moved out before the wait, so tasks added during run() go into fresh vectors and are never
    // run.
    const std::vector<std::string> names = std::move(names_);
    names_.clear();
    // wait_for_one cancels the others once the first has ended, and completes only when every
    // task has ended: nothing of the group outlives this wait.
    auto [order, errors] = co_await asio::experimental::make_parallel_group(std::move(spawned))
                               .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    // order holds task indices in the order they ended, so its front names the first task;
    // errors[first] is nullptr if that task returned.
    const std::size_t first = order.front();
    co_return TaskEnd{names[first], errors[first]};
}

Sleep steady_sleep() {
    return [](std::chrono::steady_clock::duration period) -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, period);
        co_await timer.async_wait(asio::use_awaitable);
    };
}

namespace {

// The start of the tick after the one due at `due`, read when that one has ended at `now`: the
// first boundary due + k * period (k >= 1) that is not behind now.
MonoTime next_tick_start(MonoTime due, std::chrono::steady_clock::duration period, MonoTime now) {
    const MonoTime next = due + period;
    if (now <= next) return next;
    // Overran: skip the boundaries already passed (rounding up to the first one not behind now).
    const auto behind = now - next;
    // Example with a 5 s period: due 0 and now 12 s give next 5 and behind 7. Then (7 s + 5 s − 1
    // tick) / 5 s = 2, so the next start is 15.
    return next + ((behind + period - std::chrono::steady_clock::duration(1)) / period) * period;
}

}  // namespace

asio::awaitable<void> run_tick(std::chrono::steady_clock::duration period,
                               std::function<asio::awaitable<void>()> on_tick, Sleep wait, Clock& clock) {
    MonoTime due = clock.monotonic();
    for (;;) {
        co_await on_tick();
        const MonoTime now = clock.monotonic();
        due = next_tick_start(due, period, now);
        // next_tick_start never returns a time behind now, so the sleep is never negative.
        co_await wait(due - now);
    }
}

bool is_transient_accept_error(const boost::system::error_code& ec) {
    switch (ec.value()) {
        case ECONNABORTED:
        case EPROTO:
        case EINTR:
        case EAGAIN:
        case EPERM:
        case ENETDOWN:
        case ENOPROTOOPT:
        case EHOSTDOWN:
        case ENONET:
        case EHOSTUNREACH:
        case EOPNOTSUPP:
        case ENETUNREACH:
        case ETIMEDOUT:
        case ECONNRESET:
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        // The values are compared as raw numbers, so only an error in the system category counts
        // as transient.
        case ENOMEM: return ec.category() == boost::system::system_category();
        default: return false;
    }
}

bool is_accept_shortage(const boost::system::error_code& ec) {
    return ec.value() == EMFILE || ec.value() == ENFILE || ec.value() == ENOBUFS || ec.value() == ENOMEM;
}

Result<tcp::acceptor, boost::system::error_code> open_listener(const asio::any_io_executor& ex,
                                                               const SocketAddress& address) {
    tcp::acceptor acceptor(ex);
    auto endpoint = to_tcp_endpoint(address);
    boost::system::error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    // Each step runs only if the ones before it succeeded, so the returned error is the first
    // failure.
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec && address.ip.is_v6()) acceptor.set_option(asio::ip::v6_only(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return ec;
    return acceptor;
}

tcp::acceptor bind_listener(const asio::any_io_executor& ex, const SocketAddress& address) {
    auto opened = open_listener(ex, address);
    if (!opened) throw boost::system::system_error(opened.error());
    return std::move(*opened);
}

asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, asio::io_context& io,
                                  std::function<void(tcp::socket)> on_accept) {
    asio::steady_timer pause(co_await asio::this_coro::executor);
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(io), asio::as_tuple(asio::use_awaitable));
        if (ec) {
            // Any unlisted error ends the loop by throwing, such as operation_aborted after the
            // acceptor is closed.
            if (!is_transient_accept_error(ec)) throw boost::system::system_error(ec);
            if (is_accept_shortage(ec)) {
                pause.expires_after(accept_shortage_pause);
                co_await pause.async_wait(asio::use_awaitable);
            }
            continue;
        }
        on_accept(std::move(socket));
    }
}

}  // namespace vemo
