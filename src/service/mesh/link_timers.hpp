#pragma once
// The two timers of a connected peer link, decided from the monotonic "now" the link passes in;
// the link only carries out the answer. Pure: no clock of its own, no I/O.
//
//   keepalive: the first at once, then 15 s after the previous one was sent;
//   silence:   the link ends once nothing has come from the peer for 45 s (three keepalive
//              periods), counted from the connection or from the end of the last frame read.
#include "common/clock.hpp"
#include "service/mesh/mesh_state.hpp"

namespace vemo::mesh {

class LinkTimers {
public:
    enum class Action { Wait, Keepalive, End };

    explicit LinkTimers(MonoTime connected) : next_keepalive_(connected), heard_(connected) {}

    // End when the peer has been silent too long, else Keepalive when one is due, else Wait
    // (until wake_at()). Changes nothing: the link reports a keepalive it sent.
    Action next(MonoTime now) const;
    // When next() answers something other than Wait at the earliest.
    MonoTime wake_at() const;

    void keepalive_sent(MonoTime now) { next_keepalive_ = now + keepalive_interval; }
    // The receive side has read a whole frame (or just connected) and waits for the next.
    void heard(MonoTime now) { heard_ = now; }

private:
    MonoTime next_keepalive_;
    MonoTime heard_;
};

}  // namespace vemo::mesh
