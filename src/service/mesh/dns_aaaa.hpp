#pragma once
// The private resolver's one question and the checks of its answer (DNS, AAAA records). Pure.
//
// Query (big-endian):
//   0  2  id (two random bytes, in the order drawn)
//   2  2  flags 0x0100 (standard query, recursion desired)
//   4  8  QDCOUNT 1, ANCOUNT 0, NSCOUNT 0, ARCOUNT 0
//  12  n  QNAME: length-prefixed labels, then a zero byte (no compression)
//  12+n 4 QTYPE 28 (AAAA), QCLASS 1 (IN)
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "common/address.hpp"
#include "common/bytes.hpp"

namespace vemo::mesh {

inline constexpr std::size_t dns_answer_buffer = 4096;
inline constexpr std::size_t max_answer_records = 16;
inline constexpr std::size_t max_name_labels = 128;

// nullopt when the name is no DNS name.
std::optional<Bytes> build_aaaa_query(std::array<std::uint8_t, 2> id, std::string_view name);

// The position just after the (possibly compressed) name starting at `position`; nullopt for a
// name that runs past the end, a forward or self pointer, a reserved label type or more than
// 128 labels. Pointers are not followed.
std::optional<std::size_t> skip_dns_name(ByteView message, std::size_t position);

// True when `answer` answers `query` (same id, a response without truncation or error, the
// question echoed byte for byte, 1 to 16 answer records) and one of its records is an IN AAAA
// record of exactly `address`.
bool aaaa_answer_matches(ByteView query, ByteView answer, const Ipv6Octets& address);

// A peer name that the check may ask about: a DNS name ending in "." and the zone.
bool name_in_zone(std::string_view name, std::string_view zone);

}  // namespace vemo::mesh
