#pragma once
// Hands a request body to the HTTP parser as its bytes arrive. Pure: it is given the bytes
// buffered so far (the head already read) and says how many the parser took and whether the
// body is complete, needs more bytes, or is refused. The connection reads, times and drops.
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstddef>
#include <string_view>

namespace vemo {

using RequestParser = boost::beast::http::request_parser<boost::beast::http::string_body>;

struct BodyFeed {
    enum class Kind { NeedMore, Complete, Refused };
    Kind kind = Kind::NeedMore;
    std::size_t used = 0;  // buffered bytes the parser took: drop them from the buffer
};

// `parser` has read the head (and nothing after it) and carries the body limit. Call again with
// what is still buffered, plus what arrived, after every NeedMore.
BodyFeed feed_body(RequestParser& parser, std::string_view buffered);

}  // namespace vemo
