#include <gtest/gtest.h>

#include "common/base64.hpp"
#include "common/hex.hpp"
#include "common/turn_credential.hpp"

namespace vemo {
namespace {

TEST(TurnCredential, UsernameExpiryTable) {
    struct Case {
        std::string name;
        std::optional<std::uint64_t> expiry;
    };
    const Case cases[] = {
        {"1700000000:abc", 1700000000},
        {"+1700000000:abc", 1700000000},
        {"0:x", 0},
        {"18446744073709551615:x", UINT64_MAX},
        {"18446744073709551616:x", std::nullopt},
        {"++1:x", std::nullopt},
        {"-1:x", std::nullopt},
        {"1700000000:", std::nullopt},
        {":abc", std::nullopt},
        {"+:abc", std::nullopt},
        {"17 00:abc", std::nullopt},
        {"1700000000", std::nullopt},
        {"1:" + std::string(254, 'a'), 1},
        {"1:" + std::string(255, 'a'), std::nullopt},  // 257 bytes
        {"1:a:b", 1},
    };
    for (const auto& c : cases) EXPECT_EQ(username_expiry(c.name), c.expiry) << c.name;
}

TEST(TurnCredential, PasswordAndKeyMatchAnIndependentComputation) {
    // Values computed with Python's hmac and hashlib.
    std::string secret = "0123456789abcdef0123456789abcdef";
    std::string user = "1700000000:0123456789abcdef01234567";
    std::string password = turn_password(as_bytes(secret), user);
    EXPECT_EQ(password, "7AqhrpSMdN0Fcqk1DUicylDo4sY=");
    EXPECT_EQ(password.size(), 28u);
    auto key = long_term_key(user, "vemo-turn", password);
    EXPECT_EQ(hex_encode(key), "3e33f36ff3283ecddb0e0e6e6575edb7");
}

}  // namespace
}  // namespace vemo
