/*
 * Supplies the real steady and system clocks behind Clock as one function-local instance, and
 * turns wall times into whole UNIX seconds.
 */
#include "common/clock.hpp"

namespace vemo {
namespace {

class RealClock final : public Clock {
public:
    MonoTime monotonic() override { return std::chrono::steady_clock::now(); }
    WallTime wall() override { return std::chrono::system_clock::now(); }
};

}  // namespace

Clock& real_clock() {
    static RealClock clock;
    return clock;
}

std::uint64_t unix_seconds(WallTime t) {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
    // Negative counts, from times before the epoch, are clamped to 0.
    return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

std::uint64_t now_unix() { return unix_seconds(std::chrono::system_clock::now()); }

}  // namespace vemo
