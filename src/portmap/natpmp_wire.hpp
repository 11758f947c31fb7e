#pragma once
// NAT-PMP (RFC 6886) external-address and mapping requests and answers. No sockets, no clocks.
//
// External-address request: version 0, opcode 0 (2 bytes).
//   Answer (12 bytes): 0 version 0, 1 128 + opcode, 2 u16 result, 4 u32 epoch, 8 external IPv4.
// Mapping request (12 bytes): 0 version 0, 1 opcode (1 UDP, 2 TCP), 2 u16 0, 4 u16 internal
//   port, 6 u16 suggested external port, 8 u32 lifetime (0 with port 0 deletes).
//   Answer (16 bytes): 0 version, 1 128 + opcode, 2 u16 result, 4 u32 epoch, 8 u16 internal
//   port, 10 u16 mapped external port, 12 u32 granted lifetime.
#include <array>
#include <cstdint>
#include <string_view>

#include "common/bytes.hpp"
#include "portmap/exchange.hpp"
#include "portmap/method.hpp"

namespace vemo::portmap {

inline constexpr std::size_t natpmp_max_answer = 16;

std::array<std::uint8_t, 2> encode_natpmp_external_address_request();

struct NatPmpMapRequest {
    PortMapProtocol protocol = PortMapProtocol::Udp;
    std::uint16_t internal_port = 0;
    std::uint16_t suggested_port = 0;
    std::uint32_t lifetime = 0;
};

std::array<std::uint8_t, 12> encode_natpmp_map(const NatPmpMapRequest& request);

struct NatPmpExternalAddress {
    std::uint32_t epoch = 0;
    Ipv4Octets address{};
    friend bool operator==(const NatPmpExternalAddress&, const NatPmpExternalAddress&) = default;
};

// Rejections: "oversized", "truncated", "wrong version", "not a response", "reply for another
// request", "unknown opcode", "wrong length", and for mappings "grant without lifetime or
// port". Failures: OtherVersion, Refused (NAT-PMP, the result code and its text).
Checked<NatPmpExternalAddress> check_natpmp_external_address_answer(ByteView answer);
// The grant's external address is left 0.0.0.0: the mapping answer does not carry it.
Checked<GatewayGrant> check_natpmp_map_answer(const NatPmpMapRequest& request, ByteView answer);

std::string_view natpmp_result_text(std::uint16_t code);

}  // namespace vemo::portmap
