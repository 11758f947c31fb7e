#pragma once
// The socket-deadline helper: one operation on a TCP socket (a read, a write, a connect, or an
// operation of a layer over the socket) with an absolute deadline, for coroutines that run on
// the socket's strand. When the deadline passes first, the socket is dealt with as asked and
// the result is a timeout:
//   cancel: its pending operations are cancelled and it stays open, so a reply can still be
//           written (the owner API's 408);
//   close:  it is closed at once, without a goodbye (a relay connection that stalls is given up).
//
// The operation may be composed of several steps (a head read that reads many times, a write
// of several buffers, a TLS record). At the moment the deadline passes it can be between two
// steps, with nothing pending on the socket to cancel: its next step starts only after the
// cancel. So the cancel is repeated every millisecond until the operation has ended. (A closed
// socket needs no repeat: every later step fails on it.)
#include <boost/asio/awaitable.hpp>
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

enum class AtDeadline { cancel, close };

namespace socket_deadline_detail {

struct Watch {
    explicit Watch(boost::asio::any_io_executor executor) : timer(std::move(executor)) {}
    boost::asio::steady_timer timer;
    bool running = true;  // the operation has not ended
    bool fired = false;
};

inline void arm(const std::shared_ptr<Watch>& watch, boost::asio::ip::tcp::socket* socket, AtDeadline at) {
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
// the operation reads or writes.
template <class Op>
boost::asio::awaitable<std::pair<boost::system::error_code, std::size_t>> with_deadline(
    boost::asio::ip::tcp::socket& socket, std::chrono::steady_clock::time_point deadline, Op op,
    AtDeadline at = AtDeadline::cancel) {
    auto watch = std::make_shared<socket_deadline_detail::Watch>(co_await boost::asio::this_coro::executor);
    watch->timer.expires_at(deadline);
    socket_deadline_detail::arm(watch, &socket, at);
    boost::system::error_code ec;
    std::size_t n = 0;
    auto token = boost::asio::redirect_error(boost::asio::use_awaitable, ec);
    using Result = typename socket_deadline_detail::awaited<decltype(op(token))>::type;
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
