#pragma once
// Running work under the access store's mutex from a connection task without ever blocking a
// worker thread on that mutex.
//
// The store's mutex is a plain mutex and may be held for as long as a state-file save takes
// (a full disk flush). A connection task first tries to take it without waiting; when someone
// holds it, the section moves to the blocking pool, where waiting for the lock costs no worker.
// Sections that may save the state file run on the blocking pool from the start. Either way the
// lock is taken and released inside one synchronous call on one thread and is never held
// across a co_await, and the task resumes on its own executor once the section is done, so a
// change is saved before anything about it is answered.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <type_traits>

#include "service/owner_api/service_state.hpp"
#include "service/runtime.hpp"

namespace vemo {

// Callers name every lambda they pass before the co_await that takes it: GCC 12 destroys a
// lambda temporary with captures twice when it is written inside a co_await expression.

// fn(AccessStore*) on the blocking pool with the store locked, or fn(nullptr) when its lock is
// poisoned; for sections that may save the state file.
template <class F>
asio::awaitable<std::invoke_result_t<F&, AccessStore*>> saving_section(ServiceState& state, asio::thread_pool& blocking,
                                                                       F fn) {
    auto locked = [&state, fn = std::move(fn)]() mutable {
        auto guard = state.store.lock();
        return guard ? fn(&**guard) : fn(nullptr);
    };
    co_return co_await run_blocking(blocking, std::move(locked));
}

// The same for sections that never save: on the connection's own worker when the lock is free
// at once, else on the blocking pool.
template <class F>
asio::awaitable<std::invoke_result_t<F&, AccessStore*>> short_store_section(ServiceState& state,
                                                                            asio::thread_pool& blocking, F fn) {
    if (auto attempt = state.store.try_lock()) {
        if (*attempt) co_return fn(&***attempt);
        co_return fn(nullptr);
    }
    co_return co_await saving_section(state, blocking, std::move(fn));
}

}  // namespace vemo
