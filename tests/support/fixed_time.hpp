#pragma once
#include <cstdint>

namespace vemo::test {

// The UNIX time that tests on a fixed clock treat as now. Tests that need the wall clock call
// now_unix() of common/clock.hpp.
inline constexpr std::uint64_t fixed_now = 1'800'000'000;

}  // namespace vemo::test
