#pragma once
// The owner API's one shared state per process: the access store behind a mutex and the slot of
// the running private node behind a read-write lock, and the access API behind both transports:
// a route of the owner route table with its node follow-up, run under the store's lock.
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
#include "access/routes.hpp"
#include "access/store.hpp"
#include "link/control.hpp"
#include "link/event.hpp"
#include "link/identity.hpp"
#include "service/owner_api/poison_lock.hpp"

namespace vemo {

class NodeHandle;

inline constexpr std::uint64_t advert_rebuild_after = 239;

namespace msg {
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
    // An owner key or a paired device; false when the store's lock is poisoned. Takes the
    // store's lock with waiting, like handle.
    std::optional<bool> is_known_sender(std::string_view sender) override;
};

// True once the node's control channel has a live relay subscription.
bool control_ready(const std::shared_ptr<NodeHandle>& node);

// The access API behind both transports. The caller has authenticated the caller key. Takes
// the store's lock itself and may save the state file while holding it, so a connection task
// runs it on the blocking pool.
ApiResult handle_control_request(ServiceState& state, std::string_view caller, std::string_view path, const json& body,
                                 std::uint64_t now);

// The two parts of handle_control_request, for a connection task whose one store section also
// records the request's signature. The route is a signed route's row, or nullptr for a path
// outside the table. First: 413 "Request too large." for a body over the route's limit as
// compact JSON (it needs no lock; handle_control_request checks it before taking one).
ApiStatus check_control_body(const OwnerRoute* route, const json& body);
// Then, with the store locked: the sweep, the per-caller limit (whose cap on the number of
// callers meets only callers without standing), the node slot, the route's operation and its
// node follow-up.
ApiResult answer_control_request(AccessStore& store, ServiceState& state, const OwnerRoute* route,
                                 std::string_view caller, const json& body, std::uint64_t now);

// An open route with the store locked: its operation, then its node follow-up.
ApiResult answer_open_route(AccessStore& store, ServiceState& state, const OwnerRoute& route, const json& body,
                            std::uint64_t now);

// Supervised mode's control handler: the routes the table marks as served in supervised mode,
// with the node's standard advert as "node" where the table asks for the node's advert.
class SupervisedHandler final : public link::ControlHandler {
public:
    SupervisedHandler(std::shared_ptr<ServiceState> state, std::shared_ptr<const link::NodeIdentity> identity);

    link::ControlReply handle(const link::ControlRequest& request, std::uint64_t now) override;
    // The supervising app's paired device (the store's one pairing).
    std::optional<bool> is_known_sender(std::string_view sender) override { return state->is_known_sender(sender); }

    const std::shared_ptr<ServiceState> state;
    const std::shared_ptr<const link::NodeIdentity> identity;

private:
    // Build time and the signed standard advert.
    PoisonMutex<std::optional<std::pair<std::uint64_t, link::Event>>> standard_advert_;
};

// The lower-case hex SHA-256 of a text.
std::string sha256_hex(std::string_view text);

}  // namespace vemo
