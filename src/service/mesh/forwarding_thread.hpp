#pragma once
// The private node's "vemo-forwarding" thread: an operating-system thread with a 2 MiB stack
// and its name, joined when its handle goes (after the owner has set the relay stop flag).
#include <pthread.h>

#include <functional>
#include <memory>

namespace vemo::mesh {

class ForwardingThread {
public:
    // Starts `body` on a new thread named `name` (at most 15 bytes); nullptr when the thread
    // cannot be created.
    static std::unique_ptr<ForwardingThread> start(const char* name, std::function<void()> body);
    ~ForwardingThread();
    ForwardingThread(const ForwardingThread&) = delete;
    ForwardingThread& operator=(const ForwardingThread&) = delete;

    void join();

private:
    ForwardingThread() = default;
    pthread_t thread_{};
    bool joinable_ = false;
};

}  // namespace vemo::mesh
