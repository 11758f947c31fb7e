#include "service/runtime.hpp"

#include <boost/asio/strand.hpp>
#include <future>

namespace vemo {

Runtime::Runtime() : blocking_(blocking_threads), io_(worker_threads), work_(io_.get_executor()) {
    try {
        for (int i = 0; i < worker_threads; ++i) workers_.emplace_back([this] { io_.run(); });
    } catch (...) {
        shutdown();
        throw;
    }
}

Runtime::~Runtime() { shutdown(); }

std::exception_ptr Runtime::run(asio::awaitable<void> task) {
    std::promise<std::exception_ptr> done;
    auto result = done.get_future();
    // The top-level task runs on a strand: its parallel waits (awaitable operators, parallel
    // groups) share state that must not be touched from both workers at once.
    asio::co_spawn(asio::make_strand(io_), std::move(task), [&done](std::exception_ptr e) { done.set_value(e); });
    return result.get();
}

void Runtime::shutdown() {
    if (shut_) return;
    shut_ = true;
    work_.reset();
    io_.stop();
    for (auto& t : workers_)
        if (t.joinable()) t.join();
    // Sections already queued on the pool still run: left unrun, each would keep its waiting
    // connection task alive inside the pool until the pool is destroyed, after the io_context
    // that task's sockets and timers belong to. Sections never wait on the stopped workers, so
    // this ends once the queued ones are done; their resumptions stay in the stopped io_context
    // and go with it.
    blocking_.join();
}

}  // namespace vemo
