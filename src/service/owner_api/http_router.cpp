#include "service/owner_api/http_router.hpp"

#include <cassert>

#include "common/clock.hpp"
#include "service/owner_api/request_auth.hpp"
#include "service/owner_api/store_section.hpp"

namespace vemo {
namespace {

// The wall-clock second this program started in, read while it loads, before main runs.
const std::uint64_t program_started_at = now_unix();

std::uint64_t unix_now(const HttpService& service) { return unix_seconds(service.clock->wall()); }

HttpReply http_reply_of(const ApiResult& result) {
    return result ? json_reply(200, *result) : error_reply(result.error());
}

// The pairing step's wait, between the request's two store sections.
struct PendingPairing {
    std::string caller;
    PairingRelays relays;
};

// The first store section of a signed request: the signature's replay record, then the route
// with its node follow-up; or, for "/v1/pairings" on a running private node, the relay set that
// the control channel must bring up first.
std::variant<ApiResult, PendingPairing> run_signed_section(AccessStore* store, ServiceState& state,
                                                           const AdmittedRequest& request,
                                                           const Result<CheckedAuth, ApiError>& checked,
                                                           const Result<json, JsonError>& body,
                                                           const HttpService& service) {
    if (!store) return ApiResult(api_error(503, msg::unavailable_short));
    const OwnerRoute* route = request.plan.owner_route;
    // The clock is read under the lock: the event may have aged while the section waited.
    const std::uint64_t now = unix_now(service);
    if (!checked) return ApiResult(checked.error());
    // Who the signer is matters only where a table is full; it is asked then, and once.
    std::optional<Standing> known;
    auto standing = [&] {
        if (!known) known = caller_standing(*store, route, checked->pubkey, body ? *body : json(), now);
        return *known;
    };
    // Addresses cost little more than keys: one that found the address table full is served only
    // when its signer is somebody (its own caller window still counts it), and nothing is kept
    // for it.
    if (!request.address_counted && standing() == Standing::nobody) return ApiResult(api_error(429, msg::busy));
    // Below the seen-request record's first cap every signer is recorded alike.
    const Standing recorded_as = store->seen_requests.size() < max_seen_requests ? Standing::nobody : standing();
    auto caller = record_auth_event(*store, *checked, recorded_as, now, service.signed_since);
    if (!caller) return ApiResult(caller.error());
    if (!body) return ApiResult(api_error(400, msg::invalid_request));
    if (route && route->node == NodeFollowUp::pairing_relays) {
        auto node = state.node();
        if (!node) return ApiResult(node.error());
        if (*node) {
            auto relays = choose_pairing_relays(*store, **node, *caller, *body);
            if (!relays) return ApiResult(relays.error());
            return PendingPairing{std::move(*caller), std::move(*relays)};
        }
    }
    if (auto size = check_control_body(route, *body); !size) return ApiResult(size.error());
    return answer_control_request(*store, state, route, *caller, *body, now);
}

// The second store section of the pairing step: the relays that came up become the stored node
// URI, and the route runs.
ApiResult run_pairing_section(AccessStore* store, ServiceState& state, const OwnerRoute* route,
                              const PendingPairing& pairing, const json& body, std::uint64_t now) {
    if (!store) return unavailable();
    if (auto recorded = record_pairing_relays(*store, pairing.caller, pairing.relays.set); !recorded)
        return recorded.error();
    if (auto size = check_control_body(route, body); !size) return size.error();
    return answer_control_request(*store, state, route, pairing.caller, body, now);
}

asio::awaitable<HttpReply> answer_signed(const AdmittedRequest& request, const BodyToRead& read,
                                         const std::string& body, ServiceState& state, const HttpService& service) {
    const OwnerRoute* route = request.plan.owner_route;
    // The signature is checked before the lock, where it costs no other request anything.
    AuthTarget target{request.endpoint, std::nullopt};
    if (request.audience) target.audience = *request.audience;
    const auto checked = check_auth_event(target, request.plan.path, body, read.authorization, unix_now(service));
    const auto value = parse_json(body);

    auto first = [&](AccessStore* store) { return run_signed_section(store, state, request, checked, value, service); };
    auto outcome = co_await saving_section(state, *service.blocking, std::move(first));
    auto* pairing = std::get_if<PendingPairing>(&outcome);
    if (!pairing) co_return http_reply_of(std::get<ApiResult>(outcome));

    if (auto up = co_await bring_up_pairing_relays(pairing->relays, service.pairing, *service.clock, service.sleep);
        !up)
        co_return error_reply(up.error());
    auto second = [&](AccessStore* store) {
        return run_pairing_section(store, state, route, *pairing, *value, unix_now(service));
    };
    auto answer = co_await saving_section(state, *service.blocking, std::move(second));
    co_return http_reply_of(answer);
}

asio::awaitable<HttpReply> answer_open_post(const AdmittedRequest& request, const std::string& body,
                                            ServiceState& state, const HttpService& service) {
    auto value = parse_json(body);
    if (!value) co_return error_reply(api_error(400, msg::invalid_request));
    const std::uint64_t now = unix_now(service);
    auto issue = [&](AccessStore* store) {
        if (!store) return error_reply(api_error(503, msg::unavailable_short));
        return http_reply_of(answer_open_route(*store, state, *request.plan.owner_route, *value, now));
    };
    co_return co_await short_store_section(state, *service.blocking, std::move(issue));
}

}  // namespace

std::shared_ptr<const HttpService> make_http_service(WebAssets assets, asio::thread_pool& blocking) {
    auto service = std::make_shared<HttpService>();
    service->assets = assets;
    service->blocking = &blocking;
    // Event times are whole seconds: the second the program started in is still accepted, or a
    // client that signs at once after a start would be refused.
    service->signed_since = program_started_at;
    return service;
}

asio::awaitable<AdmittedRequest> admit_request(const HttpRequestHead& head, const asio::ip::address& peer,
                                               ServiceState& state, const HttpService& service) {
    AdmittedRequest admitted;
    admitted.plan = plan_request(head);
    if (!admitted.plan.needs_store()) {
        admitted.next = decide_head(admitted.plan, head, HeadFacts{}, service.assets).then;
        co_return admitted;
    }

    const std::string client = address_text(client_address(head, peer));
    const std::uint64_t now = unix_now(service);
    // One short section: what the checks need from the store, the checks, and the step they
    // leave to the store.
    auto section = [&](AccessStore* store) {
        const RequestPlan& plan = admitted.plan;
        admitted.facts = read_head_facts(store ? &store->config : nullptr, plan);
        HeadDecision decision = decide_head(plan, head, admitted.facts, service.assets);
        assert(store || decision.step == HeadStep::none);
        switch (decision.step) {
            case HeadStep::none: break;
            case HeadStep::answer_open_get:
                decision.then = http_reply_of(answer_open_route(*store, state, *plan.owner_route, json(), now));
                break;
            case HeadStep::public_limit:
                if (auto limited = store->check_public_rate_limit(client, now); !limited)
                    decision.then = error_reply(limited.error());
                break;
            case HeadStep::client_limit:
                if (auto limited = store->check_client_rate_limit(client, now); !limited) {
                    decision.then = error_reply(limited.error());
                } else {
                    admitted.address_counted = *limited == AddressWindow::counted;
                    admitted.endpoint = store->config.endpoint;
                    admitted.audience = store->config.audience;
                }
                break;
        }
        admitted.next = std::move(decision.then);
    };
    co_await short_store_section(state, *service.blocking, std::move(section));
    co_return admitted;
}

asio::awaitable<HttpReply> answer_request(const AdmittedRequest& request, const BodyToRead& read, std::string body,
                                          ServiceState& state, const HttpService& service) {
    if (request.plan.route == HttpRoute::open_post) co_return co_await answer_open_post(request, body, state, service);
    co_return co_await answer_signed(request, read, body, state, service);
}

}  // namespace vemo
