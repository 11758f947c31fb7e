#pragma once
// One read or write on a connection's socket with a deadline, for coroutines that run on a
// strand. When the deadline passes first, the socket's pending operations are cancelled and
// the result is a timeout; the socket stays open, so a reply can still be written.
//
// The operation may be composed of several steps (a head read that reads many times, a write
// of several buffers). At the moment the deadline passes it can be between two steps, with
// nothing pending on the socket to cancel: its next step starts only after the cancel. So the
// cancel is repeated every millisecond until the operation has ended.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <chrono>
#include <memory>
#include <utility>

namespace vemo {

namespace socket_deadline_detail {

struct Watch {
    explicit Watch(boost::asio::any_io_executor executor) : timer(std::move(executor)) {}
    boost::asio::steady_timer timer;
    bool running = true;  // the operation has not ended
    bool fired = false;
};

inline void arm(const std::shared_ptr<Watch>& watch, boost::asio::ip::tcp::socket* socket) {
    watch->timer.async_wait([watch, socket](boost::system::error_code ec) {
        if (ec || !watch->running) return;
        watch->fired = true;
        boost::system::error_code ignored;
        socket->cancel(ignored);
        watch->timer.expires_after(std::chrono::milliseconds(1));
        arm(watch, socket);
    });
}

}  // namespace socket_deadline_detail

// `op(token)` starts the operation with the completion token it is given and returns its
// awaitable; the result is (error, bytes), with error `beast::error::timeout` when the deadline
// passed first.
template <class Op>
boost::asio::awaitable<std::pair<boost::system::error_code, std::size_t>> with_deadline(
    boost::asio::ip::tcp::socket& socket, std::chrono::steady_clock::time_point deadline, Op op) {
    auto watch = std::make_shared<socket_deadline_detail::Watch>(co_await boost::asio::this_coro::executor);
    watch->timer.expires_at(deadline);
    socket_deadline_detail::arm(watch, &socket);
    boost::system::error_code ec;
    std::size_t n = co_await op(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    watch->running = false;
    watch->timer.cancel();
    if (watch->fired) ec = boost::beast::error::timeout;
    co_return std::pair{ec, n};
}

}  // namespace vemo
