/*
 * Checks the STUN and ChannelData wire layer. Samples read from rfc5769.txt must parse, verify and
 * be rebuilt byte for byte, and hand-made messages probe what accept_message keeps or ignores. Raw
 * assembles headers and attributes by hand, rewriting the length field after each attribute and
 * appending a computed FINGERPRINT on request, so it can produce malformed inputs the builder
 * would never emit. classify reduces each accept_message result to one of three outcomes for the
 * tables. Later tests cover XOR address coding, error responses, frames written in place around a
 * payload, and the splitting of a TCP byte stream into frames.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "common/crypto.hpp"
#include "common/hex.hpp"
#include "common/turn_credential.hpp"
#include "relay/stream_framer.hpp"
#include "relay/wire.hpp"
#include "support/paths.hpp"

namespace vemo::relay {
namespace {

// Reads lines holding a name and a hex string. Blank and # lines are skipped, lines whose hex
// fails to decode are dropped, and a repeated name keeps its last value. A file that cannot be
// opened yields an empty map.
std::map<std::string, Bytes> load_vectors() {
    std::map<std::string, Bytes> out;
    std::ifstream in(test::vector_file("rfc5769.txt"));
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        std::string name, hex;
        fields >> name >> hex;
        if (auto bytes = hex_decode(hex)) out[name] = *bytes;
    }
    return out;
}

// The accepted message by value (it views the caller's bytes), or nullopt.
std::optional<StunMessage> as_stun(const Accepted& a) {
    // The copy still views the bytes a was accepted from, so those bytes must outlive the result.
    if (auto* m = std::get_if<StunMessage>(&a)) return *m;
    return std::nullopt;
}

TEST(Rfc5769, SampleMessagesParseAndVerify) {
    auto v = load_vectors();
    ASSERT_FALSE(v.empty()) << "rfc5769.txt is there but no sample in it could be read";

    // Short-term credentials: the key is the password itself.
    const std::string short_term = "VOkJxbRl1RmTxUk/WvJxBt";
    {
        Accepted a = accept_message(v.at("request"));
        auto m = as_stun(a);
        ASSERT_TRUE(m) << "the sample request (with FINGERPRINT) is accepted";
        EXPECT_EQ(m->method, stun_method::binding);
        EXPECT_EQ(m->cls, StunClass::Request);
        EXPECT_TRUE(verify_message_integrity(*m, as_bytes(short_term)));
        EXPECT_FALSE(verify_message_integrity(*m, as_bytes("wrong")));
        auto user = find_attribute(*m, stun_attr::username);
        ASSERT_TRUE(user);
        EXPECT_EQ(as_text(*user), "evtj:h6vY");
        // PRIORITY (0x0024) is comprehension-required and outside our set.
        EXPECT_EQ(unknown_attributes(*m), std::vector<std::uint16_t>{0x0024});
    }
    {
        Accepted a = accept_message(v.at("response_ipv4"));
        auto m = as_stun(a);
        ASSERT_TRUE(m);
        EXPECT_EQ(m->cls, StunClass::Success);
        EXPECT_TRUE(verify_message_integrity(*m, as_bytes(short_term)));
        auto mapped = find_attribute(*m, stun_attr::xor_mapped_address);
        ASSERT_TRUE(mapped);
        auto address = decode_xor_address(*mapped, m->transaction_id);
        ASSERT_TRUE(address);
        // The address is unmasked with the message's own transaction ID.
        EXPECT_EQ(address->to_string(), "192.0.2.1:32853");
    }
    {
        Accepted a = accept_message(v.at("request_long_term"));
        auto m = as_stun(a);
        ASSERT_TRUE(m);
        auto user = find_attribute(*m, stun_attr::username);
        ASSERT_TRUE(user);
        // The key is derived from username, realm and password. The nonce is checked separately
        // below.
        auto key = long_term_key(as_text(*user), "example.org", "TheMatrIX");
        EXPECT_TRUE(verify_message_integrity(*m, key));
        EXPECT_EQ(as_text(*find_nonce(*m)), "f//499k954d6OL34oL9FSTvy64sA");
    }
    // A flipped bit anywhere breaks FINGERPRINT (the first two vectors carry one).
    for (const char* name : {"request", "response_ipv4"}) {
        Bytes b = v.at(name);
        // Byte 30 lies past the 20-byte header, so the header checks still pass and the changed
        // byte is caught only by FINGERPRINT.
        b[30] ^= 0x01;
        EXPECT_TRUE(std::holds_alternative<Ignored>(accept_message(b))) << name;
    }
}

TEST(Rfc5769, BuilderReproducesTheLongTermRequest) {
    auto v = load_vectors();
    ASSERT_FALSE(v.empty()) << "rfc5769.txt is there but no sample in it could be read";
    const Bytes& expected = v.at("request_long_term");
    TransactionId id;
    // Bytes 8 to 19 of a STUN header hold the transaction ID, after the type, the length and the
    // 4-byte cookie.
    std::copy(expected.begin() + 8, expected.begin() + 20, id.begin());
    // The username as raw bytes, used unchanged both for USERNAME and for deriving the key.
    std::string user = "\xe3\x83\x9e\xe3\x83\x88\xe3\x83\xaa\xe3\x83\x83\xe3\x82\xaf\xe3\x82\xb9";
    StunMessageBuilder b;
    // The type must equal the sample's first two bytes for the byte comparison below to hold.
    b.start_type(0x0001, id);
    b.append_attribute(stun_attr::username, user);
    b.append_attribute(stun_attr::nonce, std::string_view("f//499k954d6OL34oL9FSTvy64sA"));
    b.append_attribute(stun_attr::realm, std::string_view("example.org"));
    b.append_message_integrity(long_term_key(user, "example.org", "TheMatrIX"));
    // The sample ends with MESSAGE-INTEGRITY, so the bytes built so far must match it exactly.
    EXPECT_EQ(hex_encode(b.bytes()), hex_encode(expected));
    // finish() adds FINGERPRINT after the same bytes.
    Bytes with_fingerprint(b.bytes().begin(), b.bytes().end());
    b.append_fingerprint();
    ByteView full = b.bytes();
    // FINGERPRINT adds a 4-byte attribute header and a 4-byte CRC.
    ASSERT_EQ(full.size(), expected.size() + 8);
    // The comparison starts at byte 4 because the length field in bytes 2 and 3 grew by 8.
    // Everything after it, integrity included, is unchanged.
    EXPECT_TRUE(std::equal(full.begin() + 4, full.begin() + static_cast<long>(expected.size()), expected.begin() + 4));
    // Acceptance shows that the appended FINGERPRINT is correct over the new length.
    ASSERT_TRUE(as_stun(accept_message(full)));
}

// ---- acceptance ---------------------------------------------------------------------------

struct Raw {
    Bytes b;
    // Builds a 20-byte header: the type big-endian, a zero length, the magic cookie, and
    // transaction ID bytes 1 to 12.
    explicit Raw(std::uint16_t type = 0x0001) {
        b = {static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type), 0, 0, 0x21, 0x12, 0xA4, 0x42};
        for (int i = 0; i < 12; ++i) b.push_back(static_cast<std::uint8_t>(i + 1));
    }
    // Appends an attribute whose length counts only its value, then pads with zeros until the
    // whole message is a multiple of pad_to, and rewrites the header length. A pad_to of 1 means
    // no padding. For example, "abc" takes 4 + 3 bytes plus 1 byte of padding.
    Raw& attr(std::uint16_t type, Bytes value, std::size_t pad_to = 4) {
        b.push_back(static_cast<std::uint8_t>(type >> 8));
        b.push_back(static_cast<std::uint8_t>(type));
        b.push_back(static_cast<std::uint8_t>(value.size() >> 8));
        b.push_back(static_cast<std::uint8_t>(value.size()));
        b.insert(b.end(), value.begin(), value.end());
        while (b.size() % pad_to) b.push_back(0);
        return fix();
    }
    // The header length is everything after the 20-byte header, split big-endian into bytes 2 and
    // 3.
    Raw& fix() {
        std::size_t length = b.size() - 20;
        b[2] = static_cast<std::uint8_t>(length >> 8);
        b[3] = static_cast<std::uint8_t>(length);
        return *this;
    }
    // Appends a zeroed FINGERPRINT first, so the header length already counts it, because the CRC
    // covers the header. Then the CRC-32 of all bytes before the attribute, XORed with the
    // constant, is written big-endian into the value.
    Raw& fingerprint() {
        std::size_t at = b.size();
        attr(stun_attr::fingerprint, Bytes(4, 0));
        std::uint32_t crc = crc32(ByteView(b).first(at)) ^ 0x5354554E;
        for (int i = 0; i < 4; ++i) b[at + 4 + i] = static_cast<std::uint8_t>(crc >> (24 - 8 * i));
        return *this;
    }
};

enum class Want { Ignored, Stun, ChannelData };

// Any accept_message result that is neither a STUN message nor a ChannelData frame counts as
// Ignored.
Want classify(ByteView b) {
    Accepted a = accept_message(b);
    if (std::holds_alternative<StunMessage>(a)) return Want::Stun;
    if (std::holds_alternative<ChannelDataFrame>(a)) return Want::ChannelData;
    return Want::Ignored;
}

TEST(WireAcceptance, Table) {
    struct Case {
        const char* name;
        Bytes bytes;
        Want want;
    };
    std::vector<Case> cases;
    cases.push_back({"empty", {}, Want::Ignored});
    // A bare header with length 0 is a complete STUN message.
    cases.push_back({"header only", Raw().b, Want::Stun});
    {
        Raw r;
        r.b.resize(19);
        cases.push_back({"19 bytes", r.b, Want::Ignored});
    }
    {
        Raw r;
        // Byte 4 is the first byte of the magic cookie.
        r.b[4] = 0;
        cases.push_back({"wrong magic cookie", r.b, Want::Ignored});
    }
    {
        Raw r;
        r.attr(stun_attr::username, to_bytes("abcd"));
        // The 8 attribute bytes stay, but the header now claims 6, which is not a multiple of 4.
        r.b[3] = 6;
        cases.push_back({"length not a multiple of 4", r.b, Want::Ignored});
    }
    {
        Raw r;
        r.attr(stun_attr::username, to_bytes("abcd"));
        // One trailing byte makes the message 29 bytes while the header still claims 8 after it.
        r.b.push_back(0);
        cases.push_back({"total differs from length + 20", r.b, Want::Ignored});
    }
    {
        Raw r;
        r.attr(stun_attr::username, to_bytes("abc"), 1);  // no padding
        r.b.push_back(0);
        // After the push the message is 28 bytes with length 8. The attribute still declares 3
        // value bytes, now followed by one zero of padding.
        r.b[3] = 8;
        // Now the padding is there but the declared attribute runs over the end? No: fine.
        cases.push_back({"padded attribute", r.b, Want::Stun});
    }
    {
        Raw r;
        r.attr(stun_attr::username, to_bytes("abcd"));
        // Byte 23 is the low byte of the first attribute's length. It now claims 9 bytes where
        // only 4 remain.
        r.b[23] = 9;  // attribute length past the end
        cases.push_back({"attribute past the end", r.b, Want::Ignored});
    }
    {
        Raw r;
        // Each empty 0x8001 attribute is 4 bytes. 128 of them are accepted, and a 129th makes the
        // message Ignored.
        for (int i = 0; i < 128; ++i) r.attr(0x8001, {});
        cases.push_back({"128 attributes", r.b, Want::Stun});
        r.attr(0x8001, {});
        cases.push_back({"129 attributes", r.b, Want::Ignored});
    }
    {
        Raw r;
        r.attr(stun_attr::username, to_bytes("abcd")).fingerprint();
        cases.push_back({"good FINGERPRINT last", r.b, Want::Stun});
        Raw bad = r;
        // Flips a bit of the stored CRC.
        bad.b.back() ^= 1;
        cases.push_back({"wrong FINGERPRINT", bad.b, Want::Ignored});
        Raw notlast = r;
        // The length field is rewritten for the new attribute, so only the attribute order is
        // wrong.
        notlast.attr(stun_attr::realm, to_bytes("x"));
        cases.push_back({"FINGERPRINT not last", notlast.b, Want::Ignored});
    }
    {
        Raw r;
        // A FINGERPRINT value must be 4 bytes.
        r.attr(stun_attr::fingerprint, Bytes(8, 0));
        cases.push_back({"FINGERPRINT of 8 bytes", r.b, Want::Ignored});
    }
    {
        Raw r;
        // The first MESSAGE-INTEGRITY must be 20 bytes. Once one is found, later attributes are
        // not checked, not even a 3-byte second one.
        r.attr(stun_attr::message_integrity, Bytes(16, 0));
        cases.push_back({"first MESSAGE-INTEGRITY of 16 bytes", r.b, Want::Ignored});
        Raw two;
        two.attr(stun_attr::message_integrity, Bytes(20, 0)).attr(stun_attr::message_integrity, Bytes(3, 0));
        cases.push_back({"second MESSAGE-INTEGRITY of any length", two.b, Want::Stun});
    }
    // First bytes with the top bit set are neither STUN nor ChannelData.
    cases.push_back({"first byte 0x80", Bytes{0x80, 0, 0, 0}, Want::Ignored});
    cases.push_back({"first byte 0xC0", Bytes{0xC0, 0, 0, 0}, Want::Ignored});
    cases.push_back({"ChannelData 0x4000 empty", Bytes{0x40, 0, 0, 0}, Want::ChannelData});
    cases.push_back({"ChannelData 3 bytes", Bytes{0x40, 0, 0}, Want::Ignored});
    // Channel numbers run up to 0x4FFF, and 0x5000 is refused.
    cases.push_back({"ChannelData 0x4FFF", Bytes{0x4F, 0xFF, 0, 1, 9}, Want::ChannelData});
    cases.push_back({"ChannelData 0x5000", Bytes{0x50, 0x00, 0, 1, 9}, Want::Ignored});
    // The header declares 2 data bytes where only 1 follows.
    cases.push_back({"ChannelData length past the end", Bytes{0x40, 0, 0, 2, 9}, Want::Ignored});
    // One data byte plus three zeros reaches the 4-byte boundary and is accepted. A fourth extra
    // byte is not padding, so that frame is refused.
    cases.push_back({"ChannelData 3 padding bytes", Bytes{0x40, 0, 0, 1, 9, 0, 0, 0}, Want::ChannelData});
    cases.push_back({"ChannelData 4 extra bytes", Bytes{0x40, 0, 0, 1, 9, 0, 0, 0, 0}, Want::Ignored});
    for (const auto& c : cases) EXPECT_EQ(classify(c.bytes), c.want) << c.name;
}

TEST(WireAcceptance, MethodClassAndLookupArea) {
    // Type 0x0113 carries both class bits, 0x0100 and 0x0010, which give the error class, plus
    // method bits 0x0003. 0x0016 carries only 0x0010, an indication with method 0x0006.
    Raw r(0x0113);  // Allocate error response
    EXPECT_EQ(as_stun(accept_message(r.b))->method, stun_method::allocate);
    EXPECT_EQ(as_stun(accept_message(r.b))->cls, StunClass::Error);
    Raw send(0x0016);
    EXPECT_EQ(as_stun(accept_message(send.b))->method, stun_method::send);
    EXPECT_EQ(as_stun(accept_message(send.b))->cls, StunClass::Indication);
    // The 12 method bits are spread around the two class bits, so method 0x0FFF with both class
    // bits set fills all 14 low bits: 0x3FFF.
    EXPECT_EQ(stun_message_type(0x0FFF, StunClass::Error), 0x3FFF);

    // Attributes after MESSAGE-INTEGRITY are invisible: USERNAME there is missing, an unknown
    // type there does not count.
    Raw m;
    // REALM takes 8 bytes with its padding and the 0x0024 attribute 8 more, so MESSAGE-INTEGRITY
    // starts at 20 + 8 + 8 = 36.
    m.attr(stun_attr::realm, to_bytes("r"))
        .attr(0x0024, Bytes(4, 0))
        .attr(stun_attr::message_integrity, Bytes(20, 0))
        .attr(stun_attr::username, to_bytes("late"))
        .attr(0x0025, Bytes(4, 0))
        .fingerprint();
    auto s = as_stun(accept_message(m.b));
    ASSERT_TRUE(s);
    EXPECT_FALSE(find_attribute(*s, stun_attr::username));
    EXPECT_EQ(unknown_attributes(*s), std::vector<std::uint16_t>{0x0024});
    EXPECT_EQ(*s->integrity_offset, 20u + 8 + 8);

    Raw u;
    // 0x0030 and 0x0031 are below 0x8000 and unknown, so they are listed. 0x8030 is optional and
    // skipped, and the repeated 0x0030 is listed once.
    u.attr(0x0030, {}).attr(0x8030, {}).attr(0x0031, {}).attr(0x0030, {}).attr(stun_attr::lifetime, Bytes{0, 0, 1, 0});
    auto us = as_stun(accept_message(u.b));
    EXPECT_EQ(unknown_attributes(*us), (std::vector<std::uint16_t>{0x0030, 0x0031}));
    // The UNKNOWN-ATTRIBUTES value writes each type as 2 big-endian bytes.
    EXPECT_EQ(hex_encode(unknown_attributes_value(unknown_attributes(*us))), "00300031");
    // The LIFETIME bytes 00 00 01 00 read as 256 seconds.
    EXPECT_EQ(find_lifetime(*us), 256u);
    Raw l;
    // find_lifetime reads only the first LIFETIME, so its bad 2-byte value hides the valid one
    // after it.
    l.attr(stun_attr::lifetime, Bytes{0, 1}).attr(stun_attr::lifetime, Bytes{0, 0, 0, 5});
    EXPECT_FALSE(find_lifetime(*as_stun(accept_message(l.b)))) << "the first LIFETIME has 2 bytes";
}

TEST(WireIntegrity, AdjustedLengthAndFingerprintLater) {
    TransactionId id{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    Bytes key(16, 7);
    StunMessageBuilder b;
    b.start_type(0x0003, id);
    b.append_attribute(stun_attr::username, std::string_view("1:a"));
    // finish is given a key here, so the message carries MESSAGE-INTEGRITY.
    ByteView built = b.finish(ByteView(key));
    Bytes msg(built.begin(), built.end());
    auto m = as_stun(accept_message(msg));
    ASSERT_TRUE(m);
    EXPECT_TRUE(verify_message_integrity(*m, key));
    // The MAC covers the header with the length as if the message ended after
    // MESSAGE-INTEGRITY: computed by hand here.
    Bytes covered(msg.begin(), msg.begin() + static_cast<long>(*m->integrity_offset));
    // Only the low length byte needs setting for this small message. USERNAME "1:a" pads to 8
    // bytes, so integrity sits at 28. The adjusted length is 28 - 20 + 24 = 32, counting the
    // 4-byte header and 20-byte MAC of MESSAGE-INTEGRITY but nothing after them.
    covered[3] = static_cast<std::uint8_t>(*m->integrity_offset - 20 + 24);
    auto mac = hmac_sha1(key, covered);
    // The MAC begins 4 bytes past the offset, after the attribute's type and length.
    EXPECT_TRUE(std::equal(mac.begin(), mac.end(), msg.begin() + static_cast<long>(*m->integrity_offset) + 4));

    Raw no_integrity;
    no_integrity.attr(stun_attr::username, to_bytes("x"));
    // A message without MESSAGE-INTEGRITY does not verify against the key.
    EXPECT_FALSE(verify_message_integrity(*as_stun(accept_message(no_integrity.b)), key));
}

TEST(WireXorAddress, Table) {
    TransactionId id{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    for (const char* text : {"192.0.2.1:32853", "[2001:db8::1]:3478", "0.0.0.0:1", "[::]:65535"}) {
        auto a = *SocketAddress::parse(text);
        std::array<std::uint8_t, 20> value;
        // IPv4 encodes to 8 bytes and IPv6 to 20, a 4-byte lead plus the address, and the buffer
        // fits the larger.
        std::size_t n = encode_xor_address(value, a, id);
        EXPECT_EQ(n, a.ip.is_v4() ? 8u : 20u);
        auto back = decode_xor_address(ByteView(value.data(), n), id);
        ASSERT_TRUE(back) << text;
        EXPECT_EQ(*back, a) << text;
        // Wrong lengths for the family are undecodable.
        EXPECT_FALSE(decode_xor_address(ByteView(value.data(), a.ip.is_v4() ? 20 : 8), id)) << text;
    }
    // Three bytes are too short for either family.
    EXPECT_FALSE(decode_xor_address(Bytes{0, 1, 0}, id));
    EXPECT_FALSE(decode_xor_address(Bytes{1, 1, 0, 0, 0, 0, 0, 0}, id)) << "reserved byte set";
    EXPECT_FALSE(decode_xor_address(Bytes{0, 3, 0, 0, 0, 0, 0, 0}, id)) << "family 3";
}

// One builder is reused for every code. Each response must come back as an Error of the Refresh
// method, with the phrase after the code.
TEST(WireBuilders, ErrorResponsesAndPhrases) {
    const std::pair<int, const char*> phrases[] = {{400, "Bad Request"},
                                                   {401, "Unauthorised"},
                                                   {403, "Forbidden"},
                                                   {420, "Unknown Attribute"},
                                                   {437, "Allocation Mismatch"},
                                                   {438, "Stale Nonce"},
                                                   {440, "Address Family Not Supported"},
                                                   {441, "Wrong Credentials"},
                                                   {442, "Unsupported Transport"},
                                                   {443, "Peer Address Family Mismatch"},
                                                   {486, "Allocation Quota Reached"},
                                                   {508, "Insufficient Capacity"},
                                                   {500, "Insufficient Capacity"}};
    TransactionId id{};
    StunMessageBuilder b;
    Bytes key(16, 1);
    for (auto [code, phrase] : phrases) {
        EXPECT_EQ(reason_phrase(code), phrase);
        std::uint16_t unknown[] = {0x0030};
        ErrorResponse r{stun_method::refresh, id, code, "vemo-turn", "nonce-text", unknown, std::nullopt};
        // Only the 437 response gets a key, so only that one should carry MESSAGE-INTEGRITY.
        if (code == 437) r.key = ByteView(key);
        ByteView out = build_error_response(b, r);
        auto m = as_stun(accept_message(out));
        ASSERT_TRUE(m) << code;
        EXPECT_EQ(m->cls, StunClass::Error);
        EXPECT_EQ(m->method, stun_method::refresh);
        auto ec = find_attribute(*m, stun_attr::error_code);
        ASSERT_TRUE(ec);
        // ERROR-CODE keeps the hundreds in byte 2 and the rest in byte 3: 437 is stored as 4 and
        // 37.
        EXPECT_EQ((*ec)[2] * 100 + (*ec)[3], code);
        EXPECT_EQ(as_text(ec->subspan(4)), phrase);
        // Only 401 and 438 carry the REALM and NONCE of a challenge.
        bool challenge = code == 401 || code == 438;
        EXPECT_EQ(find_attribute(*m, stun_attr::realm).has_value(), challenge) << code;
        EXPECT_EQ(find_attribute(*m, stun_attr::nonce).has_value(), challenge) << code;
        EXPECT_EQ(find_attribute(*m, stun_attr::unknown_attributes).has_value(), code == 420) << code;
        EXPECT_EQ(m->integrity_offset.has_value(), code == 437) << code;
        // FINGERPRINT is always the last 8 bytes.
        EXPECT_EQ(out[out.size() - 8], 0x80);
        EXPECT_EQ(out[out.size() - 7], 0x28);
    }
}

TEST(WireBuilders, InPlaceFrames) {
    // The 0xEE fill shows what the writers touch. The 5-byte payload sits at 64 to 68, each byte
    // equal to its index.
    Bytes buffer(200, 0xEE);
    for (std::size_t i = 64; i < 69; ++i) buffer[i] = static_cast<std::uint8_t>(i);
    // The frame is written in place around the payload. Over UDP it is a 4-byte header plus 5
    // bytes, 9 in all, starting with channel 0x4001 and length 5.
    auto udp = write_channel_data(buffer, 64, 5, 0x4001, false);
    EXPECT_EQ(udp.end - udp.start, 9u);
    EXPECT_EQ(hex_encode(ByteView(buffer).subspan(udp.start, 4)), "40010005");
    // Over TCP the frame is padded to 12 bytes, and padding bytes 69 to 71 are zeroed over the
    // fill.
    auto tcp = write_channel_data(buffer, 64, 5, 0x4001, true);
    EXPECT_EQ(tcp.end - tcp.start, 12u);
    EXPECT_EQ(buffer[69], 0);
    EXPECT_EQ(buffer[71], 0);

    TransactionId id{9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
    for (const char* peer_text : {"198.51.100.7:4000", "[2a00::5]:4000"}) {
        auto peer = *SocketAddress::parse(peer_text);
        // The Data indication is built around the same payload. A first DATA byte of 64 shows the
        // payload was used where it lay.
        auto f = write_data_indication(buffer, 64, 5, id, peer);
        ByteView frame = ByteView(buffer).subspan(f.start, f.end - f.start);
        auto m = as_stun(accept_message(frame));
        ASSERT_TRUE(m) << peer_text;
        EXPECT_EQ(m->cls, StunClass::Indication);
        EXPECT_EQ(m->method, stun_method::data);
        EXPECT_EQ(*decode_xor_address(*find_attribute(*m, stun_attr::xor_peer_address), id), peer);
        auto data = *find_attribute(*m, stun_attr::data);
        EXPECT_EQ(data.size(), 5u);
        EXPECT_EQ(data[0], 64);
        EXPECT_FALSE(m->integrity_offset);
        EXPECT_NE(frame[frame.size() - 8], 0x80) << "no FINGERPRINT";
    }
}

// frame_stream looks at the start of a byte stream and reports one of three things: a whole frame
// and its length, a need for more bytes, or a stream that cannot be framed.
TEST(StreamFramer, Table) {
    struct Case {
        const char* name;
        Bytes bytes;
        StreamFrame::Kind kind;
        std::size_t length;
    };
    const Case cases[] = {
        {"3 bytes", {0x00, 0x01, 0x00}, StreamFrame::Kind::NeedMore, 0},
        {"STUN header incomplete", Bytes(19, 0), StreamFrame::Kind::NeedMore, 0},
        {"STUN header", Bytes(20, 0), StreamFrame::Kind::Frame, 20},
        {"STUN 65516", {0x00, 0x01, 0xFF, 0xEC}, StreamFrame::Kind::NeedMore, 0},
        {"STUN 65520", {0x00, 0x01, 0xFF, 0xF0}, StreamFrame::Kind::Broken, 0},
        {"ChannelData 5 padded to 12",
         {0x40, 0x00, 0x00, 0x05, 1, 2, 3, 4, 5, 0, 0, 0, 0xAA},
         StreamFrame::Kind::Frame,
         12},
        {"ChannelData without its padding", {0x40, 0x00, 0x00, 0x05, 1, 2, 3, 4, 5}, StreamFrame::Kind::NeedMore, 0},
        {"ChannelData 65532", {0x40, 0x00, 0xFF, 0xFC}, StreamFrame::Kind::NeedMore, 0},
        {"ChannelData 65533", {0x40, 0x00, 0xFF, 0xFD}, StreamFrame::Kind::Broken, 0},
        {"first byte 0x80", {0x80, 0, 0, 0}, StreamFrame::Kind::Broken, 0},
        {"first byte 0xFF", {0xFF, 0, 0, 0}, StreamFrame::Kind::Broken, 0},
    };
    // STUN frames are 20 bytes plus the declared length, and ChannelData frames are 4 plus the
    // length rounded up to 4. A declared 65516 gives 65536 and waits for more, while 65520 (65540)
    // is Broken. ChannelData 65532 (65536) waits, and 65533 (65537 before padding) is Broken. A
    // trailing byte such as the 0xAA after a full frame is left out of its length.
    for (const auto& c : cases) {
        auto f = frame_stream(c.bytes);
        EXPECT_EQ(f.kind, c.kind) << c.name;
        EXPECT_EQ(f.length, c.length) << c.name;
    }
}

}  // namespace
}  // namespace vemo::relay
