#pragma once
// The control task: takes the request events every relay connection queues, decides which
// deserve an answer, calls the handler and publishes the sealed reply to every connection.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>

#include "common/clock.hpp"
#include "common/random.hpp"
#include "link/control.hpp"
#include "link/identity.hpp"
#include "service/control/handled_requests.hpp"
#include "service/control/request_limits.hpp"

namespace vemo {
class Bell;
}

namespace vemo::control {

class RequestQueue;
class ReplyBroadcast;

inline constexpr std::uint64_t control_clock_window = 60;

// One request event at a time, with the current UNIX time given: the steps from the cache
// sweep to the sealed reply, without I/O of its own. It calls the handler (handle and
// is_known_sender), which may wait on a lock or a disk: run it where the handler may wait.
class ControlProcessor {
public:
    ControlProcessor(std::shared_ptr<const link::NodeIdentity> identity, std::shared_ptr<link::ControlHandler> handler,
                     RandomSource random = os_random);

    // The reply event to publish, or nullopt when the request is dropped.
    std::optional<link::Event> process(const link::Event& request, std::uint64_t now);

    const link::ReplayCache& cache() const { return cache_; }
    const RequestLimits& limits() const { return limits_; }

private:
    std::shared_ptr<const link::NodeIdentity> identity_;
    std::shared_ptr<link::ControlHandler> handler_;
    RandomSource random_;
    link::ReplayCache cache_;
    HandledRequests handled_;
    RequestLimits limits_;
};

// Runs on `bell`'s strand until the queue closes (or the task is aborted); closes the
// broadcast when it ends. With a handler executor (the runtime's blocking pool) each request
// is processed there while the task waits, so a handler that saves a file never holds a worker.
// Each request is processed at the UNIX time the clock reads when its turn comes; the clock
// must outlive the task.
boost::asio::awaitable<void> run_control_task(std::shared_ptr<ControlProcessor> processor,
                                              std::shared_ptr<RequestQueue> queue,
                                              std::shared_ptr<ReplyBroadcast> replies, std::shared_ptr<Bell> bell,
                                              std::optional<boost::asio::any_io_executor> handler_executor = {},
                                              Clock& clock = real_clock());

}  // namespace vemo::control
