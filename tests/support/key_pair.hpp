#pragma once
#include <string>

namespace vemo::test {

// A secp256k1 key pair as hex, for tests whose clients sign (nostr-tools, the browser's
// extension): the node is told the public key, the client signs with the secret one.
struct KeyPair {
    std::string secret_hex;
    std::string public_hex;
};

// A fresh key pair from the system's randomness; throws when none comes in a few draws.
KeyPair fresh_key_pair();

}  // namespace vemo::test
