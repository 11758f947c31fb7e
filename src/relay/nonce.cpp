/*
 * Issues and verifies nonces that carry their own issue time plus an HMAC binding that time to the
 * client IP and realm, so no per-nonce state is stored.
 */
#include "relay/nonce.hpp"

#include "common/base64.hpp"
#include "common/big_endian.hpp"
#include "common/crypto.hpp"

namespace vemo::relay {
namespace {

Sha1Digest make_nonce_mac(const std::array<std::uint8_t, 8>& time, const IpAddress& client, std::string_view realm,
                          const NonceKey& key) {
    // The client IP contributes 4 or 16 bytes depending on its family, so one address written in
    // IPv4 and in mapped IPv6 form gives different MAC inputs.
    return hmac_sha1(key, {ByteView(time), ByteView(client.bytes.data(), client.size()), as_bytes(realm)});
}

}  // namespace

std::string make_nonce(std::uint64_t issued_unix, const IpAddress& client, std::string_view realm,
                       const NonceKey& key) {
    std::array<std::uint8_t, 28> raw{};
    std::array<std::uint8_t, 8> time{};
    write_u64_be(time.data(), issued_unix);
    auto mac = make_nonce_mac(time, client, realm, key);
    std::copy(time.begin(), time.end(), raw.begin());
    std::copy(mac.begin(), mac.end(), raw.begin() + 8);
    return base64_encode(raw, Base64::UrlSafe);
}

bool check_nonce(ByteView nonce, const IpAddress& client, std::string_view realm, const NonceKey& key,
                 std::uint64_t now_unix) {
    // The length is checked before decoding, so inputs of any other size are refused cheaply.
    if (nonce.size() != nonce_text_size) return false;
    auto raw = base64_decode(as_text(nonce), Base64::UrlSafe);
    if (!raw || raw->size() != 28) return false;
    std::array<std::uint8_t, 8> time{};
    std::copy(raw->begin(), raw->begin() + 8, time.begin());
    std::uint64_t issued = read_u64_be(time.data());
    // For example, a nonce issued at 1000 is accepted up to now 1600 and refused at 1601, or at
    // any now below 1000.
    if (issued > now_unix || now_unix - issued > nonce_lifetime_seconds) return false;
    auto mac = make_nonce_mac(time, client, realm, key);
    // The recomputed MAC is compared in constant time against the decoded bytes after the 8-byte
    // time.
    return constant_time_equal(mac, ByteView(*raw).subspan(8));
}

}  // namespace vemo::relay
