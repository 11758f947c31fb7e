#pragma once
// PCP MAP (RFC 6887) requests and answers, IPv4 only. No sockets, no clocks.
//
// MAP request, 60 bytes, big-endian:
//   0  version 2          1  opcode 1 (MAP, response bit clear)     2  u16 0
//   4  u32 lifetime (0 = delete)                 8  16-byte client address (IPv4-mapped)
//   24 12-byte mapping nonce   36 protocol (17 UDP, 6 TCP)   37 3 zero bytes
//   40 u16 internal port       42 u16 suggested external port
//   44 16-byte suggested external address (IPv4-mapped; 0.0.0.0 for a new mapping)
// MAP answer: 0 version, 1 opcode 0x81, 3 result code, 4 u32 lifetime, 8 u32 gateway epoch,
//   24 nonce, 36 protocol, 40 internal port, 42 assigned port, 44 assigned address; then
//   options (u8 code, u8 reserved, u16 length, data padded to 4).
// An IPv4 address inside PCP is IPv4-mapped: ten zero bytes, two 0xFF bytes, the four bytes.
#include <array>
#include <cstdint>
#include <string_view>

#include "common/bytes.hpp"
#include "portmap/exchange.hpp"
#include "portmap/lease.hpp"

namespace vemo::portmap {

inline constexpr std::size_t pcp_map_size = 60;
inline constexpr std::size_t pcp_max_answer = 1100;

struct PcpMapRequest {
    Ipv4Octets client{};  // this computer's address towards the gateway
    PcpNonce nonce{};
    PortMapProtocol protocol = PortMapProtocol::Udp;
    std::uint16_t internal_port = 0;
    std::uint16_t suggested_port = 0;
    Ipv4Octets suggested_address{};
    std::uint32_t lifetime = 0;
};

std::array<std::uint8_t, pcp_map_size> encode_pcp_map(const PcpMapRequest& request);

// Checks an answer against the request it should answer. Rejections: "oversized", "truncated",
// "not a response", "misaligned", "not a MAP response", "malformed option", "external address
// is not IPv4", "reply for another mapping", "zero lifetime", "no external endpoint".
// Failures: OtherVersion, Refused (PCP, the result code and its text).
Checked<GatewayGrant> check_pcp_map_answer(const PcpMapRequest& request, ByteView answer);

// The text of a PCP result code (code 1 never reaches it: it means another version).
std::string_view pcp_result_text(std::uint16_t code);

}  // namespace vemo::portmap
