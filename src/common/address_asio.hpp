#pragma once
// Conversions between the house's addresses (common/address.hpp) and Asio's.
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "common/address.hpp"

namespace vemo {

// The scope id goes along for IPv6.
inline boost::asio::ip::address to_asio_address(const IpAddress& ip, std::uint32_t scope_id = 0) {
    if (ip.is_v4()) return boost::asio::ip::address_v4(ip.v4_octets());
    return boost::asio::ip::address_v6(ip.bytes, scope_id);
}

inline boost::asio::ip::tcp::endpoint to_tcp_endpoint(const SocketAddress& a) {
    return {to_asio_address(a.ip, a.scope_id), a.port};
}

inline boost::asio::ip::udp::endpoint to_udp_endpoint(const SocketAddress& a) {
    return {to_asio_address(a.ip, a.scope_id), a.port};
}

inline IpAddress from_asio_address(const boost::asio::ip::address& a) {
    if (a.is_v4()) return IpAddress::v4(a.to_v4().to_bytes());
    return IpAddress::v6(a.to_v6().to_bytes());
}

// Address, port and (IPv6) scope id.
template <class Endpoint>
SocketAddress from_asio_endpoint(const Endpoint& e) {
    SocketAddress out{from_asio_address(e.address()), e.port()};
    if (e.address().is_v6()) out.scope_id = static_cast<std::uint32_t>(e.address().to_v6().scope_id());
    return out;
}

}  // namespace vemo
