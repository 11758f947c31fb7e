/*
 * Checks that the big-endian helpers append, read and write 16-, 32- and 64-bit values with the
 * most significant byte first. It also checks that values with the top bit set read back
 * unchanged, and that the 16-bit reader can run at compile time.
 */
#include <gtest/gtest.h>

#include "common/big_endian.hpp"

namespace vemo {
namespace {

TEST(BigEndian, ReadsWritesAndAppendsInNetworkOrder) {
    Bytes out;
    append_u8(out, 0x01);
    append_u16_be(out, 0x0203);
    append_u32_be(out, 0x04050607);
    append_u64_be(out, 0x08090a0b0c0d0e0full);
    // Byte order is visible directly: 0x01 then 0x0203 then 0x04050607 and so on give the bytes 1
    // to 15 in sequence.
    EXPECT_EQ(out, (Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}));
    EXPECT_EQ(read_u16_be(&out[1]), 0x0203);
    EXPECT_EQ(read_u32_be(&out[3]), 0x04050607u);
    EXPECT_EQ(read_u64_be(&out[7]), 0x08090a0b0c0d0e0full);

    std::uint8_t high[8];
    write_u64_be(high, 0xffffffffffffff80ull);
    EXPECT_EQ(read_u64_be(high), 0xffffffffffffff80ull) << "no sign extension on the way back";
    write_u16_be(high, 0xff80);
    EXPECT_EQ(read_u16_be(high), 0xff80);
    write_u32_be(high, 0x80000001u);
    EXPECT_EQ(read_u32_be(high), 0x80000001u);
    // Being in a static_assert proves the reader is usable in constant expressions.
    static_assert(read_u16_be(std::array<std::uint8_t, 2>{0x12, 0x34}.data()) == 0x1234);
}

}  // namespace
}  // namespace vemo
