// libFuzzer target over the private mesh's readers of outside bytes: a peer-link frame (length
// header, NIP-44 payload and the plaintext rules behind it, also under the right key so that
// the checks past the MAC are reached), the handshake frame's header and body, and a DNS
// answer to an AAAA question (name skipping and the record walk). The first byte picks the
// mode; the rest is the input. Built by scripts/fuzz.
#include <cstdint>

#include "check.hpp"
#include "fixed_keys.hpp"
#include "link/nip44.hpp"
#include "service/mesh/dns_aaaa.hpp"
#include "service/mesh/link_frame.hpp"
#include "service/mesh/link_handshake.hpp"

using namespace vemo;
using namespace vemo::mesh;

using vemo::fuzz::check;
using vemo::fuzz::fill;

namespace {

// A received frame: whatever opens advances the sequence by one and obeys the port rules.
void link_frame(ByteView input) {
    if (input.size() >= 2) (void)link_frame_length(input.first(2));
    auto keys = link_keys_from_shared_x(fill(1), fill(2), fill(3), LinkRole::Acceptor);
    auto opened = open_link_frame(keys, input);
    check(bool(opened) == (keys.receive_seq == 1));
    // The same bytes as a plaintext under the right key: seal them as the dialer would not
    // (no rules on the way out), then open.
    auto plain = read_plaintext(input, 0);
    if (plain) {
        check(plain->keepalive ? input.size() == 12
                               : is_bridge_port(plain->source_port) && is_bridge_port(plain->destination_port) &&
                                     !plain->datagram.empty() && plain->datagram.size() <= max_bridge_datagram);
    }
    if (!input.empty() && input.size() <= 4200) {
        auto sender = link_keys_from_shared_x(fill(1), fill(2), fill(3), LinkRole::Dialer);
        auto receiver = link_keys_from_shared_x(fill(1), fill(2), fill(3), LinkRole::Acceptor);
        auto payload = link::nip44_encrypt(input, sender.send_key, fill(4));
        if (payload) {
            auto got = open_link_frame(receiver, *payload);
            check(bool(got) == bool(plain));
        }
    }
}

void handshake(ByteView input) {
    if (input.size() >= 2) (void)handshake_frame_length(input.first(2));
    if (input.size() >= link_hello_size) (void)read_link_hello(input.first(link_hello_size));
    auto event = read_handshake_body(input);
    if (event) (void)encode_handshake_frame(*event);
}

// The answer against a fixed question; skip_dns_name from every position stays in bounds.
void dns_answer(ByteView input) {
    static const Bytes query = *build_aaaa_query({0x12, 0x34}, "a.peers.example");
    const Ipv6Octets address = {0xfd, 0x12, 0x34, 0x56, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    (void)aaaa_answer_matches(query, input, address);
    Bytes answer(query.begin(), query.end());
    answer[2] = 0x81;
    answer[3] = 0x80;
    answer[7] = 1;
    answer.insert(answer.end(), input.begin(), input.end());
    (void)aaaa_answer_matches(query, answer, address);
    for (std::size_t at = 0; at <= input.size() && at < 64; ++at) {
        auto after = skip_dns_name(input, at);
        check(!after || (*after > at && *after <= input.size()));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    ByteView input(data + 1, size - 1);
    switch (data[0] % 3) {
        case 0: link_frame(input); break;
        case 1: handshake(input); break;
        default: dns_answer(input); break;
    }
    return 0;
}
