#include "common/clock.hpp"

#include <chrono>

namespace vemo {

std::uint64_t now_unix() {
    auto secs =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

}  // namespace vemo
