#pragma once
// The pure side of the gateway HTTP/1.1 client: the URL rules, the request text and the
// response reader. No sockets and no clocks; the reader looks at everything received so far
// and says that the response is complete, that it needs more bytes, or why it is refused.
// Refusals are fixed lower-case detail texts that the callers wrap as invalid replies.
//
//   limit                                   value
//   URL                                     512 bytes
//   response head (before the blank line)   8192 bytes
//   header lines                            64
//   bytes received in all                   max_body + max_body / 4 + 9216
//   chunk-size line                         64 bytes, 1 to 8 hex digits
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/address.hpp"
#include "common/bytes.hpp"
#include "common/result.hpp"

namespace vemo::portmap {

inline constexpr std::size_t max_url_length = 512;
inline constexpr std::size_t max_response_head = 8192;
inline constexpr std::size_t max_header_lines = 64;
inline constexpr std::size_t max_chunk_size_line = 64;

// A plain http URL on an IPv4 literal, as the gateway hands them out.
struct HttpUrl {
    std::string path;  // begins with "/", visible ASCII only, no "#"
    Ipv4Octets host{};
    std::uint16_t port = 80;

    bool operator==(const HttpUrl&) const = default;
};

// "http://host:port/path", the port always written.
std::string format_http_url(const HttpUrl& url);

// A fixed detail text of a refusal; it always points at a string literal.
using HttpDetail = std::string_view;

Result<HttpUrl, HttpDetail> parse_http_url(std::string_view text);

// Every byte a visible ASCII character from "!" to "~" other than "#".
bool is_url_path_text(std::string_view path);

struct HttpHeader {
    std::string name;   // lower case
    std::string value;  // trimmed of white space
};

struct ResponseHead {
    std::uint16_t status = 0;
    std::vector<HttpHeader> headers;
};

// The head without its blank line, lines split at CR LF.
Result<ResponseHead, HttpDetail> parse_response_head(std::string_view head);

struct HttpResponse {
    std::uint16_t status = 0;
    Bytes body;  // de-chunked
};

// What the reader makes of the bytes received so far.
struct ResponseRead {
    enum class Kind { NeedMore, Complete, Refused };
    Kind kind = Kind::NeedMore;
    HttpResponse response;  // when Complete
    HttpDetail detail;      // when Refused
};

// `ended`: the peer has closed its side, so nothing more will come.
ResponseRead read_response(ByteView received, std::size_t max_body, bool ended);

// The most bytes an exchange with that body limit may receive.
std::size_t max_received(std::size_t max_body);

// The whole request: request line, Host (port always written), Connection, User-Agent, the
// extra headers, Content-Length when there is a body or the method is POST, the body.
Bytes build_http_request(const HttpUrl& url, std::string_view method,
                         const std::vector<std::pair<std::string, std::string>>& headers, ByteView body);

// White space as Unicode defines it, removed at both ends of UTF-8 text.
std::string_view trim_white_space(std::string_view text);

}  // namespace vemo::portmap
