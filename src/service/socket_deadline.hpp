#pragma once
// The socket-deadline helper: one operation on a socket (a read, a write, a connect, or an
// operation of a layer over the socket; TCP or UDP) with an absolute deadline, for coroutines
// that run on the socket's strand. When the deadline passes first, the socket is dealt with as
// asked and the result is a timeout:
//   cancel: its pending operations are cancelled and it stays open, so a reply can still be
//           written (the owner API's 408);
//   close:  it is closed at once, without a goodbye (a relay connection that stalls is given up);
//   cancel_operation: only this operation is cancelled, through its own cancellation slot;
//           another one pending on the socket at the same time goes on, and the socket stays
//           open (a peer link's receiver reads while its sender writes, each with its own
//           deadline).
//
// The operation may be composed of several steps (a head read that reads many times, a write
// of several buffers, a TLS record). At the moment the deadline passes it can be between two
// steps, with nothing pending on the socket to cancel: its next step starts only after the
// cancel. So the cancel is repeated every millisecond until the operation has ended. (A closed
// socket needs no repeat: every later step fails on it. The operation's own cancellation reaches
// a composed operation's next step without a repeat.)
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <chrono>
#include <memory>
#include <type_traits>
#include <utility>

namespace vemo {

enum class AtDeadline { cancel, close, cancel_operation };

namespace socket_deadline_detail {

struct Watch {
    explicit Watch(boost::asio::any_io_executor executor) : timer(std::move(executor)) {}
    boost::asio::steady_timer timer;
    bool running = true;  // the operation has not ended
    bool fired = false;
};

template <class Socket>
void arm(const std::shared_ptr<Watch>& watch, Socket* socket, AtDeadline at) {
    watch->timer.async_wait([watch, socket, at](boost::system::error_code ec) {
        if (ec || !watch->running) return;
        watch->fired = true;
        boost::system::error_code ignored;
        if (at == AtDeadline::close) {
            socket->close(ignored);
            return;
        }
        socket->cancel(ignored);
        watch->timer.expires_after(std::chrono::milliseconds(1));
        arm(watch, socket, at);
    });
}

template <class T>
struct awaited;
template <class T>
struct awaited<boost::asio::awaitable<T>> {
    using type = T;
};

}  // namespace socket_deadline_detail

// `op(token)` starts the operation with the completion token it is given and returns its
// awaitable (of a byte count, or of nothing); the result is (error, bytes), with error
// `beast::error::timeout` when the deadline passed first. The socket is the lowest layer that
// the operation reads or writes (an Asio TCP or UDP socket).
template <class Socket, class Op>
boost::asio::awaitable<std::pair<boost::system::error_code, std::size_t>> with_deadline(
    Socket& socket, std::chrono::steady_clock::time_point deadline, Op op, AtDeadline at = AtDeadline::cancel) {
    boost::system::error_code ec;
    std::size_t n = 0;
    auto token = boost::asio::redirect_error(boost::asio::use_awaitable, ec);
    using Result = typename socket_deadline_detail::awaited<decltype(op(token))>::type;
    if (at == AtDeadline::cancel_operation) {
        // A race: the loser of the operation and the timer is cancelled.
        using namespace boost::asio::experimental::awaitable_operators;
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
        auto raced = co_await (op(token) || timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
        if (raced.index() == 1) ec = boost::beast::error::timeout;
        if constexpr (!std::is_void_v<Result>)
            if (raced.index() == 0) n = std::get<0>(raced);
        co_return std::pair{ec, n};
    }
    auto watch = std::make_shared<socket_deadline_detail::Watch>(co_await boost::asio::this_coro::executor);
    watch->timer.expires_at(deadline);
    socket_deadline_detail::arm(watch, &socket, at);
    if constexpr (std::is_void_v<Result>)
        co_await op(token);
    else
        n = co_await op(token);
    watch->running = false;
    watch->timer.cancel();
    if (watch->fired) ec = boost::beast::error::timeout;
    co_return std::pair{ec, n};
}

}  // namespace vemo
