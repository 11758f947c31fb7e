// Published known-answer vectors: NIP-44 version 2 and BIP-340.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "common/base64.hpp"
#include "common/crypto.hpp"
#include "helpers.hpp"
#include "link/nip44.hpp"
#include "support/paths.hpp"

namespace vemo::link {
namespace {

// Decodes a hex field to 32 bytes through value(), so a field that fails to decode stops the test
// instead of yielding a key.
Bytes32 b32(const json& v) { return decode_hex32(v.get<std::string>()).value(); }

// The file's "v2" object, or a failed check when the file is there but cannot be read.
std::optional<json> load_nip44(const std::string& path) {
    auto parsed = parse_json(test::read_text_file(path), 64);
    // A failed parse and a missing "v2" both take the nullptr branch and give nullopt.
    const json* v2 = parsed ? find_field(*parsed, "v2") : nullptr;
    if (!v2) return std::nullopt;
    return *v2;
}

// A macro rather than a function, because ASSERT_TRUE can only return from the test body it is
// written in. It declares path, loaded and the named reference, so a test can use it only once.
#define LOAD_NIP44(v)                                                  \
    auto path = test::vector_file("nip44.vectors.json");               \
    auto loaded = load_nip44(path);                                    \
    ASSERT_TRUE(loaded) << path << " holds no readable \"v2\" object"; \
    const json& v = *loaded

// A group of cases; a missing or empty group fails the test rather than checking nothing.
const json& group(const json& v, std::initializer_list<const char*> keys) {
    // Static, so the returned reference stays valid after a missing key. The caller's loop then
    // runs zero times, with the failure already recorded.
    static const json none = json::array();
    const json* at = &v;
    for (const char* k : keys) {
        at = find_field(*at, k);
        if (!at) {
            ADD_FAILURE() << "the vectors have no group \"" << k << "\"";
            return none;
        }
    }
    // keys.end() - 1 is the last key asked for, so each call must pass at least one key, as all
    // calls here do.
    if (at->empty()) ADD_FAILURE() << "an empty group of vectors ends in \"" << *(keys.end() - 1) << "\"";
    return *at;
}

// What the control task does with a content text before and during decryption: the length
// window, strict base64, then NIP-44.
LinkResult<Bytes> decrypt_text(std::string_view text, const Bytes32& key) {
    // A text outside the length window is refused before base64 decoding, and bad base64 before
    // any decryption, so each fault yields its own error.
    if (text.size() < nip44_min_text) return LinkError::Encoding;
    if (text.size() > nip44_max_text) return LinkError::TooLarge;
    auto payload = base64_decode(text, Base64::Standard);
    if (!payload) return LinkError::Encoding;
    return nip44_decrypt(*payload, key);
}

TEST(Nip44Vectors, ConversationKeys) {
    LOAD_NIP44(v);
    std::size_t n = 0;
    for (const auto& c : group(v, {"valid", "get_conversation_key"})) {
        auto id = identity_from_secret_key(b32(c["sec1"]));
        ASSERT_TRUE(id);
        auto key = conversation_key(*id, c["pub2"].get<std::string>());
        ASSERT_TRUE(key) << c.dump();
        EXPECT_EQ(hex_lower(*key), c["conversation_key"]) << c.dump();
        ++n;
    }
    // More than 30 cases must run, so a cut-down vector file fails instead of passing on a few
    // rows.
    EXPECT_GT(n, 30u);
    for (const auto& c : group(v, {"invalid", "get_conversation_key"})) {
        auto id = identity_from_secret_key(b32(c["sec1"]));
        // An invalid case may already fail at the secret key, and that failure must be Crypto.
        // Otherwise the conversation key itself must fail with Crypto.
        if (!id) {
            EXPECT_EQ(id.error(), LinkError::Crypto) << c.dump();
            continue;
        }
        auto key = conversation_key(*id, c["pub2"].get<std::string>());
        ASSERT_FALSE(key) << c.dump();
        EXPECT_EQ(key.error(), LinkError::Crypto) << c.dump();
    }
}

TEST(Nip44Vectors, MessageKeysAndPaddedLengths) {
    LOAD_NIP44(v);
    const json& mk = group(v, {"valid", "get_message_keys"});
    Bytes32 ck = b32(mk["conversation_key"]);
    for (const auto& k : group(mk, {"keys"})) {
        auto keys = nip44_message_keys(ck, b32(k["nonce"]));
        EXPECT_EQ(hex_lower(keys.chacha_key), k["chacha_key"]);
        EXPECT_EQ(hex_lower(keys.chacha_nonce), k["chacha_nonce"]);
        EXPECT_EQ(hex_lower(keys.hmac_key), k["hmac_key"]);
    }
    for (const auto& p : group(v, {"valid", "calc_padded_len"}))
        EXPECT_EQ(nip44_padded_length(p[0].get<std::size_t>()), p[1].get<std::size_t>()) << p.dump();
}

TEST(Nip44Vectors, EncryptDecryptBothWays) {
    LOAD_NIP44(v);
    for (const auto& c : group(v, {"valid", "encrypt_decrypt"})) {
        auto a = identity_from_secret_key(b32(c["sec1"])).value();
        auto b = identity_from_secret_key(b32(c["sec2"])).value();
        // Keys derived in both directions must agree, so either side can decrypt what the other
        // wrote.
        auto ab = conversation_key(a, b.public_key_hex()).value();
        auto ba = conversation_key(b, a.public_key_hex()).value();
        EXPECT_EQ(hex_lower(ab), c["conversation_key"]);
        EXPECT_EQ(ab, ba);
        const std::string plaintext = c["plaintext"];
        // With the vector's fixed nonce, encryption is deterministic, and the base64 payload must
        // match exactly.
        auto payload = nip44_encrypt(as_bytes(plaintext), ab, b32(c["nonce"]));
        ASSERT_TRUE(payload);
        EXPECT_EQ(base64_encode(*payload, Base64::Standard), c["payload"]);
        // Decrypting through decrypt_text tests the length window and strict base64 on real
        // payloads as well.
        auto back = decrypt_text(c["payload"].get<std::string>(), ba);
        ASSERT_TRUE(back);
        EXPECT_EQ(as_text(*back), plaintext);
    }
}

TEST(Nip44Vectors, LongMessagesAboveTheCapAreTooLarge) {
    LOAD_NIP44(v);
    // Every long message of the published set (65535 bytes, and 16383 four-byte characters)
    // is beyond the 16384-byte cap.
    int refused = 0;
    for (const auto& c : group(v, {"valid", "encrypt_decrypt_long_msg"})) {
        std::string plaintext;
        // The plaintext is the pattern repeated "repeat" times. Its hash is checked first, to
        // prove it was rebuilt correctly.
        for (std::size_t i = 0; i < c["repeat"].get<std::size_t>(); ++i) plaintext += c["pattern"].get<std::string>();
        EXPECT_EQ(hex_lower(sha256(as_bytes(plaintext))), c["plaintext_sha256"]);
        // Asserting the size is above nip44_max_plaintext keeps the TooLarge check about the cap
        // and not about some other fault.
        ASSERT_GT(plaintext.size(), nip44_max_plaintext);
        auto payload = nip44_encrypt(as_bytes(plaintext), b32(c["conversation_key"]), b32(c["nonce"]));
        ASSERT_FALSE(payload);
        EXPECT_EQ(payload.error(), LinkError::TooLarge);
        ++refused;
    }
    EXPECT_EQ(refused, 3);
    for (const auto& len : group(v, {"invalid", "encrypt_msg_lengths"})) {
        std::string plaintext(len.get<std::size_t>(), 'x');
        // Only the length varies here; the key and nonce are fixed test bytes.
        auto payload = nip44_encrypt(as_bytes(plaintext), test_support::bytes32_of(1), test_support::bytes32_of(2));
        ASSERT_FALSE(payload) << len;
        EXPECT_EQ(payload.error(), LinkError::TooLarge) << len;
    }
}

TEST(Nip44Vectors, InvalidPayloadsAreRefused) {
    LOAD_NIP44(v);
    for (const auto& c : group(v, {"invalid", "decrypt"})) {
        auto out = decrypt_text(c["payload"].get<std::string>(), b32(c["conversation_key"]));
        ASSERT_FALSE(out) << c["note"];
        // A wrong MAC is the only authenticity failure; a padding that does not fit the
        // length is too large or malformed; everything else is malformed.
        const std::string note = c["note"];
        // The vector's note text, matched literally, selects the expected error.
        if (note == "invalid MAC") {
            EXPECT_EQ(out.error(), LinkError::Authenticity);
        } else if (note == "invalid padding") {
            EXPECT_TRUE(out.error() == LinkError::Encoding || out.error() == LinkError::TooLarge) << note;
        } else {
            EXPECT_EQ(out.error(), LinkError::Encoding) << note;
        }
    }
}

std::string lower(std::string s) {
    // Fields are lowered so they compare with the lowercase output of hex_lower and
    // public_key_hex, whatever case the file uses.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

TEST(Bip340Vectors, SignAndVerifyAllFifteen) {
    std::istringstream in(test::read_text_file(test::vector_file("bip340-test-vectors.csv")));
    std::string line;
    std::getline(in, line);  // header
    int rows = 0, signed_rows = 0;
    while (std::getline(in, line)) {
        // Strips a carriage return so a CRLF file parses like an LF one.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        std::vector<std::string> f;
        std::size_t start = 0;
        // Cuts seven fields at commas: index, secret, public key, aux, message, signature and
        // expected result. Anything after the seventh field is ignored.
        for (int i = 0; i < 7; ++i) {
            auto comma = line.find(',', start);
            f.push_back(line.substr(start, comma - start));
            start = comma + 1;
        }
        const std::string secret = lower(f[1]), pub = lower(f[2]), aux = lower(f[3]), msg = lower(f[4]),
                          sig = lower(f[5]);
        const bool expected = f[6] == "TRUE";
        ++rows;
        auto pub_bytes = decode_hex32(pub);
        auto msg_bytes = decode_hex32(msg);
        auto sig_bytes = decode_hex64(sig);
        ASSERT_TRUE(pub_bytes && msg_bytes && sig_bytes) << line;
        EXPECT_EQ(verify_schnorr(*pub_bytes, *msg_bytes, *sig_bytes), expected) << "vector " << f[0];
        // Rows without a secret test verification only. Rows with one must also reproduce the
        // public key and, using aux, the exact signature.
        if (!secret.empty()) {
            auto id = identity_from_secret_key(decode_hex32(secret).value());
            ASSERT_TRUE(id) << line;
            EXPECT_EQ(id->public_key_hex(), pub) << "vector " << f[0];
            auto made = sign_digest(*id, *msg_bytes, decode_hex32(aux).value());
            ASSERT_TRUE(made);
            EXPECT_EQ(hex_lower(*made), sig) << "vector " << f[0];
            ++signed_rows;
        }
    }
    // Exact counts of 15 rows and 4 signed rows make a lost or skipped row fail the test.
    EXPECT_EQ(rows, 15);
    EXPECT_EQ(signed_rows, 4);
}

}  // namespace
}  // namespace vemo::link
