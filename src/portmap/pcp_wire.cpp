/*
 * Encodes a PCP MAP request into its fixed 60-byte layout, then checks a gateway's answer against
 * that request before decoding the grant. The checks run in a fixed order: size, version,
 * alignment, opcode, options, address form, mapping identity and finally the result code. As a
 * result, an answer for another mapping is rejected before its result code is read.
 */
#include "portmap/pcp_wire.hpp"

#include <algorithm>

#include "common/big_endian.hpp"

namespace vemo::portmap {

namespace {

constexpr std::uint8_t pcp_version = 2;
constexpr std::uint8_t opcode_map = 1;
constexpr std::uint8_t pcp_response_bit = 0x80;

std::uint8_t protocol_number(PortMapProtocol protocol) { return protocol == PortMapProtocol::Tcp ? 6 : 17; }

// Writes 16 bytes at out: ten zeros, 0xFF 0xFF, then the four address bytes. The caller must leave
// room for all 16.
void put_mapped(std::uint8_t* out, Ipv4Octets a) {
    std::fill(out, out + 10, 0);
    out[10] = 0xFF;
    out[11] = 0xFF;
    std::copy(a.begin(), a.end(), out + 12);
}

// Reads 12 bytes from at. It is called only after the answer is known to be at least 60 bytes
// long.
bool is_mapped(ByteView b, std::size_t at) {
    return std::all_of(b.begin() + at, b.begin() + at + 10, [](std::uint8_t x) { return x == 0; }) &&
           b[at + 10] == 0xFF && b[at + 11] == 0xFF;
}

}  // namespace

std::array<std::uint8_t, pcp_map_size> encode_pcp_map(const PcpMapRequest& request) {
    std::array<std::uint8_t, pcp_map_size> out{};
    out[0] = pcp_version;
    out[1] = opcode_map;
    write_u32_be(&out[4], request.lifetime);
    put_mapped(&out[8], request.client);
    std::copy(request.nonce.begin(), request.nonce.end(), &out[24]);
    out[36] = protocol_number(request.protocol);
    write_u16_be(&out[40], request.internal_port);
    write_u16_be(&out[42], request.suggested_port);
    put_mapped(&out[44], request.suggested_address);
    return out;
}

Checked<GatewayGrant> check_pcp_map_answer(const PcpMapRequest& request, ByteView b) {
    const std::size_t n = b.size();
    if (n > pcp_max_answer) return Rejected{"oversized"};
    // At least four bytes are needed so that b[0] and b[1] can be read below.
    if (n <= 3) return Rejected{"truncated"};
    if (b[0] != pcp_version) {
        // A NAT-PMP-only gateway answers our request with its own version and the answer bit.
        if (b[1] & pcp_response_bit) return PortMapError::other_version();
        return Rejected{"not a response"};
    }
    if (n < pcp_map_size) return Rejected{"truncated"};
    if (n % 4 != 0) return Rejected{"misaligned"};
    if (b[1] != (pcp_response_bit | opcode_map)) return Rejected{"not a MAP response"};
    for (std::size_t at = pcp_map_size; at < n;) {
        if (n - at < 4) return Rejected{"malformed option"};
        // The option length is rounded up to a multiple of four. With n 72 and an option at 60 of
        // length 5, the padded length is 8, and the 4-byte header plus 8 bytes end exactly at 72.
        // An option that claims more than remains is rejected.
        std::size_t length = (std::size_t{read_u16_be(b.data() + at + 2)} + 3) / 4 * 4;
        if (length > n - at - 4) return Rejected{"malformed option"};
        at += 4 + length;
    }
    const std::uint8_t result = b[3];
    // Only a success must carry an IPv4-mapped address; an error answer may hold anything there.
    if (result == 0 && !is_mapped(b, 44)) return Rejected{"external address is not IPv4"};
    if (!std::equal(request.nonce.begin(), request.nonce.end(), b.begin() + 24) ||
        b[36] != protocol_number(request.protocol) || read_u16_be(b.data() + 40) != request.internal_port)
        return Rejected{"reply for another mapping"};
    if (result == 1) return PortMapError::other_version();
    // Code 1 is handled above, so any other nonzero code is a refusal carrying its text.
    if (result != 0) return PortMapError::refused(PortMapMethod::Pcp, result, pcp_result_text(result));

    GatewayGrant grant;
    grant.lifetime = read_u32_be(b.data() + 4);
    grant.epoch = read_u32_be(b.data() + 8);
    grant.external_port = read_u16_be(b.data() + 42);
    // Bytes 56 to 59 are the last four of the mapped address at 44, which is the IPv4 address
    // itself.
    std::copy(b.begin() + 56, b.begin() + 60, grant.external_address.begin());
    // A delete (lifetime 0) may come back with zero lifetime, port and address; a new or renewed
    // mapping may not.
    if (request.lifetime != 0) {
        if (grant.lifetime == 0) return Rejected{"zero lifetime"};
        if (grant.external_port == 0 || grant.external_address == Ipv4Octets{0, 0, 0, 0})
            return Rejected{"no external endpoint"};
    }
    return grant;
}

std::string_view pcp_result_text(std::uint16_t code) {
    // Codes 2 to 13 have fixed texts; anything else, 0 included, gives "unknown result".
    switch (code) {
        case 2: return "not authorised";
        case 3: return "malformed request";
        case 4: return "unsupported opcode";
        case 5: return "unsupported option";
        case 6: return "malformed option";
        case 7: return "network failure";
        case 8: return "no resources";
        case 9: return "unsupported protocol";
        case 10: return "user quota exceeded";
        case 11: return "cannot provide external port";
        case 12: return "address mismatch";
        case 13: return "excessive remote peers";
        default: return "unknown result";
    }
}

}  // namespace vemo::portmap
