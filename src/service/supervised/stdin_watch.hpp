#pragma once
// The supervisor holds the node's life on its standard input: a detached thread reads it to
// its end and then ends the process, after telling supervised mode and, with router mappings
// to release, granting it a short grace.
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

namespace vemo {

inline constexpr std::chrono::seconds stdin_grace{5};
inline constexpr const char* parent_lifetime_thread = "vemo-parent-lifetime";

// Shared by the watch thread and supervised mode. The end is latched: a task that starts
// waiting after the thread has told it still sees it at once, so a notification that falls
// between two passes of the main loop is not lost.
class StdinWatch {
public:
    // From the watch thread: stores the outcome, then wakes every waiting task.
    void notify(bool read_failed);
    bool closed() const;
    bool read_failed() const { return read_failed_.load(); }
    // Completes once the end has been told (at once when it already has). Ends with
    // operation_aborted when the waiting task is cancelled.
    boost::asio::awaitable<void> wait();

private:
    mutable std::mutex mutex_;
    bool closed_ = false;
    std::atomic<bool> read_failed_{false};
    std::vector<std::weak_ptr<boost::asio::steady_timer>> waiters_;
};

// What the watch does at the end; the process's own by default, a test's in tests.
struct StdinWatchEnd {
    std::function<void(std::chrono::seconds)> sleep;
    std::function<void(int status)> exit;
};
StdinWatchEnd process_stdin_watch_end();

// The thread body: reads fd to its end (4096 bytes at a time, data ignored), tells the watch
// when there is one and sleeps out the grace, then exits with 0 after end of file, 1 after a
// read error. A descriptor that is not open counts as end of file.
void watch_parent_stdin(int fd, std::shared_ptr<StdinWatch> watch, const StdinWatchEnd& end);

// Starts the detached "vemo-parent-lifetime" thread on standard input.
std::error_code start_parent_lifetime_watch(std::shared_ptr<StdinWatch> watch);

}  // namespace vemo
