/*
 * Checks the PCP MAP wire helpers at the byte level: the encoded request, and how
 * check_pcp_map_answer judges a gateway's answer to a given request. The answer tests start from
 * good_answer, a success reply built from the encoded request. Each case changes a copy at fixed
 * offsets before checking it, and verdict_text turns the outcome into text. Refusals carry the
 * gateway's result code together with the text from pcp_result_text.
 */
#include <gtest/gtest.h>

#include "common/hex.hpp"
#include "portmap/pcp_wire.hpp"

namespace vemo::portmap {
namespace {

// Twelve bytes, the size of the nonce field, which every request carries unchanged and every
// answer must match.
const PcpNonce nonce{0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xAB};

PcpMapRequest udp_request(std::uint32_t lifetime = 3600) {
    return PcpMapRequest{{192, 168, 1, 20}, nonce, PortMapProtocol::Udp, 50000, 50001, {0, 0, 0, 0}, lifetime};
}

TEST(PcpWire, MapRequestBytes) {
    struct Case {
        PcpMapRequest request;
        const char* hex;
    };
    // Each request is 60 bytes: version 2 and opcode 1; the lifetime; the client address as an
    // IPv4-mapped IPv6 address; the nonce; the protocol (0x11 for UDP, 06 for TCP) with three zero
    // bytes; the internal and suggested external ports; and the suggested external address, which
    // is zeros under the mapped prefix when none is given.
    const Case cases[] = {
        // A new UDP mapping: no suggested address.
        {udp_request(),
         "02010000"
         "00000e10"
         "00000000000000000000ffffc0a80114"
         "a0a1a2a3a4a5a6a7a8a9aaab"
         "11000000"
         "c350c351"
         "00000000000000000000ffff00000000"},
        // A TCP delete that names the mapping's external address.
        {PcpMapRequest{{10, 0, 0, 2}, nonce, PortMapProtocol::Tcp, 8080, 45000, {198, 51, 100, 7}, 0},
         "02010000"
         "00000000"
         "00000000000000000000ffff0a000002"
         "a0a1a2a3a4a5a6a7a8a9aaab"
         "06000000"
         "1f90afc8"
         "00000000000000000000ffffc6336407"},
    };
    for (const auto& c : cases) EXPECT_EQ(hex_encode(encode_pcp_map(c.request)), c.hex);
}

// A well-formed success answer to udp_request(): lifetime 3600, epoch 77, 203.0.113.5:50001.
Bytes good_answer() {
    auto bytes = encode_pcp_map(udp_request());
    Bytes b(bytes.begin(), bytes.end());
    // 0x81 is the MAP opcode with the answer bit set; byte 3 is the result code, 0 for success.
    b[1] = 0x81;
    b[3] = 0;
    b[8] = 0, b[9] = 0, b[10] = 0, b[11] = 77;  // epoch (the client address field is not echoed)
    for (int i = 12; i < 24; ++i) b[i] = 0;
    // Bytes 56 to 59 are the IPv4 part of the mapped external address. The lifetime 3600 and
    // external port 50001 are kept from the request.
    b[56] = 203, b[57] = 0, b[58] = 113, b[59] = 5;
    return b;
}

std::string verdict_text(const Checked<GatewayGrant>& v) {
    if (std::holds_alternative<GatewayGrant>(v)) return "accept";
    if (auto* r = std::get_if<Rejected>(&v)) return "reject " + std::string(r->detail);
    return "fail " + std::get<PortMapError>(v).text();
}

TEST(PcpWire, GoodAnswerIsAccepted) {
    auto v = check_pcp_map_answer(udp_request(), good_answer());
    ASSERT_TRUE(std::holds_alternative<GatewayGrant>(v)) << verdict_text(v);
    EXPECT_EQ(std::get<GatewayGrant>(v), (GatewayGrant{3600, 77, 50001, {203, 0, 113, 5}}));
}

TEST(PcpWire, AnswerChecks) {
    struct Case {
        const char* name;
        std::function<void(Bytes&)> change;
        std::uint32_t request_lifetime;
        std::string expected;
    };
    auto options = [](std::initializer_list<std::uint8_t> list) {
        return [tail = Bytes(list)](Bytes& b) { b.insert(b.end(), tail.begin(), tail.end()); };
    };
    // The offsets used below are 4-7 for the lifetime, 24-35 for the nonce, 36 for the protocol,
    // 40-41 for the internal port, 42-43 for the external port, and 54-55 for the ffff of the
    // mapped prefix.
    const Case cases[] = {
        {"1101 bytes", [](Bytes& b) { b.resize(1101); }, 3600, "reject oversized"},
        {"1100 bytes of padding options",
         [](Bytes& b) {
             // one option whose data fills the rest: 1100 - 60 - 4 = 1036 bytes
             b.insert(b.end(), {0x12, 0, 0x04, 0x0c});
             // This pads with zeros up to the 1100-byte limit. The option header's length 0x040c
             // is 1036, so 60 + 4 + 1036 lands exactly at 1100.
             b.resize(1100);
         },
         3600, "accept"},
        {"3 bytes", [](Bytes& b) { b.resize(3); }, 3600, "reject truncated"},
        {"NAT-PMP answer", [](Bytes& b) { b = {0, 0x81, 0, 0, 0, 0, 0, 1}; }, 3600,
         "fail gateway speaks another protocol version"},
        {"other version, no answer bit", [](Bytes& b) { b[0] = 1, b[1] = 0x01; }, 3600, "reject not a response"},
        {"56 bytes", [](Bytes& b) { b.resize(56); }, 3600, "reject truncated"},
        {"62 bytes", [](Bytes& b) { b.resize(62); }, 3600, "reject misaligned"},
        {"our own request", [](Bytes& b) { b[1] = 0x01; }, 3600, "reject not a MAP response"},
        {"PEER answer", [](Bytes& b) { b[1] = 0x82; }, 3600, "reject not a MAP response"},
        {"option of 5 bytes with 8 following", options({1, 0, 0, 5, 1, 2, 3, 4, 5, 0, 0, 0}), 3600, "accept"},
        {"option announcing 9 bytes", options({1, 0, 0, 9, 1, 2, 3, 4, 5, 0, 0, 0}), 3600, "reject malformed option"},
        {"a stray byte after an empty option", options({1, 0, 0, 0, 9}), 3600, "reject misaligned"},
        {"external address is IPv6", [](Bytes& b) { b[54] = 0x12; }, 3600, "reject external address is not IPv4"},
        {"another nonce", [](Bytes& b) { b[30] ^= 1; }, 3600, "reject reply for another mapping"},
        {"another protocol", [](Bytes& b) { b[36] = 6; }, 3600, "reject reply for another mapping"},
        {"another internal port", [](Bytes& b) { b[41] ^= 1; }, 3600, "reject reply for another mapping"},
        {"result 8", [](Bytes& b) { b[3] = 8; }, 3600, "fail PCP refused: no resources (code 8)"},
        {"result 8, IPv6 external", [](Bytes& b) { b[3] = 8, b[54] = 1; }, 3600,
         "fail PCP refused: no resources (code 8)"},
        {"result 8, another nonce", [](Bytes& b) { b[3] = 8, b[24] ^= 1; }, 3600, "reject reply for another mapping"},
        {"result 1", [](Bytes& b) { b[3] = 1; }, 3600, "fail gateway speaks another protocol version"},
        {"zero lifetime", [](Bytes& b) { b[6] = 0, b[7] = 0; }, 3600, "reject zero lifetime"},
        {"zero port", [](Bytes& b) { b[42] = 0, b[43] = 0; }, 3600, "reject no external endpoint"},
        {"zero address", [](Bytes& b) { b[56] = b[57] = b[58] = b[59] = 0; }, 3600, "reject no external endpoint"},
        {"delete answered with zeros", [](Bytes& b) { b[6] = b[7] = b[42] = b[43] = 0; }, 0, "accept"},
    };
    // The rows show what is checked. Size and alignment to 4 bytes come first. Option data is
    // padded to 4 bytes and must fit. Nonce, protocol and internal port are matched even on error
    // results. The external address is checked only on success, where a zero lifetime, port or
    // address is rejected unless the request was a delete.
    for (const auto& c : cases) {
        Bytes b = good_answer();
        c.change(b);
        EXPECT_EQ(verdict_text(check_pcp_map_answer(udp_request(c.request_lifetime), b)), c.expected) << c.name;
    }
}

TEST(PcpWire, DeleteIsAcceptedWithWhatTheGatewaySays) {
    Bytes b = good_answer();
    // The delete answer is accepted with the gateway's own values, lifetime zero and external port
    // 0x0102 (258), rather than the request's 50001.
    b[4] = b[5] = b[6] = b[7] = 0;
    b[42] = 0x01, b[43] = 0x02;
    auto v = check_pcp_map_answer(udp_request(0), b);
    ASSERT_TRUE(std::holds_alternative<GatewayGrant>(v));
    EXPECT_EQ(std::get<GatewayGrant>(v).lifetime, 0u);
    EXPECT_EQ(std::get<GatewayGrant>(v).external_port, 0x0102);
}

TEST(PcpWire, ResultCodeTable) {
    const std::pair<int, const char*> table[] = {
        {2, "not authorised"},       {3, "malformed request"},
        {4, "unsupported opcode"},   {5, "unsupported option"},
        {6, "malformed option"},     {7, "network failure"},
        {8, "no resources"},         {9, "unsupported protocol"},
        {10, "user quota exceeded"}, {11, "cannot provide external port"},
        {12, "address mismatch"},    {13, "excessive remote peers"},
        {14, "unknown result"},      {255, "unknown result"},
    };
    for (auto [code, text] : table) {
        EXPECT_EQ(pcp_result_text(static_cast<std::uint16_t>(code)), text) << code;
        Bytes b = good_answer();
        b[3] = static_cast<std::uint8_t>(code);
        auto v = check_pcp_map_answer(udp_request(), b);
        // Each code in the table turns an otherwise good answer into a refusal carrying the PCP
        // method, the code and the same text the table lists.
        ASSERT_TRUE(std::holds_alternative<PortMapError>(v)) << code;
        EXPECT_EQ(std::get<PortMapError>(v), PortMapError::refused(PortMapMethod::Pcp, code, text));
    }
}

}  // namespace
}  // namespace vemo::portmap
