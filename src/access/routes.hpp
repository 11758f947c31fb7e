#pragma once
// The access API: the signed routes that handle_access_request dispatches, the unsigned
// public credentials route and the owner's transport endpoint. Every operation runs on a
// store that the caller has locked and swept, with the verified caller key (64 lower-case
// hex), the request body and the current UNIX second. A change to what the state file holds
// is saved before it is answered; when the save fails the change is undone and the route
// answers 503.
#include <string_view>

#include "access/api_error.hpp"
#include "access/store.hpp"

namespace vemo {

// Sweeps, refuses a body that is not an object, and dispatches by the exact path; any other
// path is 404 "Not found.".
ApiResult handle_access_request(AccessStore& store, std::string_view path, std::string_view caller_key,
                                const json& body, std::uint64_t now);

// Pairings.
ApiResult create_pairing_offer(AccessStore& store, std::string_view caller_key, const json& body, std::uint64_t now);
ApiResult list_pairings(AccessStore& store, std::string_view caller_key, const json& body, std::uint64_t now);
ApiResult claim_pairing(AccessStore& store, std::string_view caller_key, const json& body, std::uint64_t now);
// by_owner: "/v1/pairings/remove"; otherwise the paired device removes its own pairing.
ApiResult remove_pairing(AccessStore& store, std::string_view caller_key, const json& body, std::uint64_t now,
                         bool by_owner);
// An owner fixes the endpoint that offers, claims and grants hand out.
ApiStatus set_transport_endpoint(AccessStore& store, std::string_view caller_key, std::string_view endpoint);

// Grants and members.
ApiResult create_grant(AccessStore& store, std::string_view caller_key, const json& body, std::uint64_t now);
ApiResult remove_grant(AccessStore& store, std::string_view caller_key, const json& body, std::uint64_t now);
ApiResult vouch_for_devices(AccessStore& store, std::string_view caller_key, const json& body, std::uint64_t now);
ApiResult update_grant_devices(AccessStore& store, std::string_view caller_key, const json& body, std::uint64_t now);

// TURN credentials for a grant's participant, valid at most 300 s.
ApiResult issue_credentials(AccessStore& store, std::string_view caller_key, const json& body, std::uint64_t now);
// The unsigned public route (after its body limit and check_public_rate_limit): 3600 s.
ApiResult issue_public_credentials(AccessStore& store, const json& body, std::uint64_t now);

}  // namespace vemo
