/*
 * Keeps the TURN server's stream connections by id, queues the ids of connections with pending
 * work, and buffers their output within per-connection limits. send appends to a connection's
 * output buffer and calls write, which flushes and keeps the poller's write interest in step with
 * pending output. close removes a connection from the table, the ready queue and the poller, and
 * drops its allocation. It then parks the record in retired_ until end_step, so a TurnConnection
 * reference taken earlier in the step stays valid.
 */
#include "relay/connections.hpp"

#include <algorithm>
#include <cstring>

#include "relay/stream_framer.hpp"

namespace vemo::relay {
namespace {

// Writes queued output; false on a transport failure.
bool flush_output(TurnConnection& c) {
    // Stops on would-block or on a zero-byte write, leaving the rest queued for the next writable
    // event.
    while (c.output.size() > 0) {
        auto r = c.transport->write(c.output.pending());
        if (r.status == IoStatus::Failed) return false;
        if (r.status == IoStatus::WouldBlock || r.bytes == 0) break;
        c.output.begin += r.bytes;
    }
    // Resetting both offsets once the buffer drains lets the next append start at its front.
    if (c.output.size() == 0) c.output.clear();
    return true;
}

}  // namespace

Connections::Connections(Poller& poller, Allocations& allocations, SocketHooks& hooks, TurnCounters& counters)
    : poller_(poller), allocations_(allocations), hooks_(hooks), counters_(counters) {}

Connections::~Connections() = default;

TurnConnection* Connections::find(std::uint64_t id) {
    auto it = table_.find(id);
    return it == table_.end() ? nullptr : it->second.get();
}

bool Connections::add(std::uint64_t id, std::unique_ptr<StreamTransport> transport, const SocketAddress& client,
                      MonoTime now) {
    // On failure the transport is destroyed along with this function's argument, which closes its
    // socket.
    if (poller_.add(transport->fd(), id)) return false;
    auto c = std::make_unique<TurnConnection>();
    c->id = id;
    c->transport = std::move(transport);
    c->client = client;
    c->input.reserve_total(4096);
    c->output.reserve_total(4096);
    c->accepted = c->last_activity = now;
    table_.emplace(id, std::move(c));
    return true;
}

void Connections::close(std::uint64_t id, MonoTime now) {
    auto it = table_.find(id);
    if (it == table_.end()) return;
    std::unique_ptr<TurnConnection> c = std::move(it->second);
    table_.erase(it);
    if (c->queued) {
        auto q = std::find(ready_.begin(), ready_.end(), id);
        if (q != ready_.end()) ready_.erase(q);
        c->queued = false;
    }
    // The descriptor leaves the poller while it is still open, before the transport is reset.
    poller_.remove(c->transport->fd());
    c->transport.reset();  // closes the socket; the buffers go at the end of the step
    retired_.push_back(std::move(c));
    allocations_.remove(ClientKey::for_stream(id), now);
    hooks_.descriptor_freed();
}

void Connections::close_idle(MonoTime now) {
    // Ids are collected first because close erases from table_, which would invalidate this loop's
    // iterators.
    std::vector<std::uint64_t> idle;
    for (auto& [id, c] : table_) {
        bool has_allocation = allocations_.find(ClientKey::for_stream(id)) != nullptr;
        // For example, a connection accepted at 0 s with no allocation is closed on the first call
        // after 15 s. Once it holds an allocation, it stays until 600 s pass without activity.
        if ((!has_allocation && now - c->accepted > std::chrono::seconds(15)) ||
            now - c->last_activity > std::chrono::seconds(600))
            idle.push_back(id);
    }
    for (auto id : idle) close(id, now);
}

bool Connections::write(TurnConnection& c) {
    if (!flush_output(c)) return false;
    // Write interest is registered exactly while something waits to be written.
    bool pending = c.output.size() > 0 || c.transport->wants_write();
    if (pending == c.write_registered) return true;
    if (poller_.set_write_interest(c.transport->fd(), c.id, pending)) return false;
    c.write_registered = pending;
    return true;
}

bool Connections::send(std::uint64_t id, ByteView bytes, bool relayed, MonoTime now) {
    TurnConnection* c = find(id);
    if (!c) {
        if (relayed) ++counters_.dropped;
        return false;
    }
    if (relayed) {
        // Recomputed after write, since flushing shrinks the queue. For example, with 130000 bytes
        // queued, a 100-byte datagram sees room 48, so a flush is tried first.
        auto room = [&] {
            return c->output.size() >= relayed_output_room ? 0 : relayed_output_room - c->output.size();
        };
        if (room() < bytes.size()) {
            if (!write(*c)) {
                close(id, now);
                ++counters_.dropped;
                return false;
            }
            if (room() < bytes.size()) {
                ++counters_.dropped;
                return false;
            }
        }
    }
    // Answers skip the room check and are bounded only by this total limit, which closes the
    // connection instead of dropping the bytes.
    if (c->output.size() + bytes.size() > max_stream_buffer) {
        close(id, now);  // stream output limit
        if (relayed) ++counters_.dropped;
        return false;
    }
    // The total was checked above, so only the offset of end can pass the limit here.
    if (c->output.end + bytes.size() > max_stream_buffer) c->output.compact();
    c->output.reserve_total(c->output.end + bytes.size());
    std::memcpy(c->output.data.get() + c->output.end, bytes.data(), bytes.size());
    c->output.end += bytes.size();
    c->last_activity = now;
    if (!write(*c)) {
        close(id, now);
        return false;
    }
    return true;
}

void Connections::mark_ready(TurnConnection& c) {
    if (c.queued) return;
    c.queued = true;
    ready_.push_back(c.id);
}

std::optional<std::uint64_t> Connections::next_ready() {
    if (ready_.empty()) return std::nullopt;
    std::uint64_t id = ready_.front();
    ready_.pop_front();
    // When the connection is already gone, only the id is returned.
    if (TurnConnection* c = find(id)) c->queued = false;
    return id;
}

}  // namespace vemo::relay
