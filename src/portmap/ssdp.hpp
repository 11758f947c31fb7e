#pragma once
// SSDP as the mapper speaks it: the M-SEARCH datagram it sends for an Internet Gateway Device
// and the check of one search answer. Pure; the socket side is in igd.cpp.
//
//   M-SEARCH * HTTP/1.1          every line ended by CR LF, then one more CR LF
//   HOST: {address:port}
//   MAN: "ssdp:discover"
//   MX: 2
//   ST: {search target}
#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "common/bytes.hpp"
#include "common/result.hpp"
#include "portmap/http_response.hpp"

namespace vemo::portmap {

// Both device versions are searched for, the newer first.
inline constexpr std::array<std::string_view, 2> igd_search_targets = {
    "urn:schemas-upnp-org:device:InternetGatewayDevice:2",
    "urn:schemas-upnp-org:device:InternetGatewayDevice:1",
};

// A search answer that fills this buffer is refused as oversized.
inline constexpr std::size_t ssdp_receive_buffer = 2049;

// `host` is the target written as address:port.
std::string ssdp_search_message(std::string_view host, std::string_view search_target);

// The location of one search answer (its host is not judged here), or a fixed detail text.
Result<HttpUrl, HttpDetail> read_search_answer(ByteView datagram);

}  // namespace vemo::portmap
