/*
 * Builds NAT-PMP requests as fixed byte arrays and checks the answers against them. Each checker
 * runs check_head first. It returns a Rejected for malformed bytes, a PortMapError for a nonzero
 * result on this request's opcode, or nothing. forward rewraps those two into the caller's Checked
 * type. Only when the head passes are the opcode, length and body checked, so a stray packet is
 * told apart as another request's reply, an unknown opcode or a wrong length.
 */
#include "portmap/natpmp_wire.hpp"

#include "common/big_endian.hpp"

namespace vemo::portmap {

namespace {

constexpr std::uint8_t opcode_external_address = 0;
constexpr std::uint8_t natpmp_response_bit = 0x80;
// Opcodes 0 to 2 exist; anything from 3 up is unknown to us.
constexpr std::uint8_t first_unknown_opcode = 3;

// An answer carries this opcode with the response bit added, which is how the checkers match it to
// the request.
std::uint8_t map_opcode(PortMapProtocol protocol) { return protocol == PortMapProtocol::Tcp ? 2 : 1; }

// The checks every answer shares, up to its result code. A nonzero code for this request's
// opcode ends the exchange.
std::optional<Checked<std::monostate>> check_head(ByteView b, std::uint8_t request_opcode) {
    const std::size_t n = b.size();
    if (n > natpmp_max_answer) return Rejected{"oversized"};
    // Four bytes cover version, opcode and result, so the reads here are in bounds; the size cap
    // above is checked before any byte is read.
    if (n < 4) return Rejected{"truncated"};
    if (b[0] != 0) return Rejected{"wrong version"};
    if (!(b[1] & natpmp_response_bit)) return Rejected{"not a response"};
    const std::uint8_t op = b[1] & ~natpmp_response_bit;
    const std::uint16_t result = read_u16_be(b.data() + 2);
    // A nonzero result under another opcode counts as a stray reply and is only rejected. Result 1
    // becomes OtherVersion, and any other code becomes a refusal with its text.
    if (result != 0) {
        if (op != request_opcode) return Rejected{"reply for another request"};
        if (result == 1) return PortMapError::other_version();
        return PortMapError::refused(PortMapMethod::NatPmp, result, natpmp_result_text(result));
    }
    return std::nullopt;
}

template <class T>
Checked<T> forward(Checked<std::monostate>&& head) {
    // The head is never monostate here, because check_head returns a value only for a rejection or
    // a failure.
    if (auto* r = std::get_if<Rejected>(&head)) return *r;
    return std::get<PortMapError>(std::move(head));
}

}  // namespace

std::array<std::uint8_t, 2> encode_natpmp_external_address_request() { return {0, opcode_external_address}; }

std::array<std::uint8_t, 12> encode_natpmp_map(const NatPmpMapRequest& request) {
    std::array<std::uint8_t, 12> out{};
    out[1] = map_opcode(request.protocol);
    write_u16_be(&out[4], request.internal_port);
    write_u16_be(&out[6], request.suggested_port);
    write_u32_be(&out[8], request.lifetime);
    return out;
}

Checked<NatPmpExternalAddress> check_natpmp_external_address_answer(ByteView b) {
    if (auto head = check_head(b, opcode_external_address)) return forward<NatPmpExternalAddress>(std::move(*head));
    const std::size_t n = b.size();
    const std::uint8_t op = b[1] & ~natpmp_response_bit;
    if (op != opcode_external_address) {
        if (op >= first_unknown_opcode) return Rejected{"unknown opcode"};
        // A 16-byte answer under opcode 1 or 2 has a mapping answer's shape, so it is reported as
        // another request's reply rather than as a malformed one.
        if (n == 16) return Rejected{"reply for another request"};
        return Rejected{"wrong length"};
    }
    if (n != 12) return Rejected{"wrong length"};
    NatPmpExternalAddress answer;
    answer.epoch = read_u32_be(b.data() + 4);
    for (int i = 0; i < 4; ++i) answer.address[i] = b[8 + i];
    return answer;
}

Checked<GatewayGrant> check_natpmp_map_answer(const NatPmpMapRequest& request, ByteView b) {
    const std::uint8_t request_opcode = map_opcode(request.protocol);
    if (auto head = check_head(b, request_opcode)) return forward<GatewayGrant>(std::move(*head));
    const std::size_t n = b.size();
    const std::uint8_t op = b[1] & ~natpmp_response_bit;
    // Opcode 0 is handled before the length checks, so a 12-byte external-address answer reads as
    // another request's reply instead of a wrong length.
    if (op == opcode_external_address) {
        if (n == 12) return Rejected{"reply for another request"};
        return Rejected{"wrong length"};
    }
    if (n != 16) {
        if (op < first_unknown_opcode) return Rejected{"wrong length"};
        return Rejected{"unknown opcode"};
    }
    if (op >= first_unknown_opcode) return Rejected{"unknown opcode"};
    // The opcode and internal port tie the answer to this request. For example, a TCP answer
    // (opcode 2) to a UDP request (opcode 1), or internal port 4000 against a request for 5000, is
    // rejected.
    if (op != request_opcode || read_u16_be(b.data() + 8) != request.internal_port)
        return Rejected{"reply for another request"};
    GatewayGrant grant;
    grant.epoch = read_u32_be(b.data() + 4);
    grant.external_port = read_u16_be(b.data() + 10);
    grant.lifetime = read_u32_be(b.data() + 12);
    // A delete request (lifetime 0) accepts a zero port and lifetime; any other request needs both
    // to be nonzero.
    if (request.lifetime != 0 && (grant.external_port == 0 || grant.lifetime == 0))
        return Rejected{"grant without lifetime or port"};
    return grant;
}

// check_head passes only codes other than 0 and 1 here; codes above 5 read as unknown result.
std::string_view natpmp_result_text(std::uint16_t code) {
    switch (code) {
        case 2: return "not authorised or refused";
        case 3: return "network failure";
        case 4: return "out of resources";
        case 5: return "unsupported opcode";
        default: return "unknown result";
    }
}

}  // namespace vemo::portmap
