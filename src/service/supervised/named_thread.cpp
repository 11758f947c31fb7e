/*
 * Starts a POSIX thread with the named_thread_stack size that sets its own name and then runs a
 * body. The name and the body travel in a heap-allocated Start, which passes to the new thread
 * only after pthread_create succeeds.
 */
#include "service/supervised/named_thread.hpp"

#include <memory>
#include <string>

namespace vemo {
namespace {

struct Start {
    std::string name;
    std::function<void()> body;
};

void* thread_main(void* arg) {
    // Taking ownership back here frees the Start once the body returns.
    std::unique_ptr<Start> start(static_cast<Start*>(arg));
    ::pthread_setname_np(::pthread_self(), start->name.c_str());
    start->body();
    return nullptr;
}

}  // namespace

Result<pthread_t, std::error_code> start_named_thread(std::string_view name, std::function<void()> body) {
    // The name is cut to its first max_thread_name characters before it reaches
    // pthread_setname_np.
    auto start = std::make_unique<Start>(Start{std::string(name.substr(0, max_thread_name)), std::move(body)});
    pthread_attr_t attr;
    if (int e = ::pthread_attr_init(&attr)) return std::error_code(e, std::generic_category());
    int e = ::pthread_attr_setstacksize(&attr, named_thread_stack);
    pthread_t thread{};
    // A stack-size failure skips the create, but the attributes are destroyed on both paths.
    if (!e) e = ::pthread_create(&thread, &attr, thread_main, start.get());
    ::pthread_attr_destroy(&attr);
    // On any failure no thread ran, so the unique_ptr still owns the Start and frees it on return.
    if (e) return std::error_code(e, std::generic_category());
    start.release();  // the thread owns it now
    return thread;
}

}  // namespace vemo
