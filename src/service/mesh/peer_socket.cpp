/*
 * Wraps the peer connection's socket calls in the socket-deadline helper: exact reads, whole
 * writes and the connect each run through `before`, which turns a passed deadline into
 * peer_link_refused. Also opens the UDP bridge sockets, one bind step after another.
 */
#include "service/mesh/peer_socket.hpp"

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "common/address_asio.hpp"
#include "service/mesh/mesh_error.hpp"
#include "service/socket_deadline.hpp"

namespace vemo::mesh {
namespace {

// One operation on a peer connection before its deadline; past the deadline the result is
// peer_link_refused.
template <class Op>
asio::awaitable<boost::system::error_code> before(tcp::socket& socket, MonoTime deadline, Op op) {
    // cancel_operation cancels only this pending operation at the deadline and leaves the socket
    // open, so the other direction can keep working on the same connection. The byte count is
    // dropped because async_read and async_write either finish the whole buffer or report an
    // error.
    auto [ec, n] = co_await with_deadline(socket, deadline, std::move(op), AtDeadline::cancel_operation);
    // Callers therefore see a peer that was too slow the same way as one that refused.
    if (ec == boost::beast::error::timeout) co_return peer_link_refused();
    co_return ec;
}

}  // namespace

asio::awaitable<boost::system::error_code> read_exact(tcp::socket& socket, std::span<std::uint8_t> out,
                                                      MonoTime deadline) {
    co_return co_await before(socket, deadline, [&](auto token) {
        return asio::async_read(socket, asio::buffer(out.data(), out.size()), token);
    });
}

asio::awaitable<boost::system::error_code> write_all(tcp::socket& socket, ByteView data, MonoTime deadline) {
    co_return co_await before(socket, deadline, [&](auto token) {
        return asio::async_write(socket, asio::buffer(data.data(), data.size()), token);
    });
}

asio::awaitable<boost::system::error_code> connect_peer(tcp::socket& socket, const SocketAddress& address,
                                                        MonoTime deadline) {
    const auto endpoint = to_tcp_endpoint(address);
    // The lambda captures by reference. That holds because `before` is awaited right here, while
    // `endpoint` and `socket` are still alive.
    auto ec = co_await before(socket, deadline, [&](auto token) { return socket.async_connect(endpoint, token); });
    if (ec) co_return ec;
    // TCP_NODELAY is set only after a successful connect. A failure to set it is returned as the
    // connect's result.
    socket.set_option(tcp::no_delay(true), ec);
    co_return ec;
}

Result<std::shared_ptr<udp::socket>, boost::system::error_code> open_bridge_socket(
    const asio::any_io_executor& executor, Ipv4Octets alias, std::uint16_t port) {
    auto socket = std::make_shared<udp::socket>(executor);
    boost::system::error_code ec;
    socket->open(udp::v4(), ec);
    if (!ec) socket->non_blocking(true, ec);
    if (!ec) socket->set_option(asio::socket_base::receive_buffer_size(8192), ec);
    if (!ec) socket->set_option(asio::socket_base::send_buffer_size(8192), ec);
    // Each step runs only if the ones before it succeeded, so `ec` holds the first failure. On
    // failure `socket` goes out of scope unshared, which closes it.
    if (!ec) socket->bind({asio::ip::address_v4(alias), port}, ec);
    if (ec) return ec;
    return socket;
}

}  // namespace vemo::mesh
