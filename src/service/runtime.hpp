#pragma once
// The process's one asynchronous runtime: two worker threads running an io_context, and a
// pool of two threads for blocking work (disk flushes, name lookups, waiting on children),
// so that a slow system call never holds a worker.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <memory>
#include <thread>
#include <type_traits>
#include <vector>

namespace vemo {

namespace asio = boost::asio;

class Runtime {
public:
    static constexpr int worker_threads = 2;
    static constexpr int blocking_threads = 2;

    // Starts the worker threads; throws std::system_error when a thread cannot be created.
    Runtime();
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    asio::io_context& io() { return io_; }
    asio::thread_pool& blocking_pool() { return blocking_; }

    // Runs a top-level task to completion on a strand of its own, blocking the calling thread;
    // returns what it threw.
    std::exception_ptr run(asio::awaitable<void> task);

    // Stops the workers and the blocking pool and joins their threads.
    void shutdown();

private:
    // The pool outlives the io_context: handlers destroyed with the io_context may still hold
    // executors of the pool.
    asio::thread_pool blocking_;
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::vector<std::thread> workers_;
    bool shut_ = false;
};

// A completion token without a cancellation slot: co_spawn then installs no cancellation
// handler, whose deferred emit could outlive the spawned coroutine's signal.
template <class Token>
auto uncancellable(Token token) {
    return asio::bind_cancellation_slot(asio::cancellation_slot(), std::move(token));
}

// Runs fn on the blocking pool and resumes the caller on its own executor with fn's result
// (or its exception).
template <class F>
asio::awaitable<std::invoke_result_t<F&>> run_blocking(asio::thread_pool& pool, F fn) {
    using R = std::invoke_result_t<F&>;
    // Named, not written inside the co_await: GCC 12 destroys a lambda temporary with captures
    // twice when it appears in a co_await expression.
    auto task = [fn = std::move(fn)]() mutable -> asio::awaitable<R> { co_return fn(); };
    // Blocking work cannot be cancelled, and a cancellation handed to co_spawn across executors
    // may reach its signal after the work has finished and freed it: the wait takes none.
    co_return co_await asio::co_spawn(pool.get_executor(), std::move(task), uncancellable(asio::use_awaitable));
}

}  // namespace vemo
