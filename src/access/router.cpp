#include <array>

#include "access/routes.hpp"

namespace vemo {
namespace {

using Operation = ApiResult (*)(AccessStore&, std::string_view, const json&, std::uint64_t);

struct Route {
    std::string_view path;
    Operation operation;
};

const std::array<Route, 10> routes{{
    {"/v1/pairings", create_pairing_offer},
    {"/v1/pairings/list", list_pairings},
    {"/v1/pairings/claim", claim_pairing},
    {"/v1/pairings/remove", [](AccessStore& s, std::string_view c, const json& b,
                               std::uint64_t n) { return remove_pairing(s, c, b, n, true); }},
    {"/v1/pairings/remove-self", [](AccessStore& s, std::string_view c, const json& b,
                                    std::uint64_t n) { return remove_pairing(s, c, b, n, false); }},
    {"/v1/grants", create_grant},
    {"/v1/grants/remove", remove_grant},
    {"/v1/grants/vouch", vouch_for_devices},
    {"/v1/grants/devices", update_grant_devices},
    {"/v1/credentials", issue_credentials},
}};

}  // namespace

ApiResult handle_access_request(AccessStore& store, std::string_view path, std::string_view caller_key,
                                const json& body, std::uint64_t now) {
    store.sweep_expired(now);
    if (!body.is_object()) return api_error(400, msg::invalid_request);
    for (const Route& route : routes)
        if (route.path == path) return route.operation(store, caller_key, body, now);
    return api_error(404, msg::not_found);
}

}  // namespace vemo
