/*
 * Wraps OpenSSL's EVP digests, HMAC, HKDF and ChaCha20, and zlib's CRC-32, behind functions over
 * byte spans. Each algorithm object is fetched lazily into a function-local static and reused.
 * Each call builds its own context in a unique_ptr with the matching free function, so calls share
 * no context state. Every OpenSSL failure, including an output of an unexpected length, goes
 * through fail and becomes std::runtime_error.
 */
#include "common/crypto.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <zlib.h>

#include <memory>
#include <stdexcept>

namespace vemo {
namespace {

[[noreturn]] void fail(const char* what) { throw std::runtime_error(std::string("crypto: ") + what); }

// Algorithms are fetched once; fetched objects are immutable and safe to share between threads.
EVP_MD* fetched_md(const char* name) {
    EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
    if (!md) fail("digest unavailable");
    return md;
}
// A fetch that throws leaves the static uninitialized, so the next call tries the fetch again.
const EVP_MD* md_sha1() {
    static EVP_MD* md = fetched_md("SHA1");
    return md;
}
const EVP_MD* md_sha256() {
    static EVP_MD* md = fetched_md("SHA256");
    return md;
}
const EVP_MD* md_md5() {
    static EVP_MD* md = fetched_md("MD5");
    return md;
}

EVP_MAC* mac_hmac() {
    static EVP_MAC* mac = [] {
        EVP_MAC* m = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
        if (!m) fail("HMAC unavailable");
        return m;
    }();
    return mac;
}
EVP_KDF* kdf_hkdf() {
    static EVP_KDF* kdf = [] {
        EVP_KDF* k = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
        if (!k) fail("HKDF unavailable");
        return k;
    }();
    return kdf;
}
const EVP_CIPHER* cipher_chacha20() {
    static EVP_CIPHER* c = [] {
        EVP_CIPHER* x = EVP_CIPHER_fetch(nullptr, "ChaCha20", nullptr);
        if (!x) fail("ChaCha20 unavailable");
        return x;
    }();
    return c;
}

template <std::size_t N>
std::array<std::uint8_t, N> digest(const EVP_MD* md, ByteView data) {
    std::array<std::uint8_t, N> out{};
    unsigned int len = 0;
    // The length check ties the fixed array size N to the digest actually produced.
    if (EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr) != 1 || len != N) fail("digest");
    return out;
}

template <std::size_t N>
std::array<std::uint8_t, N> hmac(const char* digest_name, ByteView key, std::initializer_list<ByteView> parts) {
    std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> ctx(EVP_MAC_CTX_new(mac_hmac()), EVP_MAC_CTX_free);
    if (!ctx) fail("HMAC context");
    // The digest name picks SHA1 or SHA256 within the one shared HMAC algorithm; a size of 0 lets
    // OpenSSL take the string's own length.
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(digest_name), 0),
                           OSSL_PARAM_construct_end()};
    // OpenSSL refuses a null key pointer even for an empty key.
    static const std::uint8_t empty = 0;
    if (EVP_MAC_init(ctx.get(), key.empty() ? &empty : key.data(), key.size(), params) != 1) fail("HMAC init");
    // Empty parts are skipped, so their data pointer never reaches OpenSSL; the parts {a, b} give
    // the same MAC as one part holding a followed by b.
    for (auto part : parts)
        if (!part.empty() && EVP_MAC_update(ctx.get(), part.data(), part.size()) != 1) fail("HMAC update");
    std::array<std::uint8_t, N> out{};
    std::size_t len = 0;
    if (EVP_MAC_final(ctx.get(), out.data(), &len, out.size()) != 1 || len != N) fail("HMAC final");
    return out;
}

Bytes hkdf(int mode, ByteView salt, ByteView key, ByteView info, std::size_t length) {
    std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> ctx(EVP_KDF_CTX_new(kdf_hkdf()), EVP_KDF_CTX_free);
    if (!ctx) fail("HKDF context");
    // Room for mode, digest, key, the optional salt and info, and the end marker: six at most.
    OSSL_PARAM params[6];
    int i = 0;
    params[i++] = OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode);
    params[i++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SHA256"), 0);
    params[i++] =
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(key.data()), key.size());
    // An empty salt or info is left out rather than passed as a zero-length string.
    if (!salt.empty())
        params[i++] =
            OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt.data()), salt.size());
    if (!info.empty())
        params[i++] =
            OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<std::uint8_t*>(info.data()), info.size());
    params[i] = OSSL_PARAM_construct_end();
    Bytes out(length);
    if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) fail("HKDF derive");
    return out;
}

}  // namespace

Sha1Digest sha1(ByteView data) { return digest<20>(md_sha1(), data); }
Sha256Digest sha256(ByteView data) { return digest<32>(md_sha256(), data); }
Md5Digest md5(ByteView data) { return digest<16>(md_md5(), data); }

Sha1Digest hmac_sha1(ByteView key, ByteView data) { return hmac<20>("SHA1", key, {data}); }
Sha1Digest hmac_sha1(ByteView key, std::initializer_list<ByteView> parts) { return hmac<20>("SHA1", key, parts); }
Sha256Digest hmac_sha256(ByteView key, ByteView data) { return hmac<32>("SHA256", key, {data}); }
Sha256Digest hmac_sha256(ByteView key, std::initializer_list<ByteView> parts) { return hmac<32>("SHA256", key, parts); }

Sha256Digest hkdf_extract_sha256(ByteView salt, ByteView ikm) {
    // HKDF with an empty salt uses a block of zeros, which is what RFC 5869 asks for.
    Bytes prk = hkdf(EVP_KDF_HKDF_MODE_EXTRACT_ONLY, salt, ikm, {}, 32);
    Sha256Digest out{};
    std::copy(prk.begin(), prk.end(), out.begin());
    OPENSSL_cleanse(prk.data(), prk.size());
    return out;
}

Bytes hkdf_expand_sha256(ByteView prk, ByteView info, std::size_t length) {
    // 255 * 32 = 8160 bytes is the most HKDF can expand with 32-byte blocks; a PRK shorter than
    // one SHA-256 output is refused too.
    if (length > 255 * 32 || prk.size() < 32) fail("HKDF expand length");
    return hkdf(EVP_KDF_HKDF_MODE_EXPAND_ONLY, {}, prk, info, length);
}

Bytes hkdf_sha256(ByteView salt, ByteView ikm, ByteView info, std::size_t length) {
    auto prk = hkdf_extract_sha256(salt, ikm);
    Bytes out = hkdf_expand_sha256(prk, info, length);
    // The PRK is cleansed once expansion is done with it, as extract cleanses its own copy.
    OPENSSL_cleanse(prk.data(), prk.size());
    return out;
}

Bytes chacha20(const std::array<std::uint8_t, 32>& key, const std::array<std::uint8_t, 12>& nonce,
               std::uint32_t counter, ByteView data) {
    // OpenSSL's 16-byte IV is the little-endian block counter followed by the nonce.
    std::array<std::uint8_t, 16> iv{};
    // Example: counter 1 gives IV bytes 01 00 00 00, followed by the twelve nonce bytes.
    for (int i = 0; i < 4; ++i) iv[i] = static_cast<std::uint8_t>(counter >> (8 * i));
    std::copy(nonce.begin(), nonce.end(), iv.begin() + 4);
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    if (!ctx || EVP_EncryptInit_ex2(ctx.get(), cipher_chacha20(), key.data(), iv.data(), nullptr) != 1)
        fail("ChaCha20 init");
    Bytes out(data.size());
    int len = 0;
    std::size_t done = 0;
    // EVP takes int lengths; go in chunks so any size works.
    while (done < data.size()) {
        // Chunks of at most 2^30 bytes fit in an int; the context keeps its keystream position
        // between updates, so chunking leaves the output unchanged.
        int chunk = static_cast<int>(std::min<std::size_t>(data.size() - done, 1 << 30));
        // A stream cipher writes exactly as many bytes as it reads, so any other count is treated
        // as a failure.
        if (EVP_EncryptUpdate(ctx.get(), out.data() + done, &len, data.data() + done, chunk) != 1 || len != chunk)
            fail("ChaCha20 update");
        done += static_cast<std::size_t>(chunk);
    }
    return out;
}

std::uint32_t crc32(ByteView data) {
    // The seed from a null buffer is CRC-32's initial value, 0, so empty data returns 0.
    uLong crc = ::crc32(0L, Z_NULL, 0);
    std::size_t done = 0;
    while (done < data.size()) {
        // Lengths are passed as uInt in chunks of at most 2^30 bytes; the running crc carries
        // across chunks, so the result equals a single pass.
        uInt chunk = static_cast<uInt>(std::min<std::size_t>(data.size() - done, 1u << 30));
        crc = ::crc32(crc, data.data() + done, chunk);
        done += chunk;
    }
    return static_cast<std::uint32_t>(crc);
}

}  // namespace vemo
