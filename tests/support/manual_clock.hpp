#pragma once
// A clock that tests move by hand: both clocks stand still until advance() moves them together.
#include <chrono>
#include <cstdint>

#include "common/clock.hpp"

namespace vemo::test {

class ManualClock final : public Clock {
public:
    MonoTime mono = MonoTime(std::chrono::seconds(100000));
    MonoTime monotonic() override { return mono; }
    WallTime wall() override { return wall_; }
    void advance(std::chrono::nanoseconds d) {
        mono += d;
        wall_ += std::chrono::duration_cast<WallTime::duration>(d);
    }
    void set_wall(WallTime t) { wall_ = t; }
    std::uint64_t unix_now() const { return unix_seconds(wall_); }

private:
    WallTime wall_ = WallTime(std::chrono::seconds(1700000000));
};

}  // namespace vemo::test
