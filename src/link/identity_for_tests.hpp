#pragma once
// Known-answer tests feed published secret keys in directly; the node itself only ever
// derives its identity from the configured secret (derive_identity).
#include "link/identity.hpp"

namespace vemo::link {

// Crypto when the bytes are no valid secp256k1 secret key.
LinkResult<NodeIdentity> identity_from_secret_key(const Bytes32& secret_key);

}  // namespace vemo::link
