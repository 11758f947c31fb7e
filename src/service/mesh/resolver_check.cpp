/*
 * Asks the private resolver whether a peer's advert names the address it claims. Missing names and
 * names outside the zone are refused before any packet is sent. The check then sends one AAAA
 * query with a random two-byte id from a loopback socket connected to the resolver. It waits for
 * one reply until the deadline and compares that reply with the query and the advert's IP bytes.
 */
#include "service/mesh/resolver_check.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/random.hpp"
#include "service/mesh/dns_aaaa.hpp"
#include "service/mesh/mesh_error.hpp"
#include "service/socket_deadline.hpp"

namespace vemo::mesh {

namespace asio = boost::asio;
using udp = asio::ip::udp;

asio::awaitable<boost::system::error_code> check_private_route(const link::PeerAdvert& advert, udp::endpoint resolver,
                                                               std::string zone, MonoTime deadline) {
    if (!advert.name || !name_in_zone(*advert.name, zone)) co_return private_route_unavailable();
    std::array<std::uint8_t, 2> id{};
    // If no random id can be drawn, the peer is refused rather than queried with a fixed id.
    if (!os_random(id)) co_return private_route_unavailable();
    auto query = build_aaaa_query(id, *advert.name);
    if (!query) co_return private_route_unavailable();

    udp::socket socket(co_await asio::this_coro::executor);
    boost::system::error_code ec;
    const bool v4 = resolver.address().is_v4();
    // The socket's family follows the resolver's address. It binds to that family's loopback
    // address on port 0, so the system picks the port.
    socket.open(v4 ? udp::v4() : udp::v6(), ec);
    if (!ec)
        socket.bind({v4 ? asio::ip::address(asio::ip::address_v4::loopback())
                        : asio::ip::address(asio::ip::address_v6::loopback()),
                     0},
                    ec);
    // Connected: datagrams from anyone but the resolver never reach this socket.
    if (!ec) socket.connect(resolver, ec);
    if (ec) co_return ec;
    // Sending has no deadline of its own; only the wait for the answer is bounded.
    auto [send_ec, sent] = co_await socket.async_send(asio::buffer(*query), asio::as_tuple(asio::use_awaitable));
    if (send_ec) co_return send_ec;

    std::array<std::uint8_t, dns_answer_buffer> answer{};
    auto [receive_ec, n] = co_await with_deadline(
        socket, deadline, [&](auto token) { return socket.async_receive(asio::buffer(answer), token); },
        AtDeadline::cancel_operation);
    // A timeout is a refusal, but other receive errors are passed through unchanged.
    if (receive_ec == boost::beast::error::timeout) co_return private_route_unavailable();
    if (receive_ec) co_return receive_ec;
    const auto& ip = advert.address.ip.bytes;
    // Only the `n` bytes received are checked, so an answer longer than the buffer is cut to
    // dns_answer_buffer.
    if (!aaaa_answer_matches(*query, ByteView(answer.data(), n), ip)) co_return private_route_unavailable();
    co_return boost::system::error_code{};
}

}  // namespace vemo::mesh
