// libFuzzer target over the relay's codec and its stream framer: any bytes as one datagram,
// and the same bytes as a TCP stream cut into frames. Built by scripts/fuzz.
#include <cstdint>

#include "check.hpp"
#include "relay/stream_framer.hpp"
#include "relay/wire.hpp"

using namespace vemo;
using namespace vemo::relay;

using vemo::fuzz::check;

namespace {

// Reads the bytes as one message. A channel-data frame must point into the input just past its
// 4-byte head. A STUN message has its attributes walked, its XOR addresses re-encoded, and an
// error answer built for it that must read back and verify.
void exercise(ByteView bytes) {
    Accepted accepted = accept_message(bytes);
    if (auto* frame = std::get_if<ChannelDataFrame>(&accepted)) {
        check(frame->channel >= 0x4000 && frame->channel <= 0x4FFF);
        check(frame->data.data() == bytes.data() + 4 && frame->data.size() + 4 <= bytes.size());
        return;
    }
    auto* m = std::get_if<StunMessage>(&accepted);
    if (!m) return;
    check(m->bytes.size() == bytes.size() && m->lookup_end <= bytes.size() && m->lookup_end >= stun_header_size);
    if (m->integrity_offset) check(*m->integrity_offset + 24 <= bytes.size());
    AttributeIter it(stun_body(*m));
    std::size_t count = 0;
    // Counts attributes as the iterator yields them, so more than max_stun_attributes fails even
    // when each one reads.
    while (auto a = it.next()) {
        check(++count <= max_stun_attributes);
        if (a->type == stun_attr::xor_peer_address || a->type == stun_attr::xor_mapped_address) {
            // A decoded address must encode to exactly the attribute's bytes; the 20-byte buffer
            // holds whatever encode_xor_address writes.
            if (auto address = decode_xor_address(a->value, m->transaction_id)) {
                std::array<std::uint8_t, 20> again;
                std::size_t n = encode_xor_address(again, *address, m->transaction_id);
                check(n == a->value.size() && std::equal(again.begin(), again.begin() + n, a->value.begin()));
            }
        }
    }
    (void)find_nonce(*m);
    (void)find_lifetime(*m);
    auto unknown = unknown_attributes(*m);
    static const std::uint8_t key[16] = {1, 2, 3};
    (void)verify_message_integrity(*m, ByteView(key, 16));

    // Whatever we answer must itself pass acceptance.
    static StunMessageBuilder builder;
    ErrorResponse r;
    r.method = m->method;
    r.transaction_id = m->transaction_id;
    // 420 when the message carried attributes the reader does not know, which the answer then
    // lists; 401 otherwise.
    r.code = unknown.empty() ? 401 : 420;
    r.realm = "vemo-turn";
    r.nonce = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
    if (unknown.size() > 100) unknown.resize(100);
    r.unknown = unknown;
    r.key = ByteView(key, 16);
    ByteView answer = build_error_response(builder, r);
    auto back = accept_message(answer);
    auto* reply = std::get_if<StunMessage>(&back);
    // The same 16-byte key signs the answer and verifies it, so a builder whose output fails
    // integrity is caught here.
    check(reply && verify_message_integrity(*reply, ByteView(key, 16)));
}

}  // namespace

// Feeds the input as one datagram, then as a stream cut into frames from the front, stopping at
// the first non-frame result or after 1000 frames.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ByteView input(data, size);
    exercise(input);
    std::size_t pos = 0;
    for (int frames = 0; frames < 1000 && pos < size; ++frames) {
        StreamFrame f = frame_stream(input.subspan(pos));
        if (f.kind != StreamFrame::Kind::Frame) break;
        // A length of at least 4 moves pos forward on every frame, and the bound keeps each
        // subspan inside the input.
        check(f.length >= 4 && pos + f.length <= size);
        exercise(input.subspan(pos, f.length));
        pos += f.length;
    }
    return 0;
}
