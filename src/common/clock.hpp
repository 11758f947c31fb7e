#pragma once
#include <cstdint>

namespace vemo {

// Wall-clock time in whole UNIX seconds; 0 for any time before 1970.
std::uint64_t now_unix();

}  // namespace vemo
