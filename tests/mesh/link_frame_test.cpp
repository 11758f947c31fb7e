/*
 * Checks the encrypted link's framing from both ends. A plaintext is an 8-byte big-endian
 * sequence, two big-endian ports and the datagram; the 12-byte form with both ports 0 is the
 * keepalive. Sealing advances the sender's send_seq, and opening must find the sequence the
 * receiver expects in receive_seq. A sealed frame is a 2-byte length followed by a NIP-44 payload,
 * opened at the far end with the matching key half of an Ends pair. A per-second byte budget
 * limits the receiver, which ends the link, and the sender, which drops instead.
 */
#include "service/mesh/link_frame.hpp"

#include <gtest/gtest.h>

#include "common/hex.hpp"
#include "link/nip44.hpp"

namespace vemo::mesh {
namespace {

using namespace std::chrono_literals;

// A key-sized value with every byte set to v, so the derived keys are the same on every run.
Bytes32 fill(std::uint8_t v) {
    Bytes32 b{};
    b.fill(v);
    return b;
}

// A matched pair of key states, as the two ends of one link hold them.
struct Ends {
    // Both ends use the same three inputs with opposite roles, so the dialer's send key is the
    // acceptor's receive key and the other way round.
    LinkKeys dialer = link_keys_from_shared_x(fill(1), fill(2), fill(3), LinkRole::Dialer);
    LinkKeys acceptor = link_keys_from_shared_x(fill(1), fill(2), fill(3), LinkRole::Acceptor);
};

// Distinct bytes make a reordering or truncation visible: byte i is i*7 mod 256, so byte 40 is 280
// - 256 = 24.
Bytes datagram(std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7);
    return b;
}

TEST(LinkPlaintext, DataLayout) {
    // Traced layout: the eight sequence bytes as given, 49160 = 0xc008, 49191 = 0xc027, then the
    // two bytes of "hi". A keepalive with sequence 5 is that sequence followed by four zero port
    // bytes.
    auto p = data_plaintext(0x0102030405060708, 49160, 49191, as_bytes("hi")).value();
    EXPECT_EQ(hex_encode(p), "0102030405060708c008c0276869");
    EXPECT_EQ(hex_encode(keepalive_plaintext(5)), "000000000000000500000000");
}

TEST(LinkPlaintext, SenderRulesTable) {
    struct Case {
        std::uint16_t src, dst;
        std::size_t size;
        bool ok;
    };
    // Ports must lie in 49160..49191 and the datagram in 1..4096 bytes. Each refused case steps
    // just past one bound, and port 0 is refused for data.
    for (Case c : {Case{49160, 49160, 1, true}, Case{49191, 49160, 4096, true}, Case{49159, 49160, 1, false},
                   Case{49160, 49192, 1, false}, Case{49160, 49160, 0, false}, Case{49160, 49160, 4097, false},
                   Case{0, 49160, 1, false}}) {
        EXPECT_EQ(data_plaintext(0, c.src, c.dst, datagram(c.size)).has_value(), c.ok)
            << c.src << " " << c.dst << " " << c.size;
    }
}

TEST(LinkPlaintext, ReceiverRulesTable) {
    // Builds a plaintext by hand: it starts from a keepalive with sequence seq, overwrites bytes
    // 8–11 with the two ports big-endian, then appends size bytes of 0x55.
    auto make = [](std::uint64_t seq, std::uint16_t src, std::uint16_t dst, std::size_t size) {
        Bytes p = keepalive_plaintext(seq);
        p[8] = static_cast<std::uint8_t>(src >> 8);
        p[9] = static_cast<std::uint8_t>(src);
        p[10] = static_cast<std::uint8_t>(dst >> 8);
        p[11] = static_cast<std::uint8_t>(dst);
        p.resize(12 + size, 0x55);
        return p;
    };
    struct Case {
        const char* what;
        Bytes plaintext;
        bool ok;
        bool keepalive;
    };
    // The reader is told to expect sequence 4. It refuses a plaintext under 12 bytes, any other
    // sequence, a 12-byte body with a nonzero port, and data with a port outside 49160..49191 or
    // more than 4096 bytes.
    const Case cases[] = {
        {"keepalive", make(4, 0, 0, 0), true, true},
        {"data", make(4, 49160, 49191, 10), true, false},
        {"largest datagram", make(4, 49160, 49160, 4096), true, false},
        {"too long", make(4, 49160, 49160, 4097), false, false},
        {"short", Bytes(11, 0), false, false},
        {"wrong sequence", make(5, 0, 0, 0), false, false},
        {"repeated sequence", make(3, 0, 0, 0), false, false},
        {"12 bytes with a port", make(4, 49160, 0, 0), false, false},
        {"12 bytes with the other port", make(4, 0, 49160, 0), false, false},
        {"data with port 0", make(4, 0, 49160, 1), false, false},
        {"data below the range", make(4, 49159, 49160, 1), false, false},
        {"data above the range", make(4, 49160, 49192, 1), false, false},
    };
    for (const auto& c : cases) {
        // The second argument is the sequence the receiver expects next.
        auto r = read_plaintext(c.plaintext, 4);
        ASSERT_EQ(r.has_value(), c.ok) << c.what;
        if (r) {
            EXPECT_EQ(r->keepalive, c.keepalive) << c.what;
            // The datagram is everything after the 12-byte header, so a keepalive's datagram is
            // empty.
            EXPECT_EQ(r->datagram.size(), c.plaintext.size() - 12) << c.what;
        }
    }
}

TEST(LinkFrame, SealedFramesOpenInOrderAtTheOtherEnd) {
    Ends e;
    std::vector<Bytes> frames;
    // The dialer seals three frames in order: data, a keepalive (ports 0 and an empty datagram),
    // and the largest datagram. Each seal consumes one send sequence.
    frames.push_back(seal_link_frame(e.dialer, 49161, 49170, datagram(100), fill(9)).value());
    frames.push_back(seal_link_frame(e.dialer, 0, 0, {}, fill(10)).value());
    frames.push_back(seal_link_frame(e.dialer, 49160, 49160, datagram(4096), fill(11)).value());
    EXPECT_EQ(e.dialer.send_seq, 3u);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const Bytes& f = frames[i];
        // The first two bytes give the big-endian body length, which must cover exactly the rest
        // of the frame.
        std::size_t n = link_frame_length(ByteView(f).first(2)).value();
        ASSERT_EQ(n + 2, f.size());
        ASSERT_LE(n, max_link_frame);
        // Opening in the same order as sealing moves the acceptor's receive_seq from 0 to 3.
        auto body = open_link_frame(e.acceptor, ByteView(f).subspan(2));
        ASSERT_TRUE(body) << i;
        if (i == 1) {
            EXPECT_TRUE(body->keepalive);
        }
        if (i == 0) {
            EXPECT_EQ(body->source_port, 49161);
            EXPECT_EQ(body->destination_port, 49170);
            EXPECT_EQ(body->datagram, datagram(100));
        }
        if (i == 2) {
            EXPECT_EQ(body->datagram, datagram(4096));
        }
    }
    EXPECT_EQ(e.acceptor.receive_seq, 3u);
}

TEST(LinkFrame, PayloadIsNip44UnderTheSendKey) {
    Ends e;
    auto f = seal_link_frame(e.acceptor, 49162, 49163, as_bytes("x"), fill(4)).value();
    // The body after the length header decrypts with the sender's own send_key: sequence 0, 49162
    // = 0xc00a, 49163 = 0xc00b, then 0x78 for "x".
    auto plain = link::nip44_decrypt(ByteView(f).subspan(2), e.acceptor.send_key).value();
    EXPECT_EQ(hex_encode(plain), "0000000000000000c00ac00b78");
}

TEST(LinkFrame, ReplayedFrameEndsTheLink) {
    Ends e;
    auto f = seal_link_frame(e.dialer, 49160, 49160, as_bytes("a"), fill(1)).value();
    ASSERT_TRUE(open_link_frame(e.acceptor, ByteView(f).subspan(2)));
    // The first open moved receive_seq to 1, so the same frame, which carries sequence 0, is
    // refused.
    EXPECT_FALSE(open_link_frame(e.acceptor, ByteView(f).subspan(2)));
}

TEST(LinkFrame, SwappedHalvesDoNotDecrypt) {
    Ends e;
    // After the swap the acceptor decrypts with the dialer's receive key, which is not the key the
    // dialer sealed with.
    std::swap(e.acceptor.send_key, e.acceptor.receive_key);
    auto f = seal_link_frame(e.dialer, 49160, 49160, as_bytes("a"), fill(1)).value();
    EXPECT_FALSE(open_link_frame(e.acceptor, ByteView(f).subspan(2)));
    // A frame that fails to decrypt does not consume a receive sequence.
    EXPECT_EQ(e.acceptor.receive_seq, 0u);
}

TEST(LinkFrame, RefusedSendLeavesTheSequence) {
    Ends e;
    // Both refusals, a destination port of 0 and a 4097-byte datagram, happen before any sequence
    // is used.
    EXPECT_FALSE(seal_link_frame(e.dialer, 49160, 0, as_bytes("a"), fill(1)));
    EXPECT_FALSE(seal_link_frame(e.dialer, 49160, 49160, datagram(4097), fill(1)));
    EXPECT_EQ(e.dialer.send_seq, 0u);
}

TEST(LinkFrame, LengthHeaderTable) {
    struct Case {
        std::array<std::uint8_t, 2> header;
        bool ok;
    };
    // 0x2000 = 8192 is accepted while 8193 and 0xffff are refused; a length of 0 is accepted.
    for (Case c : {Case{{0x20, 0x00}, true}, Case{{0x20, 0x01}, false}, Case{{0, 0}, true}, Case{{0xff, 0xff}, false}})
        EXPECT_EQ(link_frame_length(c.header).has_value(), c.ok);
}

TEST(PerSecondByteWindow, ReceiverEndsAboveTheLimitAndAcceptsTheSameFrameNextSecond) {
    auto t0 = MonoTime{} + 100s;
    PerSecondByteWindow budget(t0);
    // count adds the bytes and returns false once the window's total passes 4,000,000. At t0 + 999
    // ms, 3,999,999 + 0 + 2 = 4,000,001 still falls in the first window.
    EXPECT_TRUE(budget.count(3'999'999, t0));
    EXPECT_TRUE(budget.count(0, t0 + 999ms));
    EXPECT_FALSE(budget.count(2, t0 + 999ms));  // 4,000,001
    PerSecondByteWindow later(t0);
    EXPECT_TRUE(later.count(3'999'999, t0));
    // The new window runs to t0 + 2 s. Within it, 2 + 3,999,998 = 4,000,000 passes at 1500 ms, and
    // one more byte at 1999 ms fails.
    EXPECT_TRUE(later.count(2, t0 + 1s));  // a new window starts at this frame
    EXPECT_EQ(later.used(), 2u);
    EXPECT_TRUE(later.count(3'999'998, t0 + 1500ms));
    EXPECT_FALSE(later.count(1, t0 + 1999ms));
}

TEST(PerSecondByteWindow, SenderDropsInsteadOfExceeding) {
    auto t0 = MonoTime{} + 100s;
    PerSecondByteWindow budget(t0);
    // admit refuses a frame that would take the total over 4,000,000 without counting it, so a
    // later, smaller frame can still fill the window exactly.
    EXPECT_TRUE(budget.admit(3'999'000, t0));
    EXPECT_FALSE(budget.admit(1'001, t0 + 10ms));  // would be 4,000,001: dropped, not counted
    EXPECT_TRUE(budget.admit(1'000, t0 + 20ms));   // exactly the limit
    EXPECT_EQ(budget.used(), 4'000'000u);
    EXPECT_FALSE(budget.admit(1, t0 + 900ms));
    EXPECT_TRUE(budget.admit(5'000, t0 + 1s));
    EXPECT_EQ(budget.used(), 5'000u);
}

}  // namespace
}  // namespace vemo::mesh
