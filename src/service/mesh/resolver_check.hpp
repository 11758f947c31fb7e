#pragma once
// Asks the private resolver whether a peer's advert names an address that it vouches for: one
// AAAA question for the advert's name, from a loopback socket connected to the resolver.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <string>

#include "common/clock.hpp"
#include "link/advert.hpp"

namespace vemo::mesh {

// Success, private_route_unavailable for every refusal (no name, a name outside the zone, no
// answer before the deadline or an answer that does not match), or the socket's own error.
boost::asio::awaitable<boost::system::error_code> check_private_route(const link::PeerAdvert& advert,
                                                                      boost::asio::ip::udp::endpoint resolver,
                                                                      std::string zone, MonoTime deadline);

}  // namespace vemo::mesh
