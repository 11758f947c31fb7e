#pragma once
// STUN messages (RFC 5389) with the TURN methods and attributes (RFC 5766), and ChannelData
// frames: acceptance, lookups, MESSAGE-INTEGRITY, FINGERPRINT and the builders. No sockets,
// no clocks, no state.
//
// STUN header, 20 bytes, big-endian:
//   0  u16 type (00 | method and class bits)   2  u16 length (after the header, multiple of 4)
//   4  u32 magic cookie 0x2112A442              8  12-byte transaction id
// Attributes: u16 type, u16 length (padding not counted), value, zero padding to 4.
// ChannelData: u16 channel (0x4000-0x4FFF), u16 length, data (padded to 4 on streams only).
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "common/address.hpp"
#include "common/bytes.hpp"

namespace vemo::relay {

inline constexpr std::uint32_t magic_cookie = 0x2112A442;
inline constexpr std::uint32_t fingerprint_xor = 0x5354554E;
inline constexpr std::size_t stun_header_size = 20;
inline constexpr std::size_t max_stun_attributes = 128;
// The largest payload written as a Data indication; larger ones go only as ChannelData.
inline constexpr std::size_t max_data_indication_payload = 65440;

using TransactionId = std::array<std::uint8_t, 12>;

namespace stun_method {
inline constexpr std::uint16_t binding = 0x001;
inline constexpr std::uint16_t allocate = 0x003;
inline constexpr std::uint16_t refresh = 0x004;
inline constexpr std::uint16_t send = 0x006;
inline constexpr std::uint16_t data = 0x007;
inline constexpr std::uint16_t create_permission = 0x008;
inline constexpr std::uint16_t channel_bind = 0x009;
}  // namespace stun_method

namespace stun_attr {
inline constexpr std::uint16_t username = 0x0006;
inline constexpr std::uint16_t message_integrity = 0x0008;
inline constexpr std::uint16_t error_code = 0x0009;
inline constexpr std::uint16_t unknown_attributes = 0x000A;
inline constexpr std::uint16_t channel_number = 0x000C;
inline constexpr std::uint16_t lifetime = 0x000D;
inline constexpr std::uint16_t xor_peer_address = 0x0012;
inline constexpr std::uint16_t data = 0x0013;
inline constexpr std::uint16_t realm = 0x0014;
inline constexpr std::uint16_t nonce = 0x0015;
inline constexpr std::uint16_t xor_relayed_address = 0x0016;
inline constexpr std::uint16_t requested_address_family = 0x0017;
inline constexpr std::uint16_t requested_transport = 0x0019;
inline constexpr std::uint16_t xor_mapped_address = 0x0020;
inline constexpr std::uint16_t software = 0x8022;
inline constexpr std::uint16_t fingerprint = 0x8028;
}  // namespace stun_attr

// The error codes of the server's error responses.
namespace stun_error {
inline constexpr int bad_request = 400;
inline constexpr int unauthorised = 401;
inline constexpr int forbidden = 403;
inline constexpr int unknown_attribute = 420;
inline constexpr int allocation_mismatch = 437;
inline constexpr int stale_nonce = 438;
inline constexpr int address_family_not_supported = 440;
inline constexpr int wrong_credentials = 441;
inline constexpr int unsupported_transport = 442;
inline constexpr int peer_address_family_mismatch = 443;
inline constexpr int allocation_quota_reached = 486;
inline constexpr int insufficient_capacity = 508;
}  // namespace stun_error

enum class StunClass : std::uint8_t { Request = 0, Indication = 1, Success = 2, Error = 3 };

std::uint16_t stun_message_type(std::uint16_t method, StunClass cls);

// One accepted STUN message, viewed in place in the bytes it was read from.
struct StunMessage {
    ByteView bytes;                               // the whole message
    std::size_t lookup_end = 0;                   // offset where lookups stop
    std::optional<std::size_t> integrity_offset;  // first MESSAGE-INTEGRITY attribute
    std::uint16_t method = 0;
    StunClass cls = StunClass::Request;
    TransactionId transaction_id{};
};

struct ChannelDataFrame {
    std::uint16_t channel = 0;
    ByteView data;
};

struct Ignored {};

using Accepted = std::variant<Ignored, ChannelDataFrame, StunMessage>;

// Classifies one datagram or one framed stream message; anything that breaks a rule is Ignored.
Accepted accept_message(ByteView bytes);

struct Attribute {
    std::uint16_t type = 0;
    ByteView value;
};

// Walks the lookup area of an accepted message (already checked by accept_message).
class AttributeIter {
public:
    AttributeIter() = default;
    explicit AttributeIter(ByteView area) : area_(area) {}
    std::optional<Attribute> next();

private:
    ByteView area_;
    std::size_t pos_ = 0;
};

// The lookup area: the attributes after the header up to the first MESSAGE-INTEGRITY.
ByteView stun_body(const StunMessage& message);
std::optional<ByteView> find_attribute(const StunMessage& message, std::uint16_t type);
std::optional<ByteView> find_nonce(const StunMessage& message);
std::optional<std::uint32_t> find_lifetime(const StunMessage& message);

// Comprehension-required types of the lookup area outside the comprehended set, each once, in
// the order of first occurrence.
std::vector<std::uint16_t> unknown_attributes(const StunMessage& message);
Bytes unknown_attributes_value(std::span<const std::uint16_t> types);

// True when the first MESSAGE-INTEGRITY matches HMAC-SHA1 with this key over the message up to
// it, with the length field adjusted to end right after it.
bool verify_message_integrity(const StunMessage& message, ByteView key);

std::optional<SocketAddress> decode_xor_address(ByteView value, const TransactionId& transaction_id);
// The XOR address value (8 bytes for IPv4, 20 for IPv6); returns its length.
std::size_t encode_xor_address(std::span<std::uint8_t, 20> out, const SocketAddress& address,
                               const TransactionId& transaction_id);

std::string_view reason_phrase(int code);

// Writes one message; the length field stays zero until MESSAGE-INTEGRITY or FINGERPRINT is
// appended. The buffer is reused from one message to the next.
class StunMessageBuilder {
public:
    StunMessageBuilder() { buffer_.reserve(256); }

    // A response of the method: success, or error when is_error.
    void start(std::uint16_t method, bool is_error, const TransactionId& transaction_id);
    // Any message type (requests and indications too).
    void start_type(std::uint16_t type, const TransactionId& transaction_id);
    void append_attribute(std::uint16_t type, ByteView value);
    void append_attribute(std::uint16_t type, std::string_view value) { append_attribute(type, as_bytes(value)); }
    void append_u32(std::uint16_t type, std::uint32_t value);
    void append_xor_address(std::uint16_t type, const SocketAddress& address);
    void append_message_integrity(ByteView key);
    void append_fingerprint();
    // MESSAGE-INTEGRITY when a key is given, then FINGERPRINT; the finished bytes.
    ByteView finish(std::optional<ByteView> key);
    ByteView bytes() const { return buffer_; }

private:
    void set_length(std::size_t body);
    Bytes buffer_;
};

// The error response of a request: ERROR-CODE with its phrase; for 401 and 438 REALM and NONCE;
// for 420 UNKNOWN-ATTRIBUTES; then MESSAGE-INTEGRITY with the key when given, and FINGERPRINT.
struct ErrorResponse {
    std::uint16_t method = 0;
    TransactionId transaction_id{};
    int code = stun_error::bad_request;
    std::string_view realm;
    std::string_view nonce;
    std::span<const std::uint16_t> unknown;
    std::optional<ByteView> key;
};
ByteView build_error_response(StunMessageBuilder& builder, const ErrorResponse& response);

// Frames written in place in front of a payload that already sits at payload_offset of the
// buffer. Both return the offset where the frame starts; the frame ends at the returned
// frame_end. The buffer needs 3 spare bytes after the payload for padding.
struct InPlaceFrame {
    std::size_t start = 0;
    std::size_t end = 0;
};
inline constexpr std::size_t max_data_indication_header = 48;
InPlaceFrame write_data_indication(std::span<std::uint8_t> buffer, std::size_t payload_offset, std::size_t payload_size,
                                   const TransactionId& transaction_id, const SocketAddress& peer);
InPlaceFrame write_channel_data(std::span<std::uint8_t> buffer, std::size_t payload_offset, std::size_t payload_size,
                                std::uint16_t channel, bool pad);

}  // namespace vemo::relay
