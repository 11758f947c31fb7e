#include "support/key_pair.hpp"

#include <stdexcept>

#include "common/hex.hpp"
#include "common/random.hpp"
#include "link/identity_for_tests.hpp"

namespace vemo::test {

KeyPair fresh_key_pair() {
    // A draw that is no valid secret key is rare; a few more draws settle it.
    for (int attempt = 0; attempt < 8; ++attempt) {
        link::Bytes32 secret{};
        if (!os_random(secret)) continue;
        if (auto identity = link::identity_from_secret_key(secret))
            return {hex_encode(secret), identity->public_key_hex()};
    }
    throw std::runtime_error("no key pair");
}

}  // namespace vemo::test
