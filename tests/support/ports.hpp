#pragma once
#include <cstdint>

namespace vemo::test {

// A port that was free on 127.0.0.1 for the protocol a moment ago (bound and released), picked
// at random below the system's range for outgoing connections. SOCK_STREAM or SOCK_DGRAM;
// both=true asks for one free for TCP and UDP.
std::uint16_t free_port(int type, bool both = false);

// As free_port, but never inside [low, high] (a relay port range that must not hold it).
std::uint16_t free_port_outside(int type, bool both, std::uint16_t low, std::uint16_t high);

}  // namespace vemo::test
