#pragma once
// Fixed series of keys and scopes for the access tests and their helper program.
#include <string>

namespace vemo::test {

// The i-th of a fixed series of valid x-only public keys (64 lower-case hex).
std::string key_hex(int i);
// 64 lower-case hex characters that are not the x coordinate of a curve point.
std::string off_curve_key();
// A 64-hex call scope.
std::string scope_hex(int i);

}  // namespace vemo::test
