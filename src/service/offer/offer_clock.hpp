#pragma once
// The created_at of the offers one run of the service publishes. Relays keep only the newest
// offer of the node, newest by created_at, so every offer must carry a later time than the
// one before it, even when the wall clock stands still or steps back.
#include <atomic>
#include <cstdint>

namespace vemo::offer {

// The larger of the wall-clock time and last + 1 (saturating). A wall clock before 1970
// reads as 0, which gives last + 1.
std::uint64_t next_offer_time(std::uint64_t now_unix, std::uint64_t last);

class OfferClock {
public:
    // Takes the next created_at for the given wall-clock time and remembers it. Only one
    // task at a time builds offers (the advert task, then after it has ended the stop path).
    std::uint64_t next(std::uint64_t now_unix) {
        const std::uint64_t t = next_offer_time(now_unix, last_.load());
        last_.store(t);
        return t;
    }
    std::uint64_t last() const { return last_.load(); }

private:
    std::atomic<std::uint64_t> last_{0};
};

}  // namespace vemo::offer
