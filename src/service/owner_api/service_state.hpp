#pragma once
// The owner API's one shared state per process: the access store behind a mutex and the slot of
// the running private node behind a read-write lock, and the one entry point of access
// requests that the signed HTTP routes and the control channel share.
//
// Lock order: the store's mutex, then the node slot's read lock, then the node handle's own
// locks (its route directory, then its peer table; or its advert cache). Nothing takes them the
// other way round. The node slot's lock is held only while the reference is copied.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "access/api_error.hpp"
#include "access/store.hpp"
#include "link/control.hpp"
#include "link/event.hpp"
#include "link/identity.hpp"
#include "service/owner_api/poison_lock.hpp"

namespace vemo {

class NodeHandle;

inline constexpr std::uint64_t advert_rebuild_after = 239;

namespace msg {
inline constexpr std::string_view unavailable_short = "Unavailable.";
inline constexpr std::string_view request_too_large = "Request too large.";
inline constexpr std::string_view node_connecting = "Your node is connecting.";
}  // namespace msg

// 503 "Vemo is temporarily unavailable.": a poisoned lock on the node's side.
inline ApiError unavailable() { return api_error(503, msg::unavailable); }

class ServiceState final : public link::ControlHandler {
public:
    explicit ServiceState(AccessStore store);

    PoisonMutex<AccessStore> store;
    PoisonSharedMutex<std::shared_ptr<NodeHandle>> node_slot;

    // A copy of the node reference (empty when no node runs); 503 "Vemo is temporarily
    // unavailable." when the slot's lock is poisoned.
    Result<std::shared_ptr<NodeHandle>, ApiError> node();

    // The private node's control handler.
    link::ControlReply handle(const link::ControlRequest& request, std::uint64_t now) override;
};

// A store lock result as a guard, or 503 "Unavailable.".
inline Result<PoisonMutex<AccessStore>::Guard, ApiError> unavailable_if_poisoned(
    std::optional<PoisonMutex<AccessStore>::Guard> guard) {
    if (!guard) return api_error(503, msg::unavailable_short);
    return std::move(*guard);
}

// True once the node's control channel has a live relay subscription.
bool control_ready(const std::shared_ptr<NodeHandle>& node);

// The access API behind both transports. The caller has authenticated the caller key. Takes
// the store's lock itself and may save the state file while holding it, so connection tasks
// run it on the blocking pool.
ApiResult handle_control_request(ServiceState& state, std::string_view caller, std::string_view path, const json& body,
                                 std::uint64_t now);

// Supervised mode's control handler: four paths, and the node's standard advert as "node".
class SupervisedHandler final : public link::ControlHandler {
public:
    SupervisedHandler(std::shared_ptr<ServiceState> state, std::shared_ptr<const link::NodeIdentity> identity);

    link::ControlReply handle(const link::ControlRequest& request, std::uint64_t now) override;

    const std::shared_ptr<ServiceState> state;
    const std::shared_ptr<const link::NodeIdentity> identity;

private:
    // Build time and the signed standard advert.
    PoisonMutex<std::optional<std::pair<std::uint64_t, link::Event>>> standard_advert_;
};

// The lower-case hex SHA-256 of a text.
std::string sha256_hex(std::string_view text);

}  // namespace vemo
