// A request body fed to the parser as its bytes arrive: however the bytes are cut into reads,
// the outcome is the one of the body read in one piece, and the parser never meets a piece it
// asserts on (this program is built with assertions on).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service/owner_api/request_body.hpp"

namespace vemo {
namespace {

using Kind = BodyFeed::Kind;

const std::string chunked_head =
    "POST /v1/public/credentials HTTP/1.1\r\nhost: x\r\ntransfer-encoding: chunked\r\n\r\n";

std::string length_head(std::size_t length) {
    return "POST /v1/pairings HTTP/1.1\r\nhost: x\r\ncontent-length: " + std::to_string(length) + "\r\n\r\n";
}

struct Outcome {
    Kind kind = Kind::NeedMore;
    std::string body;   // when Complete
    std::string after;  // what the body left unread, when Complete

    bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Outcome& o) {
    return out << "{kind " << static_cast<int>(o.kind) << ", body \"" << o.body << "\", after \"" << o.after << "\"}";
}

// The head read as the connection reads it (nothing past it), then `bytes` arriving in pieces
// cut at `cuts`, fed after each arrival and kept buffered while the parser needs more.
Outcome feed_in_pieces(const std::string& head, const std::string& bytes, const std::vector<std::size_t>& cuts,
                       std::size_t limit) {
    RequestParser parser;
    parser.eager(false);
    boost::system::error_code ec;
    std::size_t used = parser.put(boost::asio::buffer(head), ec);
    if (ec || used != head.size() || !parser.is_header_done()) throw std::logic_error("test head not read");
    parser.body_limit(limit);

    std::string buffered;
    std::size_t from = 0;
    for (std::size_t i = 0; i <= cuts.size(); ++i) {
        std::size_t to = i < cuts.size() ? cuts[i] : bytes.size();
        buffered += bytes.substr(from, to - from);
        from = to;
        BodyFeed fed = feed_body(parser, buffered);
        EXPECT_LE(fed.used, buffered.size());
        buffered.erase(0, fed.used);
        if (fed.kind == Kind::Complete) return {Kind::Complete, parser.get().body(), buffered + bytes.substr(from)};
        if (fed.kind == Kind::Refused) return {Kind::Refused, {}, {}};
    }
    return {};
}

// Every cut into two and into three pieces, and every byte alone.
std::vector<std::vector<std::size_t>> all_cuts(std::size_t size) {
    std::vector<std::vector<std::size_t>> cuts = {{}};
    std::vector<std::size_t> every;
    for (std::size_t i = 1; i < size; ++i) {
        cuts.push_back({i});
        for (std::size_t j = i + 1; j < size; ++j) cuts.push_back({i, j});
        every.push_back(i);
    }
    cuts.push_back(every);
    return cuts;
}

TEST(FeedBody, EveryCutGivesTheOutcomeOfTheWholeBody) {
    struct Case {
        const char* name;
        std::string head;
        std::string bytes;  // the body and whatever follows it
        Outcome whole;
    };
    const Outcome need_more{};
    const Outcome refused{Kind::Refused, {}, {}};
    const std::vector<Case> cases = {
        {"last chunk alone", chunked_head, "0\r\n\r\n", {Kind::Complete, "", ""}},
        {"last chunk alone, then the next request",
         chunked_head,
         "0\r\n\r\nGET / HTTP/1.1\r\n\r\n",
         {Kind::Complete, "", "GET / HTTP/1.1\r\n\r\n"}},
        {"zeros and an extension", chunked_head, "000;a=\"b\"\r\n\r\n", {Kind::Complete, "", ""}},
        {"last chunk with a trailer", chunked_head, "0\r\nx-t: 1\r\ny: 2\r\n\r\nnext", {Kind::Complete, "", "next"}},
        {"two chunks", chunked_head, "3;x=y\r\n{\"v\r\n4\r\n\":1}\r\n0\r\n\r\n", {Kind::Complete, "{\"v\":1}", ""}},
        {"chunk data that looks like a last chunk",
         chunked_head,
         "3\r\n0\r\n\r\n0\r\n\r\n",
         {Kind::Complete, "0\r\n", ""}},
        {"hex sizes",
         chunked_head,
         "a\r\n0123456789\r\nE\r\nabcdefghijklmn\r\n0\r\n\r\n",
         {Kind::Complete, "0123456789abcdefghijklmn", ""}},
        {"a chunk up to the limit",
         chunked_head,
         "20\r\n" + std::string(32, 'x') + "\r\n0\r\n\r\n",
         {Kind::Complete, std::string(32, 'x'), ""}},
        {"a chunk over the limit", chunked_head, "21\r\n" + std::string(33, 'x') + "\r\n0\r\n\r\n", refused},
        {"chunks over the limit together", chunked_head, "10\r\n" + std::string(16, 'x') + "\r\n11\r\n", refused},
        {"not a size", chunked_head, "g\r\n\r\n", refused},
        {"no CR LF after the data", chunked_head, "1\r\nab\r\n0\r\n\r\n", refused},
        {"bare line feed", chunked_head, "0\r\n\r\r\n\r\n", refused},
        {"last chunk without its blank line", chunked_head, "0\r\n", need_more},
        {"last chunk and a CR", chunked_head, "0\r\n\r", need_more},
        {"a chunk cut short", chunked_head, "5\r\nab", need_more},
        {"declared length", length_head(7), "{\"v\":1}GET", {Kind::Complete, "{\"v\":1}", "GET"}},
        {"declared length, bytes like a last chunk", length_head(3), "0\r\n", {Kind::Complete, "0\r\n", ""}},
        {"declared length short", length_head(7), "{\"v\"", need_more},
    };
    for (const Case& c : cases) {
        for (const auto& cuts : all_cuts(c.bytes.size())) {
            SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(cuts.size() + 1) + " pieces, first cut " +
                         (cuts.empty() ? "none" : std::to_string(cuts.front())));
            EXPECT_EQ(feed_in_pieces(c.head, c.bytes, cuts, 32), c.whole);
        }
    }
}

// The three bytes of a body's last chunk alone are kept back, and taken once one more arrives.
TEST(FeedBody, LastChunkSizeLineAloneWaitsForOneMoreByte) {
    RequestParser parser;
    parser.eager(false);
    boost::system::error_code ec;
    parser.put(boost::asio::buffer(chunked_head), ec);
    ASSERT_FALSE(ec);
    BodyFeed fed = feed_body(parser, "0\r\n");
    EXPECT_EQ(fed.kind, Kind::NeedMore);
    EXPECT_EQ(fed.used, 0u);
    fed = feed_body(parser, "0\r\n\r");
    EXPECT_EQ(fed.kind, Kind::NeedMore);
    fed = feed_body(parser, "0\r\n\r\n");
    EXPECT_EQ(fed.kind, Kind::Complete);
    EXPECT_EQ(fed.used, 5u);
    // A body read in full takes nothing more.
    EXPECT_EQ(feed_body(parser, "GET").used, 0u);
}

}  // namespace
}  // namespace vemo
