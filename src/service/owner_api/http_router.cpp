#include "service/owner_api/http_router.hpp"

#include "access/routes.hpp"
#include "common/clock.hpp"
#include "service/owner_api/pairing_step.hpp"
#include "service/owner_api/request_auth.hpp"
#include "service/owner_api/store_section.hpp"

namespace vemo {
namespace {

constexpr std::string_view public_credentials_path = "/v1/public/credentials";

// The wall-clock second this program started in, read while it loads, before main runs.
const std::uint64_t program_started_at = now_unix();

ApiError not_found() { return api_error(404, msg::not_found); }

// What the per-request service and the router read from the store before routing: whether
// public relaying is on and whether the request's origin is allowed. Both are fixed at start.
struct RequestFlags {
    bool poisoned = false;
    bool public_relaying = false;
    bool origin_allowed = false;
};

asio::awaitable<RequestFlags> read_request_flags(const HttpRequestHead& head, ServiceState& state,
                                                 const HttpService& service) {
    const std::string* origin = head.first("origin");
    bool public_path = head.path() == public_credentials_path;
    if (!origin && !public_path) co_return RequestFlags{};
    co_return co_await short_store_section(state, *service.blocking, [&](AccessStore* store) {
        RequestFlags flags;
        if (!store) {
            flags.poisoned = true;
            return flags;
        }
        flags.public_relaying = store->config.public_relaying;
        flags.origin_allowed = origin && is_visible_ascii(*origin) && store->config.allowed_origins.contains(*origin);
        return flags;
    });
}

HttpReply preflight_reply(std::string_view allowed_headers) {
    HttpReply reply = plain_reply(204, "text/plain", "");
    reply.headers.push_back({"access-control-allow-methods", "POST"});
    reply.headers.push_back({"access-control-allow-headers", std::string(allowed_headers)});
    return reply;
}

asio::awaitable<Result<HttpReply, ApiError>> public_credentials_route(const HttpRequestHead& head, RequestBody& body,
                                                                      const asio::ip::address& peer,
                                                                      ServiceState& state, const HttpService& service,
                                                                      const RequestFlags& flags) {
    if (flags.poisoned) co_return api_error(503, msg::unavailable);
    if (!flags.public_relaying) co_return not_found();
    if (head.method == "OPTIONS") co_return preflight_reply("Content-Type");
    if (head.method != "POST") co_return not_found();

    std::string client = address_text(client_address(head, peer));
    std::uint64_t now = service.clock();
    auto limited = co_await short_store_section(state, *service.blocking, [&](AccessStore* store) -> ApiStatus {
        if (!store) return api_error(503, msg::unavailable_short);
        return store->check_public_rate_limit(client, now);
    });
    if (!limited) co_return limited.error();

    if (auto pre = check_json_request(head, max_public_body); !pre) co_return pre.error();
    auto bytes = co_await body.collect(max_public_body);
    if (!bytes) co_return bytes.error();
    auto value = parse_json(*bytes);
    if (!value) co_return api_error(400, msg::invalid_request);

    now = service.clock();
    auto issued = co_await short_store_section(state, *service.blocking, [&](AccessStore* store) -> ApiResult {
        if (!store) return {in_place_error, api_error(503, msg::unavailable_short)};
        return issue_public_credentials(*store, *value, now);
    });
    if (!issued) co_return issued.error();
    co_return json_reply(200, *issued);
}

asio::awaitable<Result<HttpReply, ApiError>> status_route(ServiceState& state, const HttpService& service) {
    co_return co_await short_store_section(
        state, *service.blocking, [&](AccessStore* store) -> Result<HttpReply, ApiError> {
            if (!store) return api_error(503, msg::unavailable_short);
            auto node = state.node();
            if (!node) return node.error();
            json reply = json::object();
            const AccessConfig& c = store->config;
            reply["audience"] = c.audience ? json(*c.audience) : json(nullptr);
            reply["controlReady"] = control_ready(*node);
            reply["endpoint"] = c.endpoint;
            reply["message"] = c.ready ? std::string("Ready to pair with Gallivon.") : c.status;
            reply["privateRelay"] = c.audience.has_value();
            reply["ready"] = c.ready;
            return json_reply(200, reply);
        });
}

Result<HttpReply, ApiError> page_file(std::string_view path, const WebAssets& assets) {
    if (path == "/") return plain_reply(200, "text/html; charset=utf-8", assets.index_html);
    if (path == "/app.mjs") return plain_reply(200, "text/javascript", assets.app_script);
    if (path == "/style.css") return plain_reply(200, "text/css", assets.style_sheet);
    if (path == "/nostr-provider.js" && !assets.provider_script.empty())
        return plain_reply(200, "text/javascript", assets.provider_script);
    return not_found();
}

asio::awaitable<Result<HttpReply, ApiError>> route(const HttpRequestHead& head, RequestBody& body,
                                                   const asio::ip::address& peer, ServiceState& state,
                                                   const HttpService& service, const RequestFlags& flags) {
    if (head.has_query()) co_return not_found();
    std::string_view path = head.path();
    if (path.size() > max_path_bytes) co_return not_found();
    if (path == public_credentials_path)
        co_return co_await public_credentials_route(head, body, peer, state, service, flags);
    if (head.has("origin")) {
        if (flags.poisoned) co_return api_error(503, msg::unavailable);
        if (!flags.origin_allowed) co_return api_error(403, msg::request_refused);
    }
    if (head.method == "OPTIONS") co_return preflight_reply("Authorization, Content-Type");
    if (head.method == "GET") {
        if (path == "/v1/status") co_return co_await status_route(state, service);
        co_return page_file(path, service.assets);
    }
    if (head.method != "POST" || !path.starts_with("/v1/")) co_return not_found();
    co_return co_await handle_signed_request(head, body, peer, state, service);
}

}  // namespace

std::shared_ptr<const HttpService> make_http_service(WebAssets assets, asio::thread_pool& blocking) {
    auto service = std::make_shared<HttpService>();
    service->assets = assets;
    service->blocking = &blocking;
    service->clock = now_unix;
    // Event times are whole seconds: the second the program started in is still accepted, or a
    // client that signs at once after a start would be refused.
    service->signed_since = program_started_at;
    return service;
}

asio::awaitable<HttpReply> serve_http_request(const HttpRequestHead& head, RequestBody& body,
                                              const asio::ip::address& peer, ServiceState& state,
                                              const HttpService& service) {
    RequestFlags flags = co_await read_request_flags(head, state, service);
    auto routed = co_await route(head, body, peer, state, service, flags);
    HttpReply reply = routed ? std::move(*routed) : error_reply(routed.error());

    bool public_flag =
        !head.has_query() && head.path() == public_credentials_path && !flags.poisoned && flags.public_relaying;
    if (public_flag) {
        reply.headers.push_back({"access-control-allow-origin", "*"});
    } else if (flags.origin_allowed) {
        reply.headers.push_back({"access-control-allow-origin", *head.first("origin")});
        reply.headers.push_back({"vary", "Origin"});
    }
    co_return reply;
}

asio::awaitable<Result<HttpReply, ApiError>> handle_signed_request(const HttpRequestHead& head, RequestBody& body,
                                                                   const asio::ip::address& peer, ServiceState& state,
                                                                   const HttpService& service) {
    std::string path(head.path());
    std::string client = address_text(client_address(head, peer));

    // The endpoint and audience never change after start; they are read here, with the address
    // limit, so that the signature can be checked without the lock.
    struct Limited {
        std::string endpoint;
        std::optional<std::string> audience;
    };
    std::uint64_t now = service.clock();
    auto limited =
        co_await short_store_section(state, *service.blocking, [&](AccessStore* store) -> Result<Limited, ApiError> {
            if (!store) return api_error(503, msg::unavailable_short);
            if (auto r = store->check_client_rate_limit(client, now); !r) return r.error();
            return Limited{store->config.endpoint, store->config.audience};
        });
    if (!limited) co_return limited.error();

    if (auto pre = check_json_request(head, max_signed_body); !pre) co_return pre.error();
    auto header = authorization_header(head);
    if (!header) co_return header.error();
    auto bytes = co_await body.collect(max_signed_body);
    if (!bytes) co_return bytes.error();

    now = service.clock();
    AuthTarget target{limited->endpoint, std::nullopt};
    if (limited->audience) target.audience = *limited->audience;
    auto checked = check_auth_event(target, path, *bytes, *header, now);
    auto caller = co_await short_store_section(
        state, *service.blocking, [&](AccessStore* store) -> Result<std::string, ApiError> {
            if (!store) return api_error(503, msg::unavailable_short);
            if (!checked) return checked.error();
            return record_auth_event(*store, *checked, service.clock(), service.signed_since);
        });
    if (!caller) co_return caller.error();

    auto value = parse_json(*bytes);
    if (!value) co_return api_error(400, msg::invalid_request);

    if (path == "/v1/pairings") {
        auto node = state.node();
        if (!node) co_return node.error();
        if (*node) {
            auto prepared = co_await prepare_pairing_relays(state, *node, *caller, *value, service);
            if (!prepared) co_return prepared.error();
        }
    }

    now = service.clock();
    auto access = [&state, caller = *caller, path, body = std::move(*value), now] {
        return handle_control_request(state, caller, path, body, now);
    };
    auto answer = co_await saving_section(*service.blocking, std::move(access));
    if (!answer) co_return answer.error();
    co_return json_reply(200, *answer);
}

}  // namespace vemo
