/*
 * Runs a std::function on a pthread with a 2 MiB stack and a name. The body and name reach the
 * thread in a heap Start record that the new thread takes over. join runs at most once, and the
 * destructor calls it.
 */
#include "service/mesh/forwarding_thread.hpp"

#include <string>

namespace vemo::mesh {
namespace {

struct Start {
    std::function<void()> body;
    std::string name;
};

void* thread_main(void* arg) {
    // Owning the record here frees it when thread_main returns.
    std::unique_ptr<Start> start(static_cast<Start*>(arg));
    pthread_setname_np(pthread_self(), start->name.c_str());
    start->body();
    return nullptr;
}

}  // namespace

std::unique_ptr<ForwardingThread> ForwardingThread::start(const char* name, std::function<void()> body) {
    std::unique_ptr<ForwardingThread> handle(new ForwardingThread());
    // Linux limits thread names to 16 bytes including the terminator, and a longer name makes
    // pthread_setname_np fail.
    const std::string short_name = std::string(name).substr(0, 15);
    auto start = std::make_unique<Start>(Start{std::move(body), short_name});
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return nullptr;
    pthread_attr_setstacksize(&attr, 2 * 1024 * 1024);
    int rc = pthread_create(&handle->thread_, &attr, thread_main, start.get());
    pthread_attr_destroy(&attr);
    // On failure the handle is dropped while not joinable, so its destructor joins nothing, and
    // Start is freed by its unique_ptr.
    if (rc != 0) return nullptr;
    start.release();  // the thread owns it now
    // Named from here as well, so the name is in place once start() returns.
    pthread_setname_np(handle->thread_, short_name.c_str());
    handle->joinable_ = true;
    return handle;
}

void ForwardingThread::join() {
    if (!joinable_) return;
    // The flag is cleared before joining, so a later call, such as the destructor's, does not join
    // twice.
    joinable_ = false;
    pthread_join(thread_, nullptr);
}

ForwardingThread::~ForwardingThread() { join(); }

}  // namespace vemo::mesh
