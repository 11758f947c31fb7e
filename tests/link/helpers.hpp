#pragma once
// Shared by the link tests: identities from fixed secrets, a counting random source, and the
// Node.js program that runs the JavaScript peers.
#include <optional>
#include <string>

#include "common/hex.hpp"
#include "link/event.hpp"
#include "link/identity.hpp"
#include "link/identity_for_tests.hpp"
#include "support/fixed_time.hpp"
#include "support/process.hpp"

namespace vemo::link::test_support {

inline constexpr std::uint64_t now = vemo::test::fixed_now;

// The identity derived from a 32-byte secret made of one repeated character.
inline NodeIdentity identity_of(char fill) { return derive_identity(as_bytes(std::string(32, fill))).value(); }

inline Bytes32 bytes32_of(std::uint8_t fill) {
    Bytes32 b{};
    b.fill(fill);
    return b;
}

// Deterministic "randomness": every draw fills with the next counter value.
inline RandomSource counting_random() {
    auto counter = std::make_shared<std::uint8_t>(0);
    return [counter](std::span<std::uint8_t> out) {
        std::fill(out.begin(), out.end(), ++*counter);
        return true;
    };
}
inline bool failing_random(std::span<std::uint8_t>) { return false; }

using vemo::test::find_node;

}  // namespace vemo::link::test_support
