#pragma once
// A clock that tests move by hand: both clocks stand still until advance() moves them together.
// The test's thread may move it while the code under test reads it on its own threads.
#include <chrono>
#include <cstdint>
#include <mutex>

#include "common/clock.hpp"

namespace vemo::test {

class ManualClock final : public Clock {
public:
    MonoTime monotonic() override {
        std::lock_guard lock(mutex_);
        return mono_;
    }
    WallTime wall() override {
        std::lock_guard lock(mutex_);
        return wall_;
    }
    void advance(std::chrono::nanoseconds d) {
        std::lock_guard lock(mutex_);
        mono_ += d;
        wall_ += std::chrono::duration_cast<WallTime::duration>(d);
    }
    // Moves the monotonic clock alone, to any reading (backwards too).
    void set_monotonic(MonoTime t) {
        std::lock_guard lock(mutex_);
        mono_ = t;
    }
    void set_wall(WallTime t) {
        std::lock_guard lock(mutex_);
        wall_ = t;
    }
    std::uint64_t unix_now() const {
        std::lock_guard lock(mutex_);
        return unix_seconds(wall_);
    }

private:
    mutable std::mutex mutex_;
    MonoTime mono_ = MonoTime(std::chrono::seconds(100000));
    WallTime wall_ = WallTime(std::chrono::seconds(1700000000));
};

}  // namespace vemo::test
