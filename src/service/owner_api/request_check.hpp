#pragma once
// What the local HTTP server decides about a request from its head, without a socket and
// without the store's lock: the route it names (from the owner route table), what it needs from
// the store before its body, what it answers without a body, which body it may read, and the
// cross-origin headers of its reply.
//
// The order of the router: a query or a path over 128 bytes is 404; the open POST route is taken
// without an origin check; every other request with an "origin" must name an allowed one; then
// OPTIONS, GET (the open GET route, else the page files), and POST under "/v1/" (signed).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "access/config.hpp"
#include "access/routes.hpp"
#include "service/owner_api/http_message.hpp"
#include "service/web_assets.hpp"

namespace vemo {

namespace msg {
inline constexpr std::string_view request_refused = "Request refused.";
// A poisoned store lock in the router's own sections ("/v1/status", the public route, the
// address limit and the signature's replay record).
inline constexpr std::string_view unavailable_short = "Unavailable.";
}  // namespace msg

enum class HttpRoute : std::uint8_t {
    not_found,
    preflight,    // OPTIONS of any path but the open POST route
    page,         // GET of any path but the open GET route: the owner page's files
    open_get,     // its row's operation answers
    open_post,    // no signature, no origin check; answers only while public relaying is on
    signed_post,  // every other POST under "/v1/"
};

// What the head alone says. The views point into the head, which outlives the request.
struct RequestPlan {
    HttpRoute route = HttpRoute::not_found;
    // Open routes: their row. Signed: the row, or nullptr for a path outside the table.
    const OwnerRoute* owner_route = nullptr;
    std::string_view path;
    std::optional<std::string_view> origin;  // the first "origin" value
    bool origin_checked = false;             // the origin must be allowed before anything is answered

    // Whether anything must be read from the store (or done under its lock) before the body.
    bool needs_store() const;
};

RequestPlan plan_request(const HttpRequestHead& head);

// What the store says about a request before its body.
struct HeadFacts {
    bool poisoned = false;
    bool public_relaying = false;
    bool origin_allowed = false;
};

// Read from a locked store's head; nullptr stands for a poisoned lock.
HeadFacts read_head_facts(const AccessConfig* config, const RequestPlan& plan);

// What is left for the store to do under the same lock, once the checks let a request that far.
enum class HeadStep : std::uint8_t {
    none,
    answer_open_get,  // the open GET route's operation answers
    public_limit,     // the public route's rate limit, before its body
    client_limit,     // the per-address limit of the signed routes, before their body
};

// A body to read, at most `limit` bytes; for a signed route also the "authorization" text.
struct BodyToRead {
    std::size_t limit = 0;
    std::string authorization;
};

struct HeadDecision {
    HeadStep step = HeadStep::none;
    // When the step lets the request through: the answer (errors as their replies), or the body.
    // The open GET route's step writes its answer here.
    std::variant<HttpReply, BodyToRead> then;
};

// The router's checks on the head and the facts, in their order; a poisoned store answers 503
// with the sentence of the check that met it.
HeadDecision decide_head(const RequestPlan& plan, const HttpRequestHead& head, const HeadFacts& facts,
                         const WebAssets& assets);

// Every reply, errors included: "*" on the open POST route while it is on; otherwise an allowed
// origin is echoed, with "vary".
void add_cross_origin_headers(HttpReply& reply, const RequestPlan& plan, const HeadFacts& facts);

}  // namespace vemo
