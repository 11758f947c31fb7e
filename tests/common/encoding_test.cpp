/*
 * Checks the strict text codecs and small text helpers: lower-case-only hex, Base64 in a padded
 * standard form and an unpadded URL-safe form, random tokens, ASCII-only case folding and UTF-8
 * validation. Decoders return an empty optional on any input that is not the one canonical
 * encoding, so each accepted input must re-encode to the same text.
 */
#include <gtest/gtest.h>

#include "common/base64.hpp"
#include "common/hex.hpp"
#include "common/random.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"

namespace vemo {
namespace {

TEST(Hex, RoundTripAndLowerCaseOnly) {
    Bytes raw = {0x00, 0x7f, 0x80, 0xff, 0xab};
    EXPECT_EQ(hex_encode(raw), "007f80ffab");
    EXPECT_EQ(hex_decode("007f80ffab"), raw);
    EXPECT_EQ(hex_decode(""), Bytes{});
    // Rejected inputs include odd length, upper-case digits, a non-hex character and surrounding
    // space.
    for (const char* bad : {"0", "ABCD", "aB", "0g", " 00", "00 "}) EXPECT_FALSE(hex_decode(bad)) << bad;
    // The fixed-size variant accepts only exactly 2 bytes, that is 4 hex characters; 3 bytes or 1
    // byte are refused.
    EXPECT_TRUE(hex_decode_fixed<2>("abcd"));
    EXPECT_FALSE(hex_decode_fixed<2>("abcdef"));
    EXPECT_FALSE(hex_decode_fixed<2>("ab"));
}

struct B64Case {
    std::string text;
    Base64 alphabet;
    bool ok;
    std::string bytes;
};

TEST(Base64, StrictDecodingTable) {
    const B64Case cases[] = {
        {"", Base64::Standard, true, ""},
        {"Zg==", Base64::Standard, true, "f"},
        {"Zm8=", Base64::Standard, true, "fo"},
        {"Zm9v", Base64::Standard, true, "foo"},
        {"+/+/", Base64::Standard, true, "\xfb\xff\xbf"},
        {"Zg", Base64::Standard, false, ""},     // padding missing
        {"Zg=", Base64::Standard, false, ""},    // padding short
        {"Zg===", Base64::Standard, false, ""},  // padding long
        {"Zh==", Base64::Standard, false, ""},   // stray bits in the last character
        {"Zm9=", Base64::Standard, false, ""},   // stray bits
        {"Z===", Base64::Standard, false, ""},
        {"Zm 9v", Base64::Standard, false, ""},  // white space
        {"-_-_", Base64::Standard, false, ""},   // the other alphabet
        {"Zm=v", Base64::Standard, false, ""},   // padding inside
        {"Zg", Base64::UrlSafe, true, "f"},
        {"Zm8", Base64::UrlSafe, true, "fo"},
        {"-_-_", Base64::UrlSafe, true, "\xfb\xff\xbf"},
        {"Zg==", Base64::UrlSafe, false, ""},  // no padding in the URL-safe form
        {"Z", Base64::UrlSafe, false, ""},     // impossible length
        {"Zh", Base64::UrlSafe, false, ""},    // stray bits
        {"+/+/", Base64::UrlSafe, false, ""},
    };
    // For accepted rows, re-encoding must give back the exact input text, which shows decoding
    // accepts only the canonical form.
    for (const auto& c : cases) {
        auto got = base64_decode(c.text, c.alphabet);
        EXPECT_EQ(got.has_value(), c.ok) << c.text;
        if (got && c.ok) {
            EXPECT_EQ(as_text(*got), c.bytes) << c.text;
            EXPECT_EQ(base64_encode(*got, c.alphabet), c.text);
        }
    }
}

TEST(Base64, RoundTripsEveryLength) {
    Bytes data;
    // Lengths 0 to 69 cover every remainder modulo 3 many times, and the bytes follow n * 37 + 11,
    // so they vary across the whole byte range.
    for (int n = 0; n < 70; ++n) {
        for (auto alphabet : {Base64::Standard, Base64::UrlSafe}) {
            auto text = base64_encode(data, alphabet);
            EXPECT_EQ(base64_decode(text, alphabet), data);
        }
        data.push_back(static_cast<std::uint8_t>(n * 37 + 11));
    }
}

TEST(RandomToken, Is43UrlSafeCharactersAndFailsAsAValue) {
    auto a = random_token();
    auto b = random_token();
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(is_token_text(*a));
    EXPECT_NE(*a, *b);
    // An all-0xff source fixes the output. 43 characters carry 258 bits, so the source supplies
    // 256 bits: 42 characters of six 1-bits give '_', and the last holds four 1-bits plus two zero
    // pad bits, 111100 = 60, which is '8' in the URL-safe alphabet.
    auto fixed = random_token([](std::span<std::uint8_t> out) {
        std::fill(out.begin(), out.end(), 0xff);
        return true;
    });
    EXPECT_EQ(*fixed, std::string(42, '_') + "8");
    // A random source that reports failure makes random_token return an empty optional instead of
    // a weak token.
    EXPECT_FALSE(random_token([](std::span<std::uint8_t>) { return false; }));
    EXPECT_FALSE(is_token_text(std::string(42, 'a')));
    EXPECT_FALSE(is_token_text(std::string(42, 'a') + "="));
    EXPECT_FALSE(is_token_text(std::string(42, 'a') + "+"));
}

TEST(Text, LowerCasesAsciiLettersOnly) {
    // The neighbours of the letter ranges, @ [ ` {, and the digits must stay unchanged, so only A
    // to Z are shifted.
    EXPECT_EQ(to_lower_ascii("Content-TYPE: Z@[`{ 09"), "content-type: z@[`{ 09");
    EXPECT_EQ(to_lower_ascii("\xC3\x89t\xC3\xA9"), "\xC3\x89t\xC3\xA9") << "UTF-8 bytes stay as they are";
    std::string text = "MiXeD";
    lower_ascii_in_place(text);
    EXPECT_EQ(text, "mixed");
    EXPECT_TRUE(iequals_ascii("100-Continue", "100-continue"));
    EXPECT_FALSE(iequals_ascii("100-continue ", "100-continue"));
    // Non-ASCII bytes are compared exactly, so two different UTF-8 letters never match.
    EXPECT_FALSE(iequals_ascii("\xC3\x89", "\xC3\xA9"));
}

TEST(Utf8, AcceptsWellFormedOnly) {
    EXPECT_TRUE(is_valid_utf8(""));
    EXPECT_TRUE(is_valid_utf8("plain \x7f"));
    EXPECT_TRUE(is_valid_utf8("\xc3\xa9 \xe2\x80\xa8 \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf"));
    // Rejected inputs include a lone continuation byte, overlong encodings, an encoded surrogate,
    // values beyond the Unicode range, sequences cut short and a byte that never begins a
    // sequence.
    for (const char* bad : {"\x80", "\xc0\xaf", "\xc1\xbf", "\xe0\x80\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80",
                            "\xf5\x80\x80\x80", "\xc3", "\xe2\x80", "\xff"})
        EXPECT_FALSE(is_valid_utf8(bad)) << bad;
}

}  // namespace
}  // namespace vemo
