#pragma once
// Supervised mode's side of router port mapping: the mapping thread's configuration from the
// options, the "portmap" lines, and the event loop's wait for the thread's next event.
#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string_view>

#include "common/json.hpp"
#include "service/portmap_thread/portmap_thread.hpp"
#include "service/supervised/options.hpp"

namespace vemo {

// The thread's configuration; none without --map-ports.
std::optional<portmap::MappingThreadConfig> portmap_config(const SupervisedOptions& options);

// "allocationPorts", "method", "permanent", "requested".
json portmap_status_json(const portmap::PortMapStatus& status);
// {"v":1,"event":"portmap","state":state} with the detail keys merged in.
json portmap_event_json(std::string_view state, const json& details);
// The event's "portmap" line; none for a set-up cancelled by the stop.
std::optional<json> mapping_event_json(const portmap::MappingEvent& event);

// The receiving end of the mapping queue as seen from the event loop. Waiting never blocks a
// runtime worker: the queue is looked at on a short steady timer.
class MappingEvents {
public:
    explicit MappingEvents(portmap::MappingReceiver receiver) : receiver_(std::move(receiver)) {}
    // The next event; none once the thread has ended and everything was taken.
    boost::asio::awaitable<std::optional<portmap::MappingEvent>> next();
    // An event already queued, without waiting.
    std::optional<portmap::MappingEvent> take() { return receiver_.try_receive(); }

private:
    portmap::MappingReceiver receiver_;
};

}  // namespace vemo
