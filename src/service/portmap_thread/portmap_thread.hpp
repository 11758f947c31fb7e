#pragma once
// The "vemo-portmap" thread of supervised mode: started with its configuration and the sending end
// of the event queue, it runs the mapping worker until a loss or a stop, then closes the queue.
#include <pthread.h>

#include <memory>
#include <string>

#include "common/result.hpp"
#include "service/portmap_thread/mapping_queue.hpp"
#include "service/portmap_thread/mapping_worker.hpp"

namespace vemo::portmap {

// The running "vemo-portmap" thread. Stopping sets the flag and joins; the join waits for the
// release (about 2 s at most plus an exchange in progress), so an event loop requests the stop,
// drains the queue until it closes on a thread that may block, and only then drops the handle.
class PortMapThread {
public:
    PortMapThread(std::shared_ptr<StopSignal> stop, pthread_t thread) : stop_(std::move(stop)), thread_(thread) {}
    PortMapThread(PortMapThread&& other) noexcept;
    PortMapThread& operator=(PortMapThread&&) = delete;
    ~PortMapThread();

    // Sets the flag and wakes the thread; never blocks.
    void request_stop();
    // Sets the flag and joins the thread.
    void stop();

private:
    std::shared_ptr<StopSignal> stop_;
    pthread_t thread_{};
    bool joinable_ = true;
};

// Starts "vemo-portmap" (2 MiB stack) running the worker; the thread-start error as errno text.
Result<PortMapThread, std::string> spawn_portmap_thread(MappingThreadConfig config, MappingSender sender,
                                                        MappingEnvironment environment = {});

// Stops and joins; blocks, so never on an event-loop worker.
void stop_portmap_thread(PortMapThread& thread);

}  // namespace vemo::portmap
