#include "service/mesh/peer_socket.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "common/address_asio.hpp"
#include "service/mesh/mesh_error.hpp"

namespace vemo::mesh {
namespace {

using namespace asio::experimental::awaitable_operators;

// Runs the operation against a timer; the loser is cancelled. Past the deadline the result is
// peer_link_refused.
template <class Op>
asio::awaitable<boost::system::error_code> before(Deadline deadline, Op op) {
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    auto result = co_await (op() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (result.index() == 1) co_return peer_link_refused();
    co_return std::get<0>(std::get<0>(result));
}

}  // namespace

asio::awaitable<boost::system::error_code> read_exact(tcp::socket& socket, std::span<std::uint8_t> out,
                                                      Deadline deadline) {
    co_return co_await before(deadline, [&] {
        return asio::async_read(socket, asio::buffer(out.data(), out.size()), asio::as_tuple(asio::use_awaitable));
    });
}

asio::awaitable<boost::system::error_code> write_all(tcp::socket& socket, ByteView data, Deadline deadline) {
    co_return co_await before(deadline, [&] {
        return asio::async_write(socket, asio::buffer(data.data(), data.size()), asio::as_tuple(asio::use_awaitable));
    });
}

tcp::endpoint to_endpoint(const SocketAddress& address) { return to_tcp_endpoint(address); }

asio::awaitable<boost::system::error_code> connect_peer(tcp::socket& socket, const SocketAddress& address,
                                                        Deadline deadline) {
    auto endpoint = to_endpoint(address);
    auto ec =
        co_await before(deadline, [&] { return socket.async_connect(endpoint, asio::as_tuple(asio::use_awaitable)); });
    if (ec) co_return ec;
    socket.set_option(tcp::no_delay(true), ec);
    co_return ec;
}

Result<tcp::acceptor, boost::system::error_code> open_peer_listener(const asio::any_io_executor& executor,
                                                                    const SocketAddress& address) {
    tcp::acceptor acceptor(executor);
    auto endpoint = to_endpoint(address);
    boost::system::error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.set_option(asio::ip::v6_only(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return ec;
    return acceptor;
}

Result<std::shared_ptr<udp::socket>, boost::system::error_code> open_bridge_socket(
    const asio::any_io_executor& executor, Ipv4Octets alias, std::uint16_t port) {
    auto socket = std::make_shared<udp::socket>(executor);
    boost::system::error_code ec;
    socket->open(udp::v4(), ec);
    if (!ec) socket->non_blocking(true, ec);
    if (!ec) socket->set_option(asio::socket_base::receive_buffer_size(8192), ec);
    if (!ec) socket->set_option(asio::socket_base::send_buffer_size(8192), ec);
    if (!ec) socket->bind({asio::ip::address_v4(alias), port}, ec);
    if (ec) return ec;
    return socket;
}

}  // namespace vemo::mesh
