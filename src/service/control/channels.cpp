/*
 * Implements the control channels, each guarded by its own mutex, and rings bells only after that
 * mutex is released. RequestQueue and RelayWatch count live senders through the RequestSender and
 * RelaySender handles, whose constructors add and whose destructors drop; the drop that reaches
 * zero rings the reader so it notices closure. ReplyBroadcast keeps a bounded deque of replies
 * numbered by sequence, and each Subscription holds its own cursor into that numbering, leaving
 * the subscriber map when destroyed.
 */
#include "service/control/channels.hpp"

namespace vemo::control {

bool RequestQueue::try_send(link::Event event) {
    std::shared_ptr<Bell> waker;
    {
        std::lock_guard lock(mutex_);
        // With no senders left or the queue at capacity, the event is dropped and the caller gets
        // false.
        if (senders_ == 0 || events_.size() >= capacity_) return false;
        events_.push_back(std::move(event));
        // The bell is copied under the lock and rung after it, since a ring from the bell's strand
        // takes effect at once.
        waker = waker_;
    }
    if (waker) waker->ring();
    return true;
}

std::optional<link::Event> RequestQueue::try_receive() {
    std::lock_guard lock(mutex_);
    if (events_.empty()) return std::nullopt;
    link::Event e = std::move(events_.front());
    events_.pop_front();
    return e;
}

// Events sent before the last sender dropped are still received before this turns true.
bool RequestQueue::finished() const {
    std::lock_guard lock(mutex_);
    return senders_ == 0 && events_.empty();
}

void RequestQueue::set_waker(std::shared_ptr<Bell> bell) {
    std::lock_guard lock(mutex_);
    waker_ = std::move(bell);
}

void RequestQueue::add_sender() {
    std::lock_guard lock(mutex_);
    ++senders_;
}

void RequestQueue::drop_sender() {
    std::shared_ptr<Bell> waker;
    {
        std::lock_guard lock(mutex_);
        // Only the drop that brings the count to zero wakes the reader.
        if (--senders_ == 0) waker = waker_;
    }
    if (waker) waker->ring();
}

RequestSender::RequestSender(std::shared_ptr<RequestQueue> queue) : queue_(std::move(queue)) { queue_->add_sender(); }
RequestSender::RequestSender(const RequestSender& other) : queue_(other.queue_) { queue_->add_sender(); }
RequestSender::~RequestSender() { queue_->drop_sender(); }

ReplyBroadcast::Subscription::~Subscription() {
    std::lock_guard lock(owner_->mutex_);
    owner_->subscribers_.erase(id_);
}

ReplyBroadcast::Subscription::Status ReplyBroadcast::Subscription::try_receive(link::Event& out) {
    std::lock_guard lock(owner_->mutex_);
    // Example with capacity 2 after replies 0 to 4: the ring holds 3 and 4 and first_seq_ is 3. A
    // cursor at 1 gets Lagged and jumps to 3, then gets Items 3 and 4 at indices cursor minus
    // first_seq_, then Empty, or Closed after close.
    if (cursor_ < owner_->first_seq_) {
        cursor_ = owner_->first_seq_;
        return Status::Lagged;
    }
    if (cursor_ < owner_->next_seq_) {
        out = owner_->ring_[cursor_ - owner_->first_seq_];
        ++cursor_;
        return Status::Item;
    }
    return owner_->closed_ ? Status::Closed : Status::Empty;
}

bool ReplyBroadcast::Subscription::ready() const {
    std::lock_guard lock(owner_->mutex_);
    return cursor_ < owner_->next_seq_ || owner_->closed_;
}

std::unique_ptr<ReplyBroadcast::Subscription> ReplyBroadcast::subscribe(std::shared_ptr<Bell> bell) {
    std::lock_guard lock(mutex_);
    std::uint64_t id = next_id_++;
    subscribers_.emplace(id, std::move(bell));
    // The cursor starts at next_seq_, so earlier replies are never seen; the subscription's owner
    // pointer keeps the broadcast alive while the subscription lives.
    return std::unique_ptr<Subscription>(new Subscription(shared_from_this(), id, next_seq_));
}

std::size_t ReplyBroadcast::publish(link::Event reply) {
    std::vector<std::shared_ptr<Bell>> bells;
    {
        std::lock_guard lock(mutex_);
        // After close, a reply is dropped and 0 is returned, the same as having no subscribers.
        if (closed_) return 0;
        ring_.push_back(std::move(reply));
        ++next_seq_;
        // Dropping the front whenever the size passes capacity keeps first_seq_ equal to the
        // front's sequence and ring_.size() equal to next_seq_ minus first_seq_.
        if (ring_.size() > capacity_) {
            ring_.pop_front();
            ++first_seq_;
        }
        for (auto& [id, bell] : subscribers_) bells.push_back(bell);
    }
    for (auto& bell : bells) bell->ring();
    return bells.size();
}

void ReplyBroadcast::close() {
    std::vector<std::shared_ptr<Bell>> bells;
    {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        closed_ = true;
        for (auto& [id, bell] : subscribers_) bells.push_back(bell);
    }
    for (auto& bell : bells) bell->ring();
}

RelayWatch::Seen RelayWatch::read() const {
    std::lock_guard lock(mutex_);
    return {value_, version_};
}

bool RelayWatch::changed_since(std::uint64_t version) const {
    std::lock_guard lock(mutex_);
    return version_ != version;
}

bool RelayWatch::closed() const {
    std::lock_guard lock(mutex_);
    return senders_ == 0;
}

std::uint64_t RelayWatch::version() const {
    std::lock_guard lock(mutex_);
    return version_;
}

void RelayWatch::set_waker(std::shared_ptr<Bell> bell) {
    std::lock_guard lock(mutex_);
    waker_ = std::move(bell);
}

bool RelayWatch::set_if_changed(link::RelaySet set) {
    std::shared_ptr<Bell> waker;
    {
        std::lock_guard lock(mutex_);
        // An equal value keeps the version, so a watcher comparing with changed_since sees no
        // change.
        if (value_ && *value_ == set) return false;
        value_ = std::move(set);
        ++version_;
        waker = waker_;
    }
    if (waker) waker->ring();
    return true;
}

void RelayWatch::add_sender() {
    std::lock_guard lock(mutex_);
    ++senders_;
}

void RelayWatch::drop_sender() {
    std::shared_ptr<Bell> waker;
    {
        std::lock_guard lock(mutex_);
        // Only the drop that brings the count to zero rings the watcher, which then finds closed()
        // true.
        if (--senders_ == 0) waker = waker_;
    }
    if (waker) waker->ring();
}

RelaySender::RelaySender(std::shared_ptr<RelayWatch> watch) : watch_(std::move(watch)) { watch_->add_sender(); }
RelaySender::RelaySender(const RelaySender& other) : watch_(other.watch_) { watch_->add_sender(); }
RelaySender::~RelaySender() { watch_->drop_sender(); }

}  // namespace vemo::control
