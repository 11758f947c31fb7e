/*
 * Decides what to do with an HTTP request from its head alone, with no socket and no lock.
 * plan_request turns the method, path and first "origin" into a RequestPlan; when needs_store says
 * so, the caller reads HeadFacts from the locked store's config through read_head_facts.
 * decide_head then runs the router's checks in order and returns either a finished reply or the
 * body to read, with the step the store still has to take under the same lock.
 * add_cross_origin_headers is applied last, to every reply, errors included.
 */
#include "service/owner_api/request_check.hpp"

#include "service/owner_api/request_auth.hpp"

namespace vemo {
namespace {

HttpReply error_of(std::uint16_t status, std::string_view sentence) { return error_reply(api_error(status, sentence)); }

// A 204 with an empty body that allows only POST; signed routes also list "Authorization" because
// their requests carry a signature header, while the open route lists only "Content-Type".
HttpReply preflight_reply(std::string_view allowed_headers) {
    HttpReply reply = plain_reply(204, "text/plain", "");
    reply.headers.push_back({"access-control-allow-methods", "POST"});
    reply.headers.push_back({"access-control-allow-headers", std::string(allowed_headers)});
    return reply;
}

// Paths must match exactly, so "/index.html" is 404; the provider script is served only when its
// asset is non-empty, otherwise its path is 404 like any unknown one.
HttpReply page_file(std::string_view path, const WebAssets& assets) {
    if (path == "/") return plain_reply(200, "text/html; charset=utf-8", assets.index_html);
    if (path == "/app.mjs") return plain_reply(200, "text/javascript", assets.app_script);
    if (path == "/style.css") return plain_reply(200, "text/css", assets.style_sheet);
    if (path == "/nostr-provider.js" && !assets.provider_script.empty())
        return plain_reply(200, "text/javascript", assets.provider_script);
    return error_of(404, msg::not_found);
}

// The checks of a JSON POST before its body, after the store's step: content type, declared
// length, and for a signed route its "authorization" header.
std::variant<HttpReply, BodyToRead> body_of(const HttpRequestHead& head, const OwnerRoute* route, bool signed_route) {
    // A signed path outside the table has no row, so its head is checked against max_signed_body.
    BodyToRead body{route ? route->body_limit : max_signed_body, {}};
    // Content type and declared length are checked before the authorization header is read, so a
    // bad content type answers with its own error even when the header is missing too.
    if (auto pre = check_json_request(head, body.limit); !pre) return error_reply(pre.error());
    if (signed_route) {
        auto header = authorization_header(head);
        if (!header) return error_reply(header.error());
        body.authorization = std::move(*header);
    }
    return body;
}

}  // namespace

// Only a page, preflight or not_found request without an "origin" header is answered without the
// store.
bool RequestPlan::needs_store() const {
    return origin || route == HttpRoute::open_get || route == HttpRoute::open_post || route == HttpRoute::signed_post;
}

RequestPlan plan_request(const HttpRequestHead& head) {
    RequestPlan plan;
    plan.path = head.path();
    if (const std::string* origin = head.first("origin")) plan.origin = *origin;
    // The origin is recorded first, so even this 404 still makes needs_store ask for the store's
    // facts.
    if (head.has_query() || plan.path.size() > max_path_bytes) return plan;

    const OwnerRoute* row = find_owner_route(plan.path);
    // Matched by path for every method and before origin_checked is set, so an OPTIONS or GET to
    // this path also takes decide_head's open POST branch and skips the origin check.
    if (row && row->access == RouteAccess::open_post) {
        plan.route = HttpRoute::open_post;
        plan.owner_route = row;
        return plan;
    }
    plan.origin_checked = plan.origin.has_value();
    if (head.method == "OPTIONS") {
        plan.route = HttpRoute::preflight;
    } else if (head.method == "GET") {
        bool open = row && row->access == RouteAccess::open_get;
        plan.route = open ? HttpRoute::open_get : HttpRoute::page;
        if (open) plan.owner_route = row;
    } else if (head.method == "POST" && plan.path.starts_with("/v1/")) {
        plan.route = HttpRoute::signed_post;
        plan.owner_route = find_signed_route(plan.path);
    }
    return plan;
}

HeadFacts read_head_facts(const AccessConfig* config, const RequestPlan& plan) {
    // The other fields stay false, so origin_allowed is false too; decide_head tests poisoned
    // first, which is why this case answers 503 and not 403.
    if (!config) return HeadFacts{.poisoned = true};
    HeadFacts facts;
    facts.public_relaying = config->public_relaying;
    facts.origin_allowed =
        plan.origin && is_visible_ascii(*plan.origin) && config->allowed_origins.contains(*plan.origin);
    return facts;
}

HeadDecision decide_head(const RequestPlan& plan, const HttpRequestHead& head, const HeadFacts& facts,
                         const WebAssets& assets) {
    // A GET to the open POST path is 404 here, and its OPTIONS gets the narrower preflight.
    if (plan.route == HttpRoute::open_post) {
        if (facts.poisoned) return {HeadStep::none, error_of(503, msg::unavailable)};
        if (!facts.public_relaying) return {HeadStep::none, error_of(404, msg::not_found)};
        if (head.method == "OPTIONS") return {HeadStep::none, preflight_reply("Content-Type")};
        if (head.method != "POST") return {HeadStep::none, error_of(404, msg::not_found)};
        return {HeadStep::public_limit, body_of(head, plan.owner_route, false)};
    }
    // Checking poisoned before the origin verdict makes a poisoned store answer 503 rather than
    // 403.
    if (plan.origin_checked) {
        if (facts.poisoned) return {HeadStep::none, error_of(503, msg::unavailable)};
        if (!facts.origin_allowed) return {HeadStep::none, error_of(403, msg::request_refused)};
    }
    switch (plan.route) {
        // Without an origin, preflights and pages are answered even when the store is poisoned,
        // because no store fact is needed for them.
        case HttpRoute::preflight: return {HeadStep::none, preflight_reply("Authorization, Content-Type")};
        case HttpRoute::page: return {HeadStep::none, page_file(plan.path, assets)};
        case HttpRoute::open_get:
            if (facts.poisoned) return {HeadStep::none, error_of(503, msg::unavailable_short)};
            return {HeadStep::answer_open_get, HttpReply{}};
        case HttpRoute::signed_post:
            if (facts.poisoned) return {HeadStep::none, error_of(503, msg::unavailable_short)};
            return {HeadStep::client_limit, body_of(head, plan.owner_route, true)};
        // open_post has already returned above; it is listed only so the switch names every route.
        case HttpRoute::not_found:
        case HttpRoute::open_post: break;
    }
    return {HeadStep::none, error_of(404, msg::not_found)};
}

void add_cross_origin_headers(HttpReply& reply, const RequestPlan& plan, const HeadFacts& facts) {
    // When the open route is off or poisoned this branch is skipped, and the reply carries
    // cross-origin headers only if the origin was allowed.
    if (plan.route == HttpRoute::open_post && !facts.poisoned && facts.public_relaying) {
        reply.headers.push_back({"access-control-allow-origin", "*"});
    } else if (facts.origin_allowed) {
        reply.headers.push_back({"access-control-allow-origin", std::string(*plan.origin)});
        reply.headers.push_back({"vary", "Origin"});
    }
}

}  // namespace vemo
