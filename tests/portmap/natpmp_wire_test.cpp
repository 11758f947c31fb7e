/*
 * Checks the NAT-PMP wire helpers against fixed byte strings: the requests they encode, and how
 * the answer checkers classify gateway replies. Each checker returns a Checked value holding the
 * decoded answer, a Rejected with a detail text, or a PortMapError, and verdict_text flattens
 * these to one string so each table row can state its expected outcome. In the tables, malformed
 * or mismatched replies come out as rejections, and non-zero gateway result codes come out as
 * failures.
 */
#include <gtest/gtest.h>

#include "common/hex.hpp"
#include "portmap/natpmp_wire.hpp"

namespace vemo::portmap {
namespace {

TEST(NatPmpWire, RequestBytes) {
    EXPECT_EQ(hex_encode(encode_natpmp_external_address_request()), "0000");
    // The request is version 0, then opcode 1 for UDP (2 for TCP in the next line), two zero
    // bytes, then the internal port, the suggested external port and the lifetime, all big-endian:
    // 50000 is c350, 50001 is c351 and 7200 is 00001c20.
    EXPECT_EQ(hex_encode(encode_natpmp_map({PortMapProtocol::Udp, 50000, 50001, 7200})), "00010000c350c35100001c20");
    EXPECT_EQ(hex_encode(encode_natpmp_map({PortMapProtocol::Tcp, 8080, 45000, 3600})), "000200001f90afc800000e10");
    // A delete: suggested port 0 and lifetime 0.
    EXPECT_EQ(hex_encode(encode_natpmp_map({PortMapProtocol::Udp, 50000, 0, 0})), "00010000c350000000000000");
}

template <class T>
std::string verdict_text(const Checked<T>& v) {
    // The success type is tested first, then Rejected; anything else must be a PortMapError,
    // because std::get throws if the variant holds something else.
    if (std::holds_alternative<T>(v)) return "accept";
    if (auto* r = std::get_if<Rejected>(&v)) return "reject " + std::string(r->detail);
    return "fail " + std::get<PortMapError>(v).text();
}

// The decode result is dereferenced without a check, so every hex literal in these tables must be
// valid hex.
Bytes from_hex(const char* text) { return *hex_decode(text); }

TEST(NatPmpWire, ExternalAddressAnswers) {
    auto good = check_natpmp_external_address_answer(from_hex("008000000000012ccb007105"));
    ASSERT_TRUE(std::holds_alternative<NatPmpExternalAddress>(good));
    EXPECT_EQ(std::get<NatPmpExternalAddress>(good), (NatPmpExternalAddress{300, {203, 0, 113, 5}}));

    // In these rows, 17 bytes is oversized, 3 bytes is truncated, and 7 or 13 bytes is a wrong
    // length. An 8-byte answer with a non-zero result is a failure, result 1 means a version
    // mismatch, and an error for another opcode counts as a reply to another request.
    const std::pair<const char*, const char*> cases[] = {
        {"008000000000012ccb00710500", "reject wrong length"},       // 13 bytes
        {"00800000000001", "reject wrong length"},                   // 7 bytes
        {"008000000000012ccb0071050000000000", "reject oversized"},  // 17 bytes
        {"008000", "reject truncated"},
        {"018000000000012ccb007105", "reject wrong version"},
        {"000000000000012ccb007105", "reject not a response"},
        {"00810000000001f4c350c3510000003c", "reject reply for another request"},  // a mapping answer
        {"0081000000000000", "reject wrong length"},
        {"00830000000001f4", "reject unknown opcode"},
        {"00810003000001f4", "reject reply for another request"},  // error for another opcode
        {"00800001000001f4cb007105", "fail gateway speaks another protocol version"},
        {"00800002000001f4", "fail NAT-PMP refused: not authorised or refused (code 2)"},
        {"00800003000001f4", "fail NAT-PMP refused: network failure (code 3)"},
        {"00800004000001f4", "fail NAT-PMP refused: out of resources (code 4)"},
        {"00800005000001f4", "fail NAT-PMP refused: unsupported opcode (code 5)"},
        {"00800006000001f4", "fail NAT-PMP refused: unknown result (code 6)"},
        {"00800009000001f4", "fail NAT-PMP refused: unknown result (code 9)"},
        {"0080ffff000001f4", "fail NAT-PMP refused: unknown result (code 65535)"},
    };
    for (auto [hex, expected] : cases)
        EXPECT_EQ(verdict_text(check_natpmp_external_address_answer(from_hex(hex))), expected) << hex;
}

TEST(NatPmpWire, MappingAnswers) {
    const NatPmpMapRequest udp{PortMapProtocol::Udp, 50000, 50001, 7200};
    // The gateway may grant a different external port from the one suggested. Here 50002 (c352) is
    // accepted because the internal port c350 matches; the epoch 01f4 is 500.
    auto good = check_natpmp_map_answer(udp, from_hex("00810000000001f4c350c35200001c20"));
    ASSERT_TRUE(std::holds_alternative<GatewayGrant>(good));
    EXPECT_EQ(std::get<GatewayGrant>(good), (GatewayGrant{7200, 500, 50002, {0, 0, 0, 0}}));

    struct Case {
        NatPmpMapRequest request;
        const char* hex;
        const char* expected;
    };
    // In the rows below, a zero external port or lifetime is accepted only for this delete
    // request; for udp the same answer is a grant without lifetime or port.
    const NatPmpMapRequest del{PortMapProtocol::Udp, 50000, 0, 0};
    // An unknown opcode is reported even at 15 bytes. A version byte other than 0 is a rejection,
    // while result code 1 is a failure.
    const Case cases[] = {
        {udp, "008000000000012ccb007105", "reject reply for another request"},  // late address answer
        {udp, "008000000000012ccb00710500000000", "reject wrong length"},       // opcode 0, 16 bytes
        {udp, "00810000000001f4c350c35200001c", "reject wrong length"},
        {udp, "00830000000001f4c350c35200001c", "reject unknown opcode"},  // 15 bytes, opcode 3
        {udp, "00830000000001f4c350c35200001c20", "reject unknown opcode"},
        {udp, "00820000000001f4c350c35200001c20", "reject reply for another request"},  // TCP answer
        {udp, "00810000000001f4c351c35200001c20", "reject reply for another request"},  // other port
        {udp, "00810000000001f4c350000000001c20", "reject grant without lifetime or port"},
        {udp, "00810000000001f4c350c35200000000", "reject grant without lifetime or port"},
        {del, "00810000000001f4c350000000000000", "accept"},
        {udp, "00810003000001f4c350c35200001c20", "fail NAT-PMP refused: network failure (code 3)"},
        {udp, "00810009000001f4c350c35200001c20", "fail NAT-PMP refused: unknown result (code 9)"},
        {udp, "00820003000001f4c350c35200001c20", "reject reply for another request"},
        {udp, "00810001000001f4", "fail gateway speaks another protocol version"},
        {udp, "01810000000001f4c350c35200001c20", "reject wrong version"},
        {udp, "00010000000001f4c350c35200001c20", "reject not a response"},
        {udp, "00810000000001f4c350c35200001c2000", "reject oversized"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(verdict_text(check_natpmp_map_answer(c.request, from_hex(c.hex))), c.expected) << c.hex;
}

TEST(NatPmpWire, ResultCodeTable) {
    const std::pair<int, const char*> table[] = {
        {2, "not authorised or refused"}, {3, "network failure"}, {4, "out of resources"},
        {5, "unsupported opcode"},        {6, "unknown result"},  {13, "unknown result"},
        {200, "unknown result"}};
    // Codes 2 to 5 have their own texts; 6 and above, including 13 and 200, fall back to unknown
    // result.
    for (auto [code, text] : table) EXPECT_EQ(natpmp_result_text(static_cast<std::uint16_t>(code)), text) << code;
}

}  // namespace
}  // namespace vemo::portmap
