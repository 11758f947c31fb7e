#pragma once
// The owner API's view of one HTTP request head and of one reply, independent of the server
// library, so that routing, checks and replies can be tested without a socket. The reply
// builders put the fixed security headers on every reply in one order.
#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "access/api_error.hpp"
#include "common/json.hpp"

namespace vemo {

struct HttpHeader {
    std::string name;  // lower case
    std::string value;
};

struct HttpRequestHead {
    std::string method;
    std::string target;
    std::vector<HttpHeader> headers;  // in the order received

    // The first or last value of a header, nullptr when absent. Names are lower case.
    const std::string* first(std::string_view name) const;
    const std::string* last(std::string_view name) const;
    bool has(std::string_view name) const { return first(name) != nullptr; }

    // The target without its query; an empty path counts as "/".
    std::string_view path() const;
    // Any "?" in the target, even with an empty query.
    bool has_query() const;
};

struct HttpReply {
    std::uint16_t status = 200;
    std::vector<HttpHeader> headers;  // content type first, then the fixed headers, then the rest
    std::string body;
};

inline constexpr std::string_view content_security_policy =
    "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; frame-src https:; "
    "frame-ancestors https:; base-uri 'none'; form-action 'none'";

inline constexpr std::size_t max_path_bytes = 128;

// The value written as compact JSON (object keys in byte order), "application/json".
HttpReply json_reply(std::uint16_t status, const json& value);
// Static bytes with the given content type.
HttpReply plain_reply(std::uint16_t status, std::string_view content_type, std::string_view body);
// {"error": sentence} with the error's status.
HttpReply error_reply(const ApiError& error);

// Bytes 32 to 126 and tab: what a header value must be for the node to read it as text.
bool is_visible_ascii(std::string_view text);

// The client of a request: the last "x-forwarded-for" entry when the peer is the local proxy on
// loopback, else the peer; an IPv4-mapped IPv6 address counts as the IPv4 address.
boost::asio::ip::address client_address(const HttpRequestHead& head, const boost::asio::ip::address& peer);
// Dotted IPv4 or the compressed IPv6 text.
std::string address_text(const boost::asio::ip::address& address);

// The checks of a JSON POST before its body is read: content type exactly "application/json"
// and no content encoding (else 415), and a declared length not above the limit (else 413).
ApiStatus check_json_request(const HttpRequestHead& head, std::size_t limit);

}  // namespace vemo
