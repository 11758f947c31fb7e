#pragma once
// When the public advert task publishes, refreshes or withdraws the offer. Pure: the task
// tells it what the offer source gave and the monotonic time, and carries out its answer.
//
// An open offer is refreshed every refresh period while the source yields one (a changed
// offer waits for the refresh too), and withdrawn once when the source yields nothing. When a
// publication did not reach every relay, the next try comes after the retry delay (doubling
// up to the refresh period) instead of a whole refresh period later.
#include <chrono>
#include <optional>

namespace vemo::offer {

struct AdvertTimings {
    std::chrono::seconds refresh{1800};      // between publications of an open offer
    std::chrono::seconds retry_initial{60};  // after a publication some relay did not take
    std::chrono::milliseconds poll{1000};    // between calls of the offer source
    std::chrono::milliseconds withdraw_bound{5000};
};

class AdvertPlan {
public:
    using MonoTime = std::chrono::steady_clock::time_point;
    enum class Action { Wait, Publish, Withdraw };

    explicit AdvertPlan(AdvertTimings timings = {}) : timings_(timings), retry_(timings.retry_initial) {}

    // One look at the source. Publish records `now` as the publication's start, before any of
    // its checks; Withdraw forgets the open offer.
    Action next(bool have_offer, MonoTime now);

    // How the publication that next() started ended: whether every relay took the offer.
    void published(bool everywhere);

    bool offer_out() const { return started_.has_value(); }

private:
    AdvertTimings timings_;
    std::optional<MonoTime> started_;             // the open offer's last publication start
    std::chrono::seconds due_{timings_.refresh};  // from that start to the next publication
    std::chrono::seconds retry_;
};

}  // namespace vemo::offer
