#pragma once
// The channels between the control channel's tasks: the bounded request queue (connections to
// the control task, never waiting), the reply broadcast (control task to every connection,
// dropping the oldest replies for a connection that falls behind), the watched relay set
// (handle to the relay-set task). Each wakes the task that reads it with that task's bell.
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "link/event.hpp"
#include "link/relay_set.hpp"
#include "service/bell.hpp"

namespace vemo::control {

// Bounded queue from every relay connection to the control task.
class RequestQueue {
public:
    explicit RequestQueue(std::size_t capacity) : capacity_(capacity) {}

    // Never waits: false when the queue is full or closed (the event is dropped).
    bool try_send(link::Event event);
    std::optional<link::Event> try_receive();
    // Closed once every sender is gone and the queue is empty.
    bool finished() const;
    void set_waker(std::shared_ptr<Bell> bell);

private:
    friend class RequestSender;
    void add_sender();
    void drop_sender();

    mutable std::mutex mutex_;
    std::size_t capacity_;
    std::deque<link::Event> events_;
    std::size_t senders_ = 0;
    std::shared_ptr<Bell> waker_;
};

// A sending side of the request queue; the queue closes when the last one is dropped.
class RequestSender {
public:
    explicit RequestSender(std::shared_ptr<RequestQueue> queue);
    RequestSender(const RequestSender& other);
    RequestSender& operator=(const RequestSender&) = delete;
    ~RequestSender();
    bool try_send(link::Event event) const { return queue_->try_send(std::move(event)); }

private:
    std::shared_ptr<RequestQueue> queue_;
};

// Replies from the control task to every connection subscribed at the time. Each subscriber
// keeps its own place; one that falls more than `capacity` replies behind skips the oldest.
class ReplyBroadcast : public std::enable_shared_from_this<ReplyBroadcast> {
public:
    explicit ReplyBroadcast(std::size_t capacity) : capacity_(capacity) {}

    class Subscription {
    public:
        enum class Status { Item, Lagged, Empty, Closed };
        ~Subscription();
        Subscription(const Subscription&) = delete;
        Subscription& operator=(const Subscription&) = delete;
        // The next reply, or Lagged (replies were skipped; receive again), Empty or Closed.
        Status try_receive(link::Event& out);
        bool ready() const;

    private:
        friend class ReplyBroadcast;
        Subscription(std::shared_ptr<ReplyBroadcast> owner, std::uint64_t id, std::uint64_t cursor)
            : owner_(std::move(owner)), id_(id), cursor_(cursor) {}
        std::shared_ptr<ReplyBroadcast> owner_;
        std::uint64_t id_;
        std::uint64_t cursor_;
    };

    // Receives only replies published from now on; the bell rings on each publication.
    std::unique_ptr<Subscription> subscribe(std::shared_ptr<Bell> bell);
    // Returns how many subscribers there were (0: the reply is lost).
    std::size_t publish(link::Event reply);
    // No more replies; subscribers see Closed after the ones already published.
    void close();

private:
    mutable std::mutex mutex_;
    std::size_t capacity_;
    std::deque<link::Event> ring_;
    std::uint64_t first_seq_ = 0;  // sequence number of ring_.front()
    std::uint64_t next_seq_ = 0;
    bool closed_ = false;
    std::uint64_t next_id_ = 0;
    std::map<std::uint64_t, std::shared_ptr<Bell>> subscribers_;
};

// The watched relay set: one value, a version that changes with it, and the bell of the one
// task that watches it.
class RelayWatch {
public:
    struct Seen {
        std::optional<link::RelaySet> value;
        std::uint64_t version = 0;
    };
    Seen read() const;
    std::uint64_t version() const;
    bool changed_since(std::uint64_t version) const;
    bool closed() const;
    void set_waker(std::shared_ptr<Bell> bell);

private:
    friend class RelaySender;
    // Compares and stores under one lock, so two callers cannot both see the old value and
    // both store; an equal value changes nothing and wakes nobody.
    bool set_if_changed(link::RelaySet set);
    void add_sender();
    void drop_sender();

    mutable std::mutex mutex_;
    std::optional<link::RelaySet> value_;
    std::uint64_t version_ = 0;
    std::size_t senders_ = 0;
    std::shared_ptr<Bell> waker_;
};

// A sending side of the relay watch (the control channel handle holds one; the private node's
// handle may hold a copy). The watch closes when the last one is dropped.
class RelaySender {
public:
    explicit RelaySender(std::shared_ptr<RelayWatch> watch);
    RelaySender(const RelaySender& other);
    RelaySender& operator=(const RelaySender&) = delete;
    ~RelaySender();

    // Replaces the relay set unless it equals the current one (same key, same URLs in the
    // same order). The caller has validated it with check_relay_set. Returns whether it changed.
    bool set_relays(link::RelaySet set) const { return watch_->set_if_changed(std::move(set)); }

private:
    std::shared_ptr<RelayWatch> watch_;
};

}  // namespace vemo::control
