#include "service/offer/advert_plan.hpp"

#include <algorithm>

namespace vemo::offer {

AdvertPlan::Action AdvertPlan::next(bool have_offer, MonoTime now) {
    if (!have_offer) {
        if (!started_) return Action::Wait;
        started_.reset();
        due_ = timings_.refresh;
        retry_ = timings_.retry_initial;
        return Action::Withdraw;
    }
    // A monotonic clock that reads earlier than the start counts as not yet due.
    if (started_ && (now < *started_ || now - *started_ < due_)) return Action::Wait;
    started_ = now;
    due_ = timings_.refresh;  // a publication that fails a check waits for the next refresh
    return Action::Publish;
}

void AdvertPlan::published(bool everywhere) {
    if (everywhere) {
        due_ = timings_.refresh;
        retry_ = timings_.retry_initial;
        return;
    }
    due_ = std::min(retry_, timings_.refresh);
    retry_ = std::min(retry_ * 2, timings_.refresh);
}

}  // namespace vemo::offer
