#pragma once
// The TURN server's stream connections (TCP, or TLS in the relay program): the table by
// connection id, the queue of connections with work for the next step, each connection's
// output queue with its limits and write interest, and closing a connection with its
// allocation. Reading and framing what arrives is the loop's.
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "relay/allocations.hpp"
#include "relay/counters.hpp"
#include "relay/poller.hpp"
#include "relay/stream_buffer.hpp"
#include "relay/stream_transport.hpp"

namespace vemo::relay {

struct TurnConnection {
    std::uint64_t id = 0;
    std::unique_ptr<StreamTransport> transport;
    SocketAddress client;
    StreamBuffer input;
    StreamBuffer output;
    MonoTime accepted;
    MonoTime last_activity;
    bool write_registered = false;
    bool queued = false;
};

// Relayed data to a stream waits only while less than this is queued: answers keep the rest of
// the output limit.
inline constexpr std::size_t relayed_output_room = 130048;

class Connections {
public:
    Connections(Poller& poller, Allocations& allocations, SocketHooks& hooks, TurnCounters& counters);
    ~Connections();

    TurnConnection* find(std::uint64_t id);
    std::size_t size() const { return table_.size(); }
    // Registers an accepted transport for readability under `id`; false (and the transport
    // closed) when that fails.
    bool add(std::uint64_t id, std::unique_ptr<StreamTransport> transport, const SocketAddress& client, MonoTime now);
    // Closes the connection and removes its allocation. The record lives until the end of the
    // step.
    void close(std::uint64_t id, MonoTime now);
    // Closes every connection that has no allocation and was accepted more than 15 s ago, and
    // every one silent for more than 600 s.
    void close_idle(MonoTime now);

    // Queues bytes on a connection and writes what it can. Relayed data is dropped (and counted)
    // when the queue holds too much to take it; anything that would pass the output limit closes
    // the connection. True when the bytes were taken.
    bool send(std::uint64_t id, ByteView bytes, bool relayed, MonoTime now);
    // Writes queued output and updates the write interest; false when the connection failed.
    bool write(TurnConnection& c);

    // Connections with work for the next step, each at most once.
    void mark_ready(TurnConnection& c);
    std::size_t ready_count() const { return ready_.size(); }
    // The next connection id with work, and its mark cleared; nullopt when none is left.
    std::optional<std::uint64_t> next_ready();

    void end_step() { retired_.clear(); }

private:
    Poller& poller_;
    Allocations& allocations_;
    SocketHooks& hooks_;
    TurnCounters& counters_;
    std::unordered_map<std::uint64_t, std::unique_ptr<TurnConnection>> table_;
    std::deque<std::uint64_t> ready_;
    std::vector<std::unique_ptr<TurnConnection>> retired_;
};

}  // namespace vemo::relay
