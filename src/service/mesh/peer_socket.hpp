#pragma once
// The socket work of the peer links, kept in one place: exact reads and whole writes on a peer
// connection and the connect to a peer, each before an absolute deadline on the socket-deadline
// helper; and the bridge sockets. (The peer listener is the service core's listener opener.)
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <memory>
#include <span>

#include "common/address.hpp"
#include "common/bytes.hpp"
#include "common/clock.hpp"
#include "common/result.hpp"
#include "link/advert.hpp"

namespace vemo::mesh {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;

// Fills `out` from the connection; a deadline that passes first gives peer_link_refused, end
// of stream gives asio's eof. Only this read is cancelled at its deadline: the link's sender
// may be writing on the same connection meanwhile.
asio::awaitable<boost::system::error_code> read_exact(tcp::socket& socket, std::span<std::uint8_t> out,
                                                      MonoTime deadline);
// The same for writing all of `data` (the receiver may be reading meanwhile).
asio::awaitable<boost::system::error_code> write_all(tcp::socket& socket, ByteView data, MonoTime deadline);

// Connects to the peer's address before the deadline and sets TCP_NODELAY.
asio::awaitable<boost::system::error_code> connect_peer(tcp::socket& socket, const SocketAddress& address,
                                                        MonoTime deadline);

// One bridge socket: IPv4 UDP, non-blocking, 8192-byte receive and send buffers, bound to
// (alias, port).
Result<std::shared_ptr<udp::socket>, boost::system::error_code> open_bridge_socket(
    const asio::any_io_executor& executor, Ipv4Octets alias, std::uint16_t port);

}  // namespace vemo::mesh
