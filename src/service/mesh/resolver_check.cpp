#include "service/mesh/resolver_check.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/random.hpp"
#include "service/mesh/dns_aaaa.hpp"
#include "service/mesh/mesh_error.hpp"

namespace vemo::mesh {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using namespace asio::experimental::awaitable_operators;

asio::awaitable<boost::system::error_code> check_private_route(const link::PeerAdvert& advert, udp::endpoint resolver,
                                                               std::string zone,
                                                               std::chrono::steady_clock::time_point deadline) {
    if (!advert.name || !name_in_zone(*advert.name, zone)) co_return private_route_unavailable();
    std::array<std::uint8_t, 2> id{};
    if (!os_random(id)) co_return private_route_unavailable();
    auto query = build_aaaa_query(id, *advert.name);
    if (!query) co_return private_route_unavailable();

    udp::socket socket(co_await asio::this_coro::executor);
    boost::system::error_code ec;
    const bool v4 = resolver.address().is_v4();
    socket.open(v4 ? udp::v4() : udp::v6(), ec);
    if (!ec)
        socket.bind({v4 ? asio::ip::address(asio::ip::address_v4::loopback())
                        : asio::ip::address(asio::ip::address_v6::loopback()),
                     0},
                    ec);
    // Connected: datagrams from anyone but the resolver never reach this socket.
    if (!ec) socket.connect(resolver, ec);
    if (ec) co_return ec;
    auto [send_ec, sent] = co_await socket.async_send(asio::buffer(*query), asio::as_tuple(asio::use_awaitable));
    if (send_ec) co_return send_ec;

    std::array<std::uint8_t, dns_answer_buffer> answer{};
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    auto result = co_await (socket.async_receive(asio::buffer(answer), asio::as_tuple(asio::use_awaitable)) ||
                            timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (result.index() == 1) co_return private_route_unavailable();
    auto [receive_ec, n] = std::get<0>(result);
    if (receive_ec) co_return receive_ec;
    const auto& ip = advert.address.ip.bytes;
    if (!aaaa_answer_matches(*query, ByteView(answer.data(), n), ip)) co_return private_route_unavailable();
    co_return boost::system::error_code{};
}

}  // namespace vemo::mesh
