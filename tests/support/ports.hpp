#pragma once
#include <cstdint>

namespace vemo::test {

// A port that was free on 127.0.0.1 for the protocol a moment ago (bound to port 0 and
// released). SOCK_STREAM or SOCK_DGRAM; both=true asks for one free for TCP and UDP.
std::uint16_t free_port(int type, bool both = false);

}  // namespace vemo::test
