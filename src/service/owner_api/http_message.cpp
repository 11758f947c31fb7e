/*
 * Builds every reply through one helper that adds the fixed security headers, finds request
 * headers by position, and works out the client address. For a loopback peer, the last
 * X-Forwarded-For entry, if it parses as an address, replaces the peer; IPv4-mapped addresses then
 * fold to IPv4. check_json_request refuses a JSON POST on its head alone, before any body is read.
 */
#include "service/owner_api/http_message.hpp"

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>

#include "common/address.hpp"
#include "common/text.hpp"

namespace vemo {

namespace ip = boost::asio::ip;

// Scans in received order, so a repeated header yields its first copy. The pointer refers into
// headers and stays valid only while those are unchanged.
const std::string* HttpRequestHead::first(std::string_view name) const {
    for (const auto& h : headers)
        if (h.name == name) return &h.value;
    return nullptr;
}

const std::string* HttpRequestHead::last(std::string_view name) const {
    for (auto it = headers.rbegin(); it != headers.rend(); ++it)
        if (it->name == name) return &it->value;
    return nullptr;
}

std::string_view HttpRequestHead::path() const {
    std::string_view t = target;
    // With no '?', find gives npos and substr keeps the whole target: "/v1/x?a=1" gives "/v1/x",
    // and "?a" gives "", which becomes "/".
    t = t.substr(0, t.find('?'));
    return t.empty() ? std::string_view("/") : t;
}

bool HttpRequestHead::has_query() const { return target.find('?') != std::string::npos; }

namespace {

HttpReply with_fixed_headers(std::uint16_t status, std::string_view content_type, std::string body) {
    HttpReply reply;
    reply.status = status;
    // Content type comes first, then the fixed headers in this order, as HttpReply's header order
    // requires.
    reply.headers = {
        {"content-type", std::string(content_type)},
        {"cache-control", "no-store"},
        {"referrer-policy", "no-referrer"},
        {"x-content-type-options", "nosniff"},
        {"content-security-policy", std::string(content_security_policy)},
    };
    reply.body = std::move(body);
    return reply;
}

std::string_view trim(std::string_view s) {
    auto space = [](char c) { return c == ' ' || c == '\t'; };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return s;
}

std::optional<ip::address> parse_ip(std::string_view text) {
    // Text that is not IPv4 is tried as IPv6 only if it has a colon and no scope or bracket, so a
    // bare name never reaches make_address_v6.
    if (auto v4 = parse_ipv4(text)) return ip::address(ip::address_v4(*v4));
    // Scope ids and brackets are not part of an address text here.
    if (text.find_first_of("%[]") != std::string_view::npos || text.find(':') == std::string_view::npos)
        return std::nullopt;
    boost::system::error_code ec;
    auto v6 = ip::make_address_v6(std::string(text), ec);
    if (ec) return std::nullopt;
    return ip::address(v6);
}

bool is_loopback_peer(const ip::address& a) {
    if (a.is_v4()) return a.to_v4().to_bytes()[0] == 127;
    return a.to_v6() == ip::address_v6::loopback();
}

}  // namespace

HttpReply json_reply(std::uint16_t status, const json& value) {
    return with_fixed_headers(status, "application/json", write_json(value));
}

HttpReply plain_reply(std::uint16_t status, std::string_view content_type, std::string_view body) {
    return with_fixed_headers(status, content_type, std::string(body));
}

HttpReply error_reply(const ApiError& error) {
    json body = json::object();
    body["error"] = error.message;
    return json_reply(error.status, body);
}

bool is_visible_ascii(std::string_view text) {
    for (unsigned char c : text)
        if (!(c == '\t' || (c >= 32 && c <= 126))) return false;
    return true;
}

ip::address client_address(const HttpRequestHead& head, const ip::address& peer) {
    ip::address client = peer;
    if (is_loopback_peer(peer)) {
        if (const std::string* forwarded = head.last("x-forwarded-for"); forwarded && is_visible_ascii(*forwarded)) {
            std::string_view value = *forwarded;
            if (auto comma = value.rfind(','); comma != std::string_view::npos) value = value.substr(comma + 1);
            if (auto parsed = parse_ip(trim(value))) client = *parsed;
        }
    }
    if (client.is_v6() && client.to_v6().is_v4_mapped()) client = ip::make_address_v4(ip::v4_mapped, client.to_v6());
    return client;
}

std::string address_text(const ip::address& address) {
    if (address.is_v4()) return format_ipv4(address.to_v4().to_bytes());
    return address.to_v6().to_string();
}

ApiStatus check_json_request(const HttpRequestHead& head, std::size_t limit) {
    const std::string* type = head.first("content-type");
    // The match is exact, so "application/json; charset=utf-8" or any upper-case letter gets 415.
    if (!type || !is_visible_ascii(*type) || *type != "application/json") return api_error(415, msg::invalid_request);
    if (head.has("content-encoding")) return api_error(415, msg::invalid_request);
    if (const std::string* length = head.first("content-length")) {
        // A length that does not parse is not refused here; only a parsed value above the limit
        // gives 413.
        if (auto n = parse_plus_decimal(*length); n && *n > limit) return api_error(413, "Request too large.");
    }
    return {};
}

}  // namespace vemo
