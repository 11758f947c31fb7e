#include "service/supervised/stdin_watch.hpp"

#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <cstdio>
#include <thread>

#include "common/named_thread.hpp"

namespace vemo {

namespace asio = boost::asio;

void StdinWatch::notify(bool failed) {
    read_failed_.store(failed);  // before the wake-up, so a woken task reads the final value
    std::vector<std::weak_ptr<asio::steady_timer>> waiters;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        waiters.swap(waiters_);
    }
    for (auto& weak : waiters)
        if (auto timer = weak.lock()) asio::post(timer->get_executor(), [timer] { timer->cancel(); });
}

bool StdinWatch::closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

asio::awaitable<void> StdinWatch::wait() {
    auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor);
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (closed_) co_return;
            std::erase_if(waiters_, [](const auto& w) { return w.expired(); });
            waiters_.push_back(timer);
        }
        timer->expires_at(asio::steady_timer::time_point::max());
        co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
        // Woken by notify, or the waiting task was cancelled (read into a variable first:
        // GCC 12 miscompiles a co_await inside a condition).
        const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
        if (closed()) co_return;
        if (state.cancelled() != asio::cancellation_type::none)
            throw boost::system::system_error(asio::error::operation_aborted);
    }
}

StdinWatchEnd process_stdin_watch_end() {
    return {[](std::chrono::seconds grace) { std::this_thread::sleep_for(grace); },  // resumes after signals
            // Other threads may still run: no static destructor may follow this.
            [](int status) { ::_exit(status); }};
}

void watch_parent_stdin(int fd, std::shared_ptr<StdinWatch> watch, const StdinWatchEnd& end) {
    bool failed = false;
    char scratch[4096];
    for (;;) {
        ssize_t n = ::read(fd, scratch, sizeof scratch);
        if (n > 0) continue;
        if (n == 0) break;
        if (errno == EINTR) continue;
        failed = errno != EBADF;
        break;
    }
    if (watch) {
        watch->notify(failed);
        end.sleep(stdin_grace);
        watch.reset();
    }
    end.exit(failed ? 1 : 0);
}

std::error_code start_parent_lifetime_watch(std::shared_ptr<StdinWatch> watch) {
    auto started = start_named_thread(parent_lifetime_thread, [watch = std::move(watch)]() mutable {
        // Standard input belongs to this thread for the whole watch.
        ::flockfile(stdin);
        watch_parent_stdin(STDIN_FILENO, std::move(watch), process_stdin_watch_end());
    });
    if (!started) return started.error();
    ::pthread_detach(*started);
    return {};
}

}  // namespace vemo
