#pragma once
// A stranger flooding the node through a relay: kind 24181 events addressed to the node,
// published on a connection of its own (path "/stranger") from a thread of its own, until the
// flood is dropped. Some are made-up junk (id and signature invented), the others validly
// signed requests from the stranger's own keys, taken in turn; or all are copies of one event
// that someone else published. A flooder held up by a loaded machine goes on at its pace
// without making up for the time lost: sent() tells what it published.
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

namespace vemo::test {

struct FloodPlan {
    int per_second = 300;
    // All at the start of each wall-clock second; otherwise spread out, a share every 10 ms.
    bool at_second_start = false;
    // Every signed_every-th event is a signed request from the stranger's key (0: none).
    int signed_every = 3;
    // How many keys of its own the stranger signs with, one after another. The signed
    // request published as the n-th event has the body {"flood": n}.
    int keys = 1;
    // When set, every event published is this message instead: ["EVENT", someone's event].
    std::string copy_of;
};

class StrangerFlood {
public:
    StrangerFlood(std::string relay_url, std::string node_key, FloodPlan plan);
    ~StrangerFlood();
    StrangerFlood(const StrangerFlood&) = delete;
    StrangerFlood& operator=(const StrangerFlood&) = delete;

    // The stranger's own key, which signs its signed requests (the first of its keys).
    static std::string stranger_key(int index = 0);

    bool connected() const { return connected_; }
    std::size_t sent() const { return sent_; }
    // Waits (bounded) until the flood runs.
    bool wait_running(std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

private:
    struct Flooder;
    std::unique_ptr<Flooder> flooder_;  // outlives the runtime, whose pending work refers to it
    boost::asio::io_context io_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> connected_{false};
    std::atomic<std::size_t> sent_{0};
    std::thread thread_;
};

}  // namespace vemo::test
