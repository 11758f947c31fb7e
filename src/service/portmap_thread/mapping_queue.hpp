#pragma once
// What the port-mapping thread shares with its owner: the unbounded queue its events go out on,
// and the stop signal the owner sets. Nothing else crosses between the two.
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "portmap/mapper_time.hpp"
#include "service/portmap_thread/mapping_events.hpp"

namespace vemo::portmap {

// The event queue: unbounded, one sender (the thread), one receiver (supervised mode). The queue
// closes when the sender is dropped; an event sent after the receiver is gone is dropped.
class MappingQueueState;

class MappingSender {
public:
    explicit MappingSender(std::shared_ptr<MappingQueueState> state) : state_(std::move(state)) {}
    MappingSender(MappingSender&&) noexcept = default;
    MappingSender& operator=(MappingSender&&) noexcept;
    ~MappingSender();
    // Never blocks, never fails visibly.
    void send(MappingEvent event) const;

private:
    void close();
    std::shared_ptr<MappingQueueState> state_;
};

class MappingReceiver {
public:
    explicit MappingReceiver(std::shared_ptr<MappingQueueState> state) : state_(std::move(state)) {}
    MappingReceiver(MappingReceiver&&) noexcept = default;
    MappingReceiver& operator=(MappingReceiver&&) noexcept = default;
    ~MappingReceiver();
    // Waits at most `timeout`; none when nothing came in that time or the queue is done.
    std::optional<MappingEvent> receive_for(Duration timeout);
    std::optional<MappingEvent> try_receive();
    // Closed by the sender and drained.
    bool finished() const;
    // Called (on the sending thread) after every event and at close, so an event loop can be
    // woken without a blocking wait. Set it before the thread starts.
    void set_notify(std::function<void()> notify);

private:
    std::shared_ptr<MappingQueueState> state_;
};

std::pair<MappingSender, MappingReceiver> make_mapping_queue();

// The thread's stop flag: the owner sets it and wakes the thread; the thread only reads it.
class StopSignal {
public:
    void set();
    bool is_set() const;
    // Waits until the flag is set or `timeout` has passed (steady time); returns the flag.
    bool wait_for(Duration timeout) const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable wake_;
    bool stop_ = false;
};

}  // namespace vemo::portmap
