#include "service/owner_api/request_body.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>

namespace vemo {

namespace http = boost::beast::http;

namespace {

// Beast 1.81 asserts (n >= 5 in parse_chunk_header) when a body begins with its last chunk and
// the parser was given that size line, "0\r\n", on its own and then one byte more: it expects a
// last chunk to follow a chunk's CR LF. The parser can neither finish nor refuse a body on these
// three bytes alone, in any state, so holding them back until more arrive changes no outcome.
bool held_back(const RequestParser& parser, std::string_view buffered) {
    return parser.chunked() && buffered == "0\r\n";
}

}  // namespace

BodyFeed feed_body(RequestParser& parser, std::string_view buffered) {
    if (parser.is_done()) return {BodyFeed::Kind::Complete, 0};
    if (buffered.empty() || held_back(parser, buffered)) return {};
    parser.eager(true);
    boost::system::error_code ec;
    std::size_t used = parser.put(boost::asio::buffer(buffered.data(), buffered.size()), ec);
    if (ec == http::error::need_more) return {BodyFeed::Kind::NeedMore, used};
    if (ec) return {BodyFeed::Kind::Refused, used};
    // Without an error the parser took everything it was given or finished the body.
    return {parser.is_done() ? BodyFeed::Kind::Complete : BodyFeed::Kind::NeedMore, used};
}

}  // namespace vemo
