/*
 * Parses and writes STUN and TURN framing over byte views without copying. accept_message sorts a
 * datagram or stream message into a ChannelData frame, a STUN message or Ignored, and validates
 * lengths, the attribute walk and any FINGERPRINT once, so later lookups through AttributeIter
 * only guard against overrun. Lookups see only the attributes before the first MESSAGE-INTEGRITY,
 * which verify_message_integrity checks with a key. StunMessageBuilder writes responses into a
 * reused buffer, while the in-place writers frame a relayed payload by writing headers into spare
 * space in front of it.
 */
#include "relay/wire.hpp"

#include <algorithm>
#include <cassert>
#include <cstring>

#include "common/big_endian.hpp"
#include "common/crypto.hpp"

namespace vemo::relay {
namespace {

// Rounds up to a multiple of 4: 0 stays 0, 4 stays 4, 5 becomes 8.
constexpr std::size_t padded(std::size_t n) { return (n + 3) & ~std::size_t{3}; }

bool comprehended(std::uint16_t type) {
    switch (type) {
        case stun_attr::username:
        case stun_attr::channel_number:
        case stun_attr::lifetime:
        case stun_attr::xor_peer_address:
        case stun_attr::data:
        case stun_attr::realm:
        case stun_attr::nonce:
        case stun_attr::requested_address_family:
        case stun_attr::requested_transport: return true;
        // Types from 0x8000 up are comprehension-optional, so they are never reported as unknown.
        default: return type >= 0x8000;
    }
}

Accepted accept_channel_data(ByteView b) {
    std::size_t n = b.size();
    // accept_message routes only first bytes 0x40 and above here, so this keeps channel numbers
    // within 0x4000-0x4FFF.
    if (n < 4 || b[0] >= 0x50) return Ignored{};
    std::size_t length = read_u16_be(&b[2]);
    // The data must fit, and anything after it can only be its padding; e.g. length 5 accepts 9 to
    // 12 bytes in all but not 13.
    if (length > n - 4 || n > 4 + padded(length)) return Ignored{};
    return ChannelDataFrame{read_u16_be(&b[0]), b.subspan(4, length)};
}

Accepted accept_stun(ByteView b) {
    std::size_t n = b.size();
    if (n < stun_header_size || read_u32_be(&b[4]) != magic_cookie) return Ignored{};
    std::size_t length = read_u16_be(&b[2]);
    // The header length must be a multiple of 4 and cover exactly the rest of the datagram.
    if (length % 4 != 0 || n != length + stun_header_size) return Ignored{};

    StunMessage message;
    message.bytes = b;
    message.lookup_end = n;
    std::size_t pos = stun_header_size;
    std::size_t count = 0;
    while (pos < n) {
        if (++count > max_stun_attributes) return Ignored{};
        if (n - pos < 4) return Ignored{};
        std::uint16_t type = read_u16_be(&b[pos]);
        std::size_t value_length = read_u16_be(&b[pos + 2]);
        // end includes the padding, so every attribute starts on a 4-byte boundary.
        std::size_t end = pos + 4 + padded(value_length);
        if (end > n) return Ignored{};
        if (type == stun_attr::fingerprint) {
            if (value_length != 4 || end != n) return Ignored{};
            // FINGERPRINT must be the last attribute, and its CRC covers every byte before it, the
            // header included.
            std::uint32_t expected = crc32(b.first(pos)) ^ fingerprint_xor;
            if (read_u32_be(&b[pos + 4]) != expected) return Ignored{};
        } else if (type == stun_attr::message_integrity && !message.integrity_offset) {
            if (value_length != 20) return Ignored{};
            message.integrity_offset = pos;
            message.lookup_end = pos;
        }
        pos = end;
    }

    std::uint16_t type = read_u16_be(&b[0]);
    // Gathers the method bits around the two class bits; e.g. type 0x0113 gives method 3
    // (Allocate) and class 3 (Error).
    message.method = static_cast<std::uint16_t>((type & 0x000F) | ((type >> 1) & 0x0070) | ((type >> 2) & 0x0F80));
    message.cls = static_cast<StunClass>(((type >> 4) & 1) | ((type >> 7) & 2));
    std::memcpy(message.transaction_id.data(), &b[8], 12);
    return message;
}

}  // namespace

// The inverse of the decoding in accept_stun; e.g. Allocate (3) with Success (2) gives 0x0103.
std::uint16_t stun_message_type(std::uint16_t method, StunClass cls) {
    auto c = static_cast<std::uint16_t>(cls);
    return static_cast<std::uint16_t>((method & 0x000F) | ((method & 0x0070) << 1) | ((method & 0x0F80) << 2) |
                                      ((c & 1) << 4) | ((c & 2) << 7));
}

Accepted accept_message(ByteView bytes) {
    if (bytes.empty()) return Ignored{};
    std::uint8_t first = bytes[0];
    // The first byte splits the framing: below 0x40 is STUN, 0x40-0x7F ChannelData, and 0x80 or
    // more neither.
    if (first >= 0x80) return Ignored{};
    if (first >= 0x40) return accept_channel_data(bytes);
    return accept_stun(bytes);
}

std::optional<Attribute> AttributeIter::next() {
    if (area_.size() - pos_ < 4) return std::nullopt;
    Attribute a;
    a.type = read_u16_be(&area_[pos_]);
    std::size_t length = read_u16_be(&area_[pos_ + 2]);
    // The area was checked when the message was accepted; stay safe if it was not.
    if (length > area_.size() - pos_ - 4) return std::nullopt;
    a.value = area_.subspan(pos_ + 4, length);
    // The clamp keeps pos_ at or below the size even when padding runs past the area, so the
    // subtraction at the top cannot wrap.
    pos_ = std::min(area_.size(), pos_ + 4 + padded(length));
    return a;
}

ByteView stun_body(const StunMessage& message) {
    // lookup_end is the whole message, or the first MESSAGE-INTEGRITY's offset when there is one.
    return message.bytes.subspan(stun_header_size, message.lookup_end - stun_header_size);
}

std::optional<ByteView> find_attribute(const StunMessage& message, std::uint16_t type) {
    AttributeIter it(stun_body(message));
    // The first attribute of the type wins; later duplicates are not seen.
    while (auto a = it.next())
        if (a->type == type) return a->value;
    return std::nullopt;
}

std::optional<ByteView> find_nonce(const StunMessage& message) { return find_attribute(message, stun_attr::nonce); }

std::optional<std::uint32_t> find_lifetime(const StunMessage& message) {
    auto value = find_attribute(message, stun_attr::lifetime);
    // A LIFETIME that is not 4 bytes reads as absent.
    if (!value || value->size() != 4) return std::nullopt;
    return read_u32_be(value->data());
}

std::vector<std::uint16_t> unknown_attributes(const StunMessage& message) {
    std::vector<std::uint16_t> out;
    AttributeIter it(stun_body(message));
    while (auto a = it.next())
        if (!comprehended(a->type) && std::find(out.begin(), out.end(), a->type) == out.end()) out.push_back(a->type);
    return out;
}

Bytes unknown_attributes_value(std::span<const std::uint16_t> types) {
    // Two big-endian bytes per type, in the given order, with no padding here; append_attribute
    // pads.
    Bytes out(types.size() * 2);
    for (std::size_t i = 0; i < types.size(); ++i) write_u16_be(&out[2 * i], types[i]);
    return out;
}

bool verify_message_integrity(const StunMessage& message, ByteView key) {
    if (!message.integrity_offset) return false;
    std::size_t offset = *message.integrity_offset;
    std::array<std::uint8_t, stun_header_size> header;
    std::memcpy(header.data(), message.bytes.data(), header.size());
    // The copied header's length is set to end right after the 24-byte MESSAGE-INTEGRITY, as the
    // sender saw it while hashing; e.g. integrity at offset 44 gives 48.
    write_u16_be(&header[2], static_cast<std::uint16_t>(offset - stun_header_size + 24));
    auto mac = hmac_sha1(key, {ByteView(header), message.bytes.subspan(stun_header_size, offset - stun_header_size)});
    // The 20 MAC bytes follow the 4-byte attribute header.
    return constant_time_equal(mac, message.bytes.subspan(offset + 4, 20));
}

std::optional<SocketAddress> decode_xor_address(ByteView value, const TransactionId& transaction_id) {
    // The first byte must be zero and the length must be exactly 8 (IPv4) or 20 (IPv6).
    if (value.size() < 4 || value[0] != 0) return std::nullopt;
    SocketAddress out;
    // The port is XORed with the cookie's high 16 bits, 0x2112.
    out.port = static_cast<std::uint16_t>(read_u16_be(&value[2]) ^ (magic_cookie >> 16));
    std::array<std::uint8_t, 16> mask{};
    write_u32_be(mask.data(), magic_cookie);
    // The address mask is the cookie followed by the transaction id; IPv4 uses only the cookie's
    // four bytes.
    std::memcpy(mask.data() + 4, transaction_id.data(), 12);
    if (value[1] == 0x01 && value.size() == 8) {
        Ipv4Octets a;
        for (int i = 0; i < 4; ++i) a[i] = value[4 + i] ^ mask[i];
        out.ip = IpAddress::v4(a);
        return out;
    }
    if (value[1] == 0x02 && value.size() == 20) {
        std::array<std::uint8_t, 16> a;
        for (int i = 0; i < 16; ++i) a[i] = value[4 + i] ^ mask[i];
        out.ip = IpAddress::v6(a);
        return out;
    }
    return std::nullopt;
}

std::size_t encode_xor_address(std::span<std::uint8_t, 20> out, const SocketAddress& address,
                               const TransactionId& transaction_id) {
    std::array<std::uint8_t, 16> mask{};
    write_u32_be(mask.data(), magic_cookie);
    std::memcpy(mask.data() + 4, transaction_id.data(), 12);
    out[0] = 0;
    out[1] = address.ip.is_v4() ? 0x01 : 0x02;
    write_u16_be(&out[2], static_cast<std::uint16_t>(address.port ^ (magic_cookie >> 16)));
    // Writes 4 address bytes for IPv4 and 16 for IPv6, so the value is 8 or 20 bytes.
    std::size_t n = address.ip.size();
    for (std::size_t i = 0; i < n; ++i) out[4 + i] = address.ip.bytes[i] ^ mask[i];
    return 4 + n;
}

std::string_view reason_phrase(int code) {
    switch (code) {
        case stun_error::bad_request: return "Bad Request";
        case stun_error::unauthorised: return "Unauthorised";
        case stun_error::forbidden: return "Forbidden";
        case stun_error::unknown_attribute: return "Unknown Attribute";
        case stun_error::allocation_mismatch: return "Allocation Mismatch";
        case stun_error::stale_nonce: return "Stale Nonce";
        case stun_error::address_family_not_supported: return "Address Family Not Supported";
        case stun_error::wrong_credentials: return "Wrong Credentials";
        case stun_error::unsupported_transport: return "Unsupported Transport";
        case stun_error::peer_address_family_mismatch: return "Peer Address Family Mismatch";
        case stun_error::allocation_quota_reached: return "Allocation Quota Reached";
        // Every code not listed, 508 included, gets this phrase.
        default: return "Insufficient Capacity";
    }
}

void StunMessageBuilder::start(std::uint16_t method, bool is_error, const TransactionId& transaction_id) {
    start_type(stun_message_type(method, is_error ? StunClass::Error : StunClass::Success), transaction_id);
}

void StunMessageBuilder::start_type(std::uint16_t type, const TransactionId& transaction_id) {
    // The resize drops any earlier message, so the buffer is reused without reallocating.
    buffer_.resize(stun_header_size);
    write_u16_be(&buffer_[0], type);
    write_u16_be(&buffer_[2], 0);
    write_u32_be(&buffer_[4], magic_cookie);
    std::memcpy(&buffer_[8], transaction_id.data(), 12);
}

void StunMessageBuilder::append_attribute(std::uint16_t type, ByteView value) {
    assert(value.size() <= 65535 && buffer_.size() >= stun_header_size);
    std::size_t at = buffer_.size();
    // The new bytes are zero-filled, so the padding is zero; the length field written below
    // excludes it.
    buffer_.resize(at + 4 + padded(value.size()), 0);
    write_u16_be(&buffer_[at], type);
    write_u16_be(&buffer_[at + 2], static_cast<std::uint16_t>(value.size()));
    if (!value.empty()) std::memcpy(&buffer_[at + 4], value.data(), value.size());
}

void StunMessageBuilder::append_u32(std::uint16_t type, std::uint32_t value) {
    std::array<std::uint8_t, 4> v;
    write_u32_be(v.data(), value);
    append_attribute(type, ByteView(v));
}

void StunMessageBuilder::append_xor_address(std::uint16_t type, const SocketAddress& address) {
    TransactionId id;
    // Reads the transaction id back from the header, so start or start_type must come first.
    std::memcpy(id.data(), &buffer_[8], 12);
    std::array<std::uint8_t, 20> value;
    std::size_t n = encode_xor_address(value, address, id);
    append_attribute(type, ByteView(value.data(), n));
}

void StunMessageBuilder::set_length(std::size_t body) { write_u16_be(&buffer_[2], static_cast<std::uint16_t>(body)); }

void StunMessageBuilder::append_message_integrity(ByteView key) {
    // The length is set to include this attribute's 24 bytes before hashing, matching what
    // verify_message_integrity reconstructs.
    set_length(buffer_.size() - stun_header_size + 24);
    auto mac = hmac_sha1(key, ByteView(buffer_));
    append_attribute(stun_attr::message_integrity, ByteView(mac));
}

void StunMessageBuilder::append_fingerprint() {
    // The length includes FINGERPRINT's own 8 bytes before the CRC is taken, so the CRC covers the
    // final header.
    set_length(buffer_.size() - stun_header_size + 8);
    append_u32(stun_attr::fingerprint, crc32(buffer_) ^ fingerprint_xor);
}

ByteView StunMessageBuilder::finish(std::optional<ByteView> key) {
    // MESSAGE-INTEGRITY goes before FINGERPRINT because FINGERPRINT's CRC must cover it.
    if (key) append_message_integrity(*key);
    append_fingerprint();
    return buffer_;
}

ByteView build_error_response(StunMessageBuilder& builder, const ErrorResponse& response) {
    builder.start(response.method, true, response.transaction_id);
    std::string_view phrase = reason_phrase(response.code);
    std::array<std::uint8_t, 64> value{};
    // ERROR-CODE keeps two zero bytes, then the class and the number; e.g. 438 gives 4 and 38,
    // followed by the phrase.
    value[2] = static_cast<std::uint8_t>(response.code / 100);
    value[3] = static_cast<std::uint8_t>(response.code % 100);
    std::memcpy(&value[4], phrase.data(), phrase.size());
    builder.append_attribute(stun_attr::error_code, ByteView(value.data(), 4 + phrase.size()));
    // Only 401 and 438 carry REALM and NONCE, so the client can retry with fresh credentials.
    if (response.code == stun_error::unauthorised || response.code == stun_error::stale_nonce) {
        builder.append_attribute(stun_attr::realm, response.realm);
        builder.append_attribute(stun_attr::nonce, response.nonce);
    } else if (response.code == stun_error::unknown_attribute) {
        builder.append_attribute(stun_attr::unknown_attributes, unknown_attributes_value(response.unknown));
    }
    return builder.finish(response.key);
}

InPlaceFrame write_data_indication(std::span<std::uint8_t> buffer, std::size_t payload_offset, std::size_t payload_size,
                                   const TransactionId& transaction_id, const SocketAddress& peer) {
    std::size_t address_size = peer.ip.is_v4() ? 8 : 20;
    // Header, XOR-PEER-ADDRESS and the DATA attribute header: 36 bytes for IPv4, 48 for IPv6,
    // which is max_data_indication_header.
    std::size_t header = stun_header_size + 4 + address_size + 4;
    assert(payload_offset >= header && payload_size <= max_data_indication_payload &&
           payload_offset + padded(payload_size) <= buffer.size());
    // The headers are written backwards from the payload, so the payload itself is never copied.
    std::size_t start = payload_offset - header;
    std::uint8_t* p = &buffer[start];
    std::size_t pad = padded(payload_size) - payload_size;
    write_u16_be(p, stun_message_type(stun_method::data, StunClass::Indication));
    // e.g. IPv4 with a 5-byte payload: 16 + 5 + 3 gives length 24, and the frame spans 44 bytes
    // from start.
    write_u16_be(p + 2, static_cast<std::uint16_t>(header - stun_header_size + payload_size + pad));
    write_u32_be(p + 4, magic_cookie);
    std::memcpy(p + 8, transaction_id.data(), 12);
    write_u16_be(p + 20, stun_attr::xor_peer_address);
    write_u16_be(p + 22, static_cast<std::uint16_t>(address_size));
    std::array<std::uint8_t, 20> value;
    encode_xor_address(value, peer, transaction_id);
    std::memcpy(p + 24, value.data(), address_size);
    write_u16_be(p + 24 + address_size, stun_attr::data);
    write_u16_be(p + 26 + address_size, static_cast<std::uint16_t>(payload_size));
    // Padding is always added here, since a STUN message length must be a multiple of 4.
    std::memset(&buffer[payload_offset + payload_size], 0, pad);
    return {start, payload_offset + payload_size + pad};
}

InPlaceFrame write_channel_data(std::span<std::uint8_t> buffer, std::size_t payload_offset, std::size_t payload_size,
                                std::uint16_t channel, bool pad) {
    // ChannelData is padded only when pad is set (streams); datagrams end right after the payload.
    std::size_t padding = pad ? padded(payload_size) - payload_size : 0;
    assert(payload_offset >= 4 && payload_size <= 65535 && payload_offset + payload_size + padding <= buffer.size());
    std::size_t start = payload_offset - 4;
    write_u16_be(&buffer[start], channel);
    write_u16_be(&buffer[start + 2], static_cast<std::uint16_t>(payload_size));
    std::memset(&buffer[payload_offset + payload_size], 0, padding);
    return {start, payload_offset + payload_size + padding};
}

}  // namespace vemo::relay
