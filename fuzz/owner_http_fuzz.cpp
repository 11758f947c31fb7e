// libFuzzer target over what the owner API reads from a client before any route runs: the
// request head (read by the same parser and limits as the server), the body fed to the parser
// as the server feeds it, cut into reads in several ways that must all come to the same body,
// the router's decision on the head for every answer the store could give, the client address
// taken from it, the JSON-request checks, and the signed "authorization" header with its event.
// The clock is set to the event's own time, so the fuzzer reaches the checks past the time
// window; the endpoint is fixed, so seeds can carry matching "u" tags. Built by scripts/fuzz.
#include <boost/asio/ip/address.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "access/routes.hpp"
#include "check.hpp"
#include "common/base64.hpp"
#include "service/owner_api/http_message.hpp"
#include "service/owner_api/request_auth.hpp"
#include "service/owner_api/request_body.hpp"
#include "service/owner_api/request_check.hpp"

using namespace vemo;
namespace http = boost::beast::http;
namespace ip = boost::asio::ip;

using vemo::fuzz::check;

namespace {

// The head as the server hands it on: method, target, headers in order with lower-case names.
HttpRequestHead head_of(const http::request<http::string_body>& req) {
    HttpRequestHead head;
    head.method = std::string(req.method_string());
    head.target = std::string(req.target());
    for (const auto& field : req) {
        std::string name(field.name_string());
        for (char& c : name)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        head.headers.push_back({std::move(name), std::string(field.value())});
    }
    return head;
}

bool path_limit_kept(std::string_view path) { return path.size() <= max_path_bytes; }

void check_client(const HttpRequestHead& head, const ip::address& peer) {
    ip::address client = client_address(head, peer);
    check(!(client.is_v6() && client.to_v6().is_v4_mapped()));
    ip::address unmapped = peer;
    if (peer.is_v6() && peer.to_v6().is_v4_mapped()) unmapped = ip::make_address_v4(ip::v4_mapped, peer.to_v6());
    if (!peer.is_loopback()) check(client == unmapped);
    check(!address_text(client).empty());
}

// Whatever the store says, the head gets one answer or one body to read, and a store step only
// where the route needs the store; a body is read only for the open POST route (its own limit,
// no signature) or a POST under "/v1/" (the signed limit and the header kept).
void fuzz_decision(const HttpRequestHead& head) {
    static const WebAssets assets{"<index>", "export {};", "body{}", {}};
    RequestPlan plan = plan_request(head);
    check(plan.path == head.path());
    for (HeadFacts facts : {HeadFacts{}, HeadFacts{.poisoned = true}, HeadFacts{.public_relaying = true},
                            HeadFacts{.public_relaying = true, .origin_allowed = true}}) {
        if (!plan.origin) facts.origin_allowed = false;
        HeadDecision decision = decide_head(plan, head, facts, assets);
        if (!plan.needs_store() || facts.poisoned) check(decision.step == HeadStep::none);
        if (decision.step == HeadStep::answer_open_get) check(plan.route == HttpRoute::open_get && plan.owner_route);
        if (const auto* body = std::get_if<BodyToRead>(&decision.then)) {
            check(head.method == "POST" && !head.has_query() && path_limit_kept(plan.path));
            if (plan.route == HttpRoute::open_post) {
                check(decision.step == HeadStep::public_limit && body->limit == max_public_body);
                check(body->authorization.empty());
            } else {
                check(plan.route == HttpRoute::signed_post && decision.step == HeadStep::client_limit);
                check(body->limit == max_signed_body && plan.path.starts_with("/v1/"));
                check(body->authorization.size() <= max_authorization_bytes);
            }
        } else {
            const auto& reply = std::get<HttpReply>(decision.then);
            check(reply.status >= 200 && reply.status < 600 && !reply.headers.empty());
        }
        HttpReply reply = error_reply(api_error(404, "Not found."));
        add_cross_origin_headers(reply, plan, facts);
        check(reply.headers.size() <= 7);
    }
}

void fuzz_auth(const HttpRequestHead& head, std::string_view body) {
    auto header = authorization_header(head);
    if (!header) {
        check(header.error().status == 401);
        return;
    }
    check(header->size() <= max_authorization_bytes && is_visible_ascii(*header));
    std::uint64_t now = 1'700'000'000;
    std::optional<AuthEvent> event;
    if (header->starts_with("Nostr ")) {
        if (auto decoded = base64_decode(std::string_view(*header).substr(6), Base64::Standard)) {
            event = parse_auth_event(as_text(*decoded));
            if (event) now = event->created_at;
        }
    }
    for (std::optional<std::string_view> audience : {std::optional<std::string_view>{}, {"node-audience"}}) {
        AuthTarget target{"https://node.example", audience};
        auto checked = check_auth_event(target, head.path(), body, *header, now);
        if (!checked) {
            check(checked.error().status == 401 && !checked.error().message.empty());
            continue;
        }
        check(event && event->kind == http_auth_kind && event->content.empty());
        check(checked->id == event->id && checked->pubkey == event->pubkey && checked->created_at == now);
        check(event->tags.size() <= max_auth_tags);
    }
}

// Reads the head alone, as the server does; the bytes it took, or nullopt without a whole head.
std::optional<std::size_t> read_head(RequestParser& parser, std::string_view input) {
    parser.header_limit(16384);
    parser.body_limit(boost::none);
    parser.eager(false);
    boost::beast::error_code ec;
    std::size_t at = 0;
    while (!parser.is_header_done()) {
        std::size_t used = parser.put(boost::asio::buffer(input.data() + at, input.size() - at), ec);
        at += used;
        if (ec && ec != http::error::need_more) return std::nullopt;
        if (used == 0 && !parser.is_header_done()) return std::nullopt;
    }
    return at;
}

struct BodyOutcome {
    BodyFeed::Kind kind = BodyFeed::Kind::NeedMore;
    std::string body;        // when Complete
    std::size_t unread = 0;  // bytes after the body, when Complete

    bool operator==(const BodyOutcome&) const = default;
};

// The bytes after the head arriving in pieces of `piece(bytes at the piece's start)` bytes, fed
// after each arrival and kept buffered while the parser needs more.
template <class Piece>
BodyOutcome feed_in_pieces(std::string_view input, std::size_t head_size, Piece piece) {
    RequestParser parser;
    check(read_head(parser, input) == head_size);
    parser.body_limit(max_signed_body);
    std::string_view rest = input.substr(head_size);
    std::string buffered;
    std::size_t from = 0;
    while (from < rest.size()) {
        std::size_t n = std::min(rest.size() - from, piece(rest.substr(from)));
        buffered.append(rest.substr(from, n));
        from += n;
        BodyFeed fed = feed_body(parser, buffered);
        check(fed.used <= buffered.size());
        buffered.erase(0, fed.used);
        if (fed.kind == BodyFeed::Kind::Refused) return {BodyFeed::Kind::Refused, {}, 0};
        if (fed.kind == BodyFeed::Kind::Complete) {
            check(parser.get().body().size() <= max_signed_body);
            return {BodyFeed::Kind::Complete, parser.get().body(), buffered.size() + rest.size() - from};
        }
    }
    // A body with no bytes at all, or one read in full with the head.
    if (parser.is_done()) return {BodyFeed::Kind::Complete, parser.get().body(), buffered.size()};
    return {};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    RequestParser parser;
    auto head_size = read_head(parser, input);
    if (!head_size) return 0;

    // The body in one piece, a byte at a time, and in pieces whose sizes the bytes choose.
    BodyOutcome body = feed_in_pieces(input, *head_size, [size](std::string_view) { return size; });
    if (size - *head_size <= 4096)
        check(feed_in_pieces(input, *head_size, [](std::string_view) { return std::size_t{1}; }) == body);
    check(feed_in_pieces(input, *head_size, [](std::string_view at) {
              return std::size_t{1} + static_cast<unsigned char>(at.front()) % 8;
          }) == body);

    HttpRequestHead head = head_of(parser.get());
    std::string_view path = head.path();
    check(!path.empty() && path.find('?') == std::string_view::npos);
    check(head.has_query() == (head.target.find('?') != std::string::npos));
    for (const auto& h : head.headers) {
        const std::string* first = head.first(h.name);
        const std::string* last = head.last(h.name);
        check(first && last && first <= &h.value && &h.value <= last);
    }

    fuzz_decision(head);
    check_client(head, ip::make_address("127.0.0.1"));
    check_client(head, ip::make_address("::1"));
    check_client(head, ip::make_address("::ffff:127.0.0.1"));
    check_client(head, ip::make_address("203.0.113.9"));

    for (std::size_t limit : {max_public_body, max_signed_body}) {
        auto status = check_json_request(head, limit);
        if (!status) check(status.error().status == 415 || status.error().status == 413);
    }
    fuzz_auth(head, body.kind == BodyFeed::Kind::Complete ? std::string_view(body.body) : std::string_view());
    return 0;
}
