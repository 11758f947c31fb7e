/*
 * Backs the event queue and stop signal: sender and receiver share one state whose mutex guards a
 * deque and two flags. send appends and close sets closed, each then waking receive_for's wait and
 * calling the notify callback outside the lock; dropping the receiver sets receiver_gone and
 * clears the deque, so later sends are discarded. StopSignal is a separate flag with its own
 * condition variable.
 */
#include "service/portmap_thread/mapping_queue.hpp"

#include <deque>

namespace vemo::portmap {

class MappingQueueState {
public:
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<MappingEvent> events;
    std::function<void()> notify;
    bool closed = false;
    bool receiver_gone = false;
};

std::pair<MappingSender, MappingReceiver> make_mapping_queue() {
    auto state = std::make_shared<MappingQueueState>();
    return {MappingSender(state), MappingReceiver(state)};
}

MappingSender& MappingSender::operator=(MappingSender&& other) noexcept {
    if (this != &other) {
        // The old queue is closed first, so its receiver sees the end instead of waiting on it
        // forever.
        close();
        state_ = std::move(other.state_);
    }
    return *this;
}

MappingSender::~MappingSender() { close(); }

void MappingSender::close() {
    if (!state_) return;
    std::function<void()> notify;
    {
        std::lock_guard lock(state_->mutex);
        state_->closed = true;
        notify = state_->notify;
    }
    state_->ready.notify_all();
    // notify was copied under the lock and runs after it is released, so a callback that reads the
    // queue does not deadlock on the same mutex.
    if (notify) notify();
    state_.reset();
}

void MappingSender::send(MappingEvent event) const {
    if (!state_) return;
    std::function<void()> notify;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->receiver_gone) return;
        state_->events.push_back(std::move(event));
        notify = state_->notify;
    }
    state_->ready.notify_all();
    if (notify) notify();
}

MappingReceiver::~MappingReceiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->receiver_gone = true;
    state_->events.clear();
}

std::optional<MappingEvent> MappingReceiver::receive_for(Duration timeout) {
    std::unique_lock lock(state_->mutex);
    state_->ready.wait_for(lock, timeout, [&] { return !state_->events.empty() || state_->closed; });
    // A closed queue still hands out its pending events; the result is none only once drained or
    // on timeout.
    if (state_->events.empty()) return std::nullopt;
    MappingEvent event = std::move(state_->events.front());
    state_->events.pop_front();
    return event;
}

std::optional<MappingEvent> MappingReceiver::try_receive() { return receive_for(Duration::zero()); }

bool MappingReceiver::finished() const {
    std::lock_guard lock(state_->mutex);
    return state_->closed && state_->events.empty();
}

void MappingReceiver::set_notify(std::function<void()> notify) {
    std::lock_guard lock(state_->mutex);
    state_->notify = std::move(notify);
}

void StopSignal::set() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
}

bool StopSignal::is_set() const {
    std::lock_guard lock(mutex_);
    return stop_;
}

bool StopSignal::wait_for(Duration timeout) const {
    std::unique_lock lock(mutex_);
    wake_.wait_for(lock, timeout, [&] { return stop_; });
    return stop_;
}

}  // namespace vemo::portmap
