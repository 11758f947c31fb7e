#pragma once
// The control channel's handle: started with the node identity, a handler and the client
// configuration; steered with set_relays; read through live_relays; stopped by dropping it.
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <cstddef>
#include <memory>
#include <optional>

#include "link/control.hpp"
#include "link/identity.hpp"
#include "link/relay_set.hpp"
#include "service/control/channels.hpp"
#include "service/control/client_config.hpp"
#include "service/control/relay_connection.hpp"

namespace vemo::control {

inline constexpr std::size_t request_queue_capacity = 64;
inline constexpr std::size_t reply_broadcast_capacity = 32;

class Signalling {
public:
    // Spawns the control task and the relay-set task on `executor` (the runtime's). Starts
    // with no relays and nothing live. Cannot fail. With a handler executor (the blocking
    // pool) the handler runs there, and is asked there who is the owner's own, for handlers
    // that may wait on a lock or a disk. Every task reads its times on `clock`, which must
    // outlive them (the tasks end after the handle is dropped).
    static Signalling start(boost::asio::any_io_executor executor, std::shared_ptr<const link::NodeIdentity> identity,
                            std::shared_ptr<link::ControlHandler> handler, ControlClientConfig config,
                            ControlTimings timings = {},
                            std::optional<boost::asio::any_io_executor> handler_executor = {},
                            Clock& clock = real_clock());

    Signalling(Signalling&&) noexcept;
    Signalling& operator=(Signalling&&) noexcept;
    // Aborts the relay-set task (and with it every connection), then the control task; no
    // reply is published after this returns.
    ~Signalling();

    // Takes a set already validated with check_relay_set. An equal set changes nothing; a
    // different one restarts every connection. Callable from any thread.
    void set_relays(link::RelaySet set) const;

    // A second sending side of the relay set, for the private node's handle.
    RelaySender relay_sender() const;

    // How many relay subscriptions are live now.
    std::size_t live_relays() const;
    std::shared_ptr<const std::atomic<std::size_t>> live_relays_counter() const;

private:
    struct Impl;
    explicit Signalling(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace vemo::control
