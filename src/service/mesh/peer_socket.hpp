#pragma once
// The socket work of the peer links, kept in one place: exact reads and whole writes on a
// peer connection with an absolute deadline, the peer listener, and the bridge sockets.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <memory>

#include "common/address.hpp"
#include "common/bytes.hpp"
#include "common/result.hpp"
#include "link/advert.hpp"

namespace vemo::mesh {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;
using Deadline = std::chrono::steady_clock::time_point;

// Fills `out` from the connection; a deadline that passes first gives peer_link_refused, end
// of stream gives asio's eof.
asio::awaitable<boost::system::error_code> read_exact(tcp::socket& socket, std::span<std::uint8_t> out,
                                                      Deadline deadline);
asio::awaitable<boost::system::error_code> write_all(tcp::socket& socket, ByteView data, Deadline deadline);

// Connects to the peer's address before the deadline and sets TCP_NODELAY.
asio::awaitable<boost::system::error_code> connect_peer(tcp::socket& socket, const SocketAddress& address,
                                                        Deadline deadline);

tcp::endpoint to_endpoint(const SocketAddress& address);

// The peer listener on the node's peer address: IPv6 only, with SO_REUSEADDR so that a node
// started again binds while connections of the previous one sit in TIME_WAIT.
Result<tcp::acceptor, boost::system::error_code> open_peer_listener(const asio::any_io_executor& executor,
                                                                    const SocketAddress& address);

// One bridge socket: IPv4 UDP, non-blocking, 8192-byte receive and send buffers, bound to
// (alias, port).
Result<std::shared_ptr<udp::socket>, boost::system::error_code> open_bridge_socket(
    const asio::any_io_executor& executor, Ipv4Octets alias, std::uint16_t port);

}  // namespace vemo::mesh
