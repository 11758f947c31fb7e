#pragma once
// The two clocks the node reads: monotonic for deadlines, intervals, lifetimes and rate windows;
// the wall clock for UNIX times (event times, expiries, credential times). Code whose timers or
// windows are tested takes a Clock&; its tests pass a clock they move by hand
// (tests/support/manual_clock.hpp), so windows and expiries are tested without sleeping.
#include <chrono>
#include <cstdint>

namespace vemo {

using MonoTime = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;

class Clock {
public:
    virtual ~Clock() = default;
    virtual MonoTime monotonic() = 0;
    virtual WallTime wall() = 0;
};

// The real clocks; one shared instance, safe to read from any thread.
Clock& real_clock();

// Wall-clock time in whole UNIX seconds; 0 for any time before 1970.
std::uint64_t unix_seconds(WallTime t);
std::uint64_t now_unix();

}  // namespace vemo
