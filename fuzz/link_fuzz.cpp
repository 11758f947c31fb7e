// libFuzzer target over the link library's readers of outside bytes: the event JSON reader
// (object and 7-element array forms) with the checks that follow it, and NIP-44 decryption,
// also of payloads whose MAC is right so that the length checks behind it are reached, and the
// rules on a decrypted control call. The first byte picks the mode; the rest is the input. Built by scripts/fuzz.
#include <cstdint>

#include "check.hpp"
#include "fixed_keys.hpp"
#include "common/crypto.hpp"
#include "link/control.hpp"
#include "link/event.hpp"
#include "link/nip44.hpp"

using namespace vemo;
using namespace vemo::link;

using vemo::fuzz::check;
using vemo::fuzz::fill;

namespace {

// Whatever parses as an event writes back to a record form that reads as the same event, and
// the size check agrees with that form's length.
void event_json(std::string_view text) {
    auto event = parse_event_json(text);
    if (!event) return;
    (void)verify_event(*event);
    (void)event_id(*event);
    auto record = event_record_json(*event);
    if (!record) {
        check(check_event_size(*event).error() == LinkError::Encoding);
        return;
    }
    check(bool(check_event_size(*event)) == (record->size() <= max_published_event));
    auto again = parse_event_json(*record);
    check(again && *again == *event);
    auto value = parse_json(*record);
    check(value.has_value());
    auto from_value = event_from_json(*value);
    check(from_value && *from_value == *event);
}

// Any bytes as a payload: no crash, and a plaintext only within the limits.
void decrypt(ByteView payload) {
    auto plain = nip44_decrypt(payload, fill(0x11));
    if (plain) check(!plain->empty() && plain->size() <= nip44_max_plaintext);
}

// The bytes as the padded plaintext of a payload with a valid MAC: decryption must either
// refuse it or return exactly the bytes behind the length field.
void decrypt_authentic(ByteView padded) {
    if (padded.size() < 34 || padded.size() > nip44_max_payload - 65) return;
    const Bytes32 key = fill(0x22), nonce = fill(0x33);
    auto keys = nip44_message_keys(key, nonce);
    Bytes ciphertext = chacha20(keys.chacha_key, keys.chacha_nonce, 0, padded);
    auto mac = hmac_sha256(keys.hmac_key, {ByteView(nonce), ByteView(ciphertext)});
    Bytes payload{2};
    payload.insert(payload.end(), nonce.begin(), nonce.end());
    payload.insert(payload.end(), ciphertext.begin(), ciphertext.end());
    payload.insert(payload.end(), mac.begin(), mac.end());
    auto plain = nip44_decrypt(payload, key);
    const std::size_t n = std::size_t{padded[0]} << 8 | padded[1];
    if (!plain) {
        check(plain.error() == LinkError::TooLarge || plain.error() == LinkError::Encoding);
        return;
    }
    check(plain->size() == n && std::equal(plain->begin(), plain->end(), padded.begin() + 2));
}

// Any plaintext within the limits comes back from its own payload.
void round_trip(ByteView plaintext) {
    auto payload = nip44_encrypt(plaintext, fill(0x44), fill(0x55));
    if (!payload) {
        check(plaintext.empty() || plaintext.size() > nip44_max_plaintext);
        return;
    }
    auto plain = nip44_decrypt(*payload, fill(0x44));
    check(plain && std::equal(plain->begin(), plain->end(), plaintext.begin(), plaintext.end()));
}

// Decrypted bytes as a control call: what is accepted names an allowed path and carries an
// object body within the size limit.
void control_call(ByteView plaintext) {
    auto call = read_control_call(plaintext);
    if (!call) return;
    check(is_allowed_control_path(call->path));
    check(call->body.is_object() && write_json(call->body).size() <= max_control_body);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    ByteView rest(data + 1, size - 1);
    switch (data[0] % 5) {
        case 0: event_json(as_text(rest)); break;
        case 1: decrypt(rest); break;
        case 2: decrypt_authentic(rest); break;
        case 3: round_trip(rest); break;
        default: control_call(rest); break;
    }
    return 0;
}
