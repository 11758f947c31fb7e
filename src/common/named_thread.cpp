#include "common/named_thread.hpp"

#include <memory>
#include <string>

namespace vemo {
namespace {

struct Start {
    std::string name;
    std::function<void()> body;
};

void* thread_main(void* arg) {
    std::unique_ptr<Start> start(static_cast<Start*>(arg));
    // Named here as well, so the body sees its own name from its first line.
    ::pthread_setname_np(::pthread_self(), start->name.c_str());
    start->body();
    return nullptr;
}

}  // namespace

Result<pthread_t, std::error_code> start_named_thread(std::string_view name, std::function<void()> body) {
    auto owned = std::make_unique<Start>(Start{std::string(name.substr(0, max_thread_name)), std::move(body)});
    const std::string thread_name = owned->name;
    pthread_attr_t attr;
    if (int e = ::pthread_attr_init(&attr)) return std::error_code(e, std::generic_category());
    int e = ::pthread_attr_setstacksize(&attr, named_thread_stack);
    pthread_t thread{};
    if (!e) e = ::pthread_create(&thread, &attr, thread_main, owned.get());
    ::pthread_attr_destroy(&attr);
    if (e) return std::error_code(e, std::generic_category());
    owned.release();  // the thread owns it now
    // Named from here too, so whoever gets the handle sees the name already.
    ::pthread_setname_np(thread, thread_name.c_str());
    return thread;
}

}  // namespace vemo
