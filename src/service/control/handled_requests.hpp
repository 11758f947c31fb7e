#pragma once
// The request events the control task has handed to the handler, each kept until its
// expiration. Relays keep no copy of these events but pass on every one they are sent, so
// anyone can publish a request again: a copy of one already handled, whatever it was answered,
// is never handled again nor counted against its sender. Only 2xx replies are kept to be sent
// again (the reply cache); a copy of any other is dropped. Pure: the caller passes "now".
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "link/control.hpp"
#include "service/control/request_limits.hpp"

namespace vemo::control {

class HandledRequests {
public:
    // At most control_requests_per_second are handled in a second and none outlives
    // max_addressed_lifetime, so the record never fills, even when the clock steps back (purge
    // forgets what expires further ahead than that); were it full, the control task would
    // handle nothing more (busy) rather than forget one.
    static constexpr std::size_t capacity =
        std::size_t{control_requests_per_second} * link::max_addressed_lifetime;

    // Forgets every request whose expiration is at or before now, or further ahead of now than
    // max_addressed_lifetime.
    void purge(std::uint64_t now);
    bool contains(std::string_view request_id) const { return expiry_.contains(request_id); }
    void add(const std::string& request_id, std::uint64_t expiration);
    bool full() const { return expiry_.size() >= capacity; }
    std::size_t size() const { return expiry_.size(); }

private:
    std::map<std::string, std::uint64_t, std::less<>> expiry_;
    std::uint64_t purged_at_ = 0;  // nothing more can expire within the same second
};

}  // namespace vemo::control
