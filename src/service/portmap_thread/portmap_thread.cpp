/*
 * Starts the port-mapping thread and wraps it in a handle. The thread builds a MappingWorker from
 * the moved configuration, runs it, and drops the sender when it ends, whether normally or by an
 * exception. The handle and the worker share the stop signal, and the handle joins the thread on
 * stop() or on destruction.
 */
#include "service/portmap_thread/portmap_thread.hpp"

#include "common/named_thread.hpp"

namespace vemo::portmap {

namespace {

struct ThreadStart {
    MappingThreadConfig config;
    MappingSender sender;
    MappingEnvironment environment;
};

}  // namespace

Result<PortMapThread, std::string> spawn_portmap_thread(MappingThreadConfig config, MappingSender sender,
                                                        MappingEnvironment environment) {
    auto stop = std::make_shared<StopSignal>();
    auto start =
        std::make_shared<ThreadStart>(ThreadStart{std::move(config), std::move(sender), std::move(environment)});
    // The start data is shared with the lambda so it can be moved into the worker inside the
    // thread and released at a chosen point afterwards.
    auto started = start_named_thread("vemo-portmap", [start, stop]() mutable {
        try {
            MappingWorker worker(std::move(start->config), stop, start->sender, std::move(start->environment));
            worker.run();
        } catch (...) {
            // An abnormal end still closes the queue below, so the owner is not left waiting.
        }
        // The worker holds the sender by reference, so the start data is released only after the
        // worker's scope has closed.
        start.reset();  // drops the sender: the queue closes
    });
    if (!started) return started.error().message();
    const pthread_t thread = *started;
    return PortMapThread(std::move(stop), thread);
}

PortMapThread::PortMapThread(PortMapThread&& other) noexcept
    : stop_(std::move(other.stop_)), thread_(other.thread_), joinable_(other.joinable_) {
    // The moved-from handle no longer joins, so only one handle waits for the thread.
    other.joinable_ = false;
}

PortMapThread::~PortMapThread() { stop(); }

void PortMapThread::request_stop() {
    if (stop_) stop_->set();
}

void PortMapThread::stop() {
    if (!joinable_) return;
    request_stop();
    pthread_join(thread_, nullptr);
    joinable_ = false;
}

void stop_portmap_thread(PortMapThread& thread) { thread.stop(); }

}  // namespace vemo::portmap
