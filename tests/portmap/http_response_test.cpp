// The gateway HTTP client's pure side: URL rules, request text, response heads, sized, chunked
// and unsized bodies, and every limit at its edge.
#include <gtest/gtest.h>

#include <string>

#include "portmap/http_response.hpp"

namespace vemo::portmap {
namespace {

using Kind = ResponseRead::Kind;

// Each case expects the formatted URL on success or the refusal text, so one string covers both
// outcomes. The scheme matches in any case. The port defaults to 80 and the path to "/", and a
// leading plus on the port is accepted. Port 0, ports above 65535 and empty ports are refused.
// Only dotted IPv4 literals without leading zeros are accepted as hosts. Spaces, fragments and
// non-ASCII bytes in the path are refused.
TEST(HttpUrlTest, Table) {
    struct Case {
        std::string text;
        std::string want;  // formatted URL, or the refusal
    };
    const Case cases[] = {
        {"http://192.168.1.1:5000/rootDesc.xml", "http://192.168.1.1:5000/rootDesc.xml"},
        {"HTTP://10.0.0.1:80/a?b=c", "http://10.0.0.1:80/a?b=c"},
        {"HtTp://10.0.0.1", "http://10.0.0.1:80/"},
        {"http://10.0.0.1:+8080/x", "http://10.0.0.1:8080/x"},
        {"http://10.0.0.1:65535/", "http://10.0.0.1:65535/"},
        {"http://user@10.0.0.1/", "URL carries credentials"},
        {"http://a:b@10.0.0.1:80/", "URL carries credentials"},
        {"http://10.0.0.1:0/", "bad port"},
        {"http://10.0.0.1:65536/", "bad port"},
        {"http://10.0.0.1:/", "bad port"},
        {"http://10.0.0.1:-1/", "bad port"},
        {"http://router.lan/", "host is not an IPv4 literal"},
        {"http://010.0.0.1/", "host is not an IPv4 literal"},
        {"http://[::1]:80/", "host is not an IPv4 literal"},
        {"http://10.0.0.1/a b", "bad path"},
        {"http://10.0.0.1/a#b", "bad path"},
        {"http://10.0.0.1/\xC3\xA9", "bad path"},
        {"https://10.0.0.1/", "not an http URL"},
        {"http:/10.0.0.1/", "not an http URL"},
        {"", "not an http URL"},
        {"http://10.0.0.1/" + std::string(496, 'a'), "http://10.0.0.1:80/" + std::string(496, 'a')},
        {"http://10.0.0.1/" + std::string(497, 'a'), "URL too long"},
    };
    for (const auto& c : cases) {
        auto url = parse_http_url(c.text);
        std::string got = url ? format_http_url(*url) : std::string(url.error());
        EXPECT_EQ(got, c.want) << c.text;
    }
}

// Builds a request with one fixed SOAPAction header and returns it as text, so whole requests can
// be compared as strings.
std::string request_text(const HttpUrl& url, std::string_view method, std::string_view body) {
    Bytes b = build_http_request(url, method, {{"SOAPAction", "\"x#y\""}}, as_bytes(body));
    return std::string(as_text(b));
}

// Host, Connection and User-Agent come first, then the caller's headers. Content-Length is written
// for POST even when the body is empty, while a GET with an empty body gets none.
TEST(HttpRequestTest, HostPortAndContentLength) {
    HttpUrl url{"/ctl", {10, 0, 0, 1}, 80};
    EXPECT_EQ(request_text(url, "GET", ""),
              "GET /ctl HTTP/1.1\r\nHost: 10.0.0.1:80\r\nConnection: close\r\nUser-Agent: vemo-portmap UPnP/1.1\r\n"
              "SOAPAction: \"x#y\"\r\n\r\n");
    EXPECT_EQ(request_text(url, "POST", ""),
              "POST /ctl HTTP/1.1\r\nHost: 10.0.0.1:80\r\nConnection: close\r\nUser-Agent: vemo-portmap UPnP/1.1\r\n"
              "SOAPAction: \"x#y\"\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(request_text(url, "POST", "abc"),
              "POST /ctl HTTP/1.1\r\nHost: 10.0.0.1:80\r\nConnection: close\r\nUser-Agent: vemo-portmap UPnP/1.1\r\n"
              "SOAPAction: \"x#y\"\r\nContent-Length: 3\r\n\r\nabc");
}

// Headers come back in order, with lower-cased names and trimmed values; the trimming includes
// multi-byte white space. The reason phrase is optional. Only HTTP/1.0 and HTTP/1.1 are accepted.
// The status must be exactly three digits after one space. Folded lines, missing colons, empty
// names, control bytes and anything after a blank line are refused.
TEST(ResponseHeadTest, Table) {
    struct Case {
        std::string head;
        std::string want;  // "status name=value;..." or the refusal
    };
    const Case cases[] = {
        {"HTTP/1.1 200 OK", "200 "},
        {"HTTP/1.1 200", "200 "},
        {"HTTP/1.0 500 Internal Server Error\r\nContent-Type: text/xml", "500 content-type=text/xml;"},
        {"HTTP/1.1 200 OK\r\nLOCATION:   http://x/  \r\nX-A:", "200 location=http://x/;x-a=;"},
        {"HTTP/1.1 200 OK\r\nA: \xC2\xA0v\xC2\xA0", "200 a=v;"},
        {"HTTP/2 200 OK", "not an HTTP response"},
        {"HTTP/1.1  200 OK", "bad status"},
        {"HTTP/1.2 200 OK", "not an HTTP response"},
        {"http/1.1 200 OK", "not an HTTP response"},
        {"HTTP/1.1", "bad status"},
        {"HTTP/1.1x", "not an HTTP response"},
        {"", "not an HTTP response"},
        {"HTTP/1.1 2000 OK", "bad status"},
        {"HTTP/1.1 20 OK", "bad status"},
        {"HTTP/1.1 2x0 OK", "bad status"},
        {"HTTP/1.1 200 OK\r\n Host: x", "bad header"},
        {"HTTP/1.1 200 OK\r\nno colon", "bad header"},
        {"HTTP/1.1 200 OK\r\n: empty name", "bad header"},
        {"HTTP/1.1 200 OK\r\nA\x01: x", "bad header"},
        {"HTTP/1.1 200 OK\r\n\r\nA: x", "bad header"},
    };
    for (const auto& c : cases) {
        auto head = parse_response_head(c.head);
        std::string got;
        if (head) {
            got = std::to_string(head->status) + " ";
            for (const auto& h : head->headers) got += h.name + "=" + h.value + ";";
        } else {
            got = std::string(head.error());
        }
        EXPECT_EQ(got, c.want) << c.head;
    }
}

// 64 headers are accepted and a 65th is refused.
TEST(ResponseHeadTest, HeaderCountLimit) {
    std::string head = "HTTP/1.1 200 OK";
    for (int i = 0; i < 64; ++i) head += "\r\nX-" + std::to_string(i) + ": v";
    auto ok = parse_response_head(head);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->headers.size(), 64u);
    EXPECT_EQ(parse_response_head(head + "\r\nX-64: v").error(), "too many headers");
}

// ended means the peer has closed. It turns a short read into truncated, or ends an unsized body.
struct ReadCase {
    std::string name;
    std::string received;
    bool ended;
    std::string want;  // "need more", "200:<body>" or the refusal
};

// Turns a ResponseRead into one string: need more, the status and body when complete, or the
// refusal detail.
std::string describe(const ResponseRead& r) {
    switch (r.kind) {
        case Kind::NeedMore: return "need more";
        case Kind::Complete: return std::to_string(r.response.status) + ":" + std::string(as_text(r.response.body));
        case Kind::Refused: return std::string(r.detail);
    }
    // Reached only when kind holds a value outside the three listed.
    return "?";
}

// Every case uses a body limit of 100 bytes. A Content-Length body is taken at exactly that
// length, and extra bytes are ignored. An unsized body runs until the peer closes. A chunked body
// is read up to its zero-size chunk. Transfer-Encoding chunked wins over Content-Length, but the
// length must still be valid.
TEST(ReadResponseTest, Table) {
    const std::string ok = "HTTP/1.1 200 OK\r\n";
    // In the sum case the chunk sizes are 0x32 = 50 and 0x33 = 51, which makes 101 bytes, one past
    // the limit. 0x65 = 101 alone fails the same way. A chunk size may have up to eight hex
    // digits. A size line may be up to 64 bytes before its CR LF; 64 bytes with no CR LF yet still
    // waits, but 65 bytes are refused.
    const ReadCase cases[] = {
        {"nothing yet", "", false, "need more"},
        {"three bytes", "HTT", false, "need more"},
        {"three bytes then end", "HTT", true, "truncated"},
        {"head not complete", ok + "Content-Length: 3\r\n", false, "need more"},
        {"sized", ok + "Content-Length: 3\r\n\r\nabc", false, "200:abc"},
        {"sized with a plus", ok + "Content-Length: +3\r\n\r\nabc", false, "200:abc"},
        {"sized, extra ignored", ok + "Content-Length: 10\r\n\r\n0123456789abcdefghij", false, "200:0123456789"},
        {"sized, short then end", ok + "Content-Length: 10\r\n\r\n01234", true, "truncated"},
        {"sized, short", ok + "Content-Length: 10\r\n\r\n01234", false, "need more"},
        {"sized, two equal lengths", ok + "Content-Length: 2\r\ncontent-length: 2\r\n\r\nab", false, "200:ab"},
        {"sized, two lengths", ok + "Content-Length: 2\r\nContent-Length: 3\r\n\r\nabc", false, "bad content length"},
        {"length not a number", ok + "Content-Length: 1a\r\n\r\n", false, "bad content length"},
        {"length negative", ok + "Content-Length: -1\r\n\r\n", false, "bad content length"},
        {"length over u64", ok + "Content-Length: 18446744073709551616\r\n\r\n", false, "bad content length"},
        {"length over the body limit", ok + "Content-Length: 101\r\n\r\n", false, "response too large"},
        {"length at the body limit", ok + "Content-Length: 100\r\n\r\n" + std::string(100, 'x'), false,
         "200:" + std::string(100, 'x')},
        {"unsized runs to the end", ok + "\r\nabc", false, "need more"},
        {"unsized ended", ok + "\r\nabc", true, "200:abc"},
        {"unsized empty", ok + "\r\n", true, "200:"},
        {"unsized over the limit", ok + "\r\n" + std::string(101, 'x'), false, "response too large"},
        {"chunked", ok + "Transfer-Encoding: chunked\r\n\r\n5;name=value\r\nhello\r\n0\r\n\r\n", false, "200:hello"},
        {"chunked, upper case", ok + "transfer-encoding: CHUNKED\r\n\r\n5\r\nhello\r\n0\r\n", false, "200:hello"},
        {"chunked, two chunks", ok + "Transfer-Encoding: chunked\r\n\r\n2\r\nhe\r\n+3 \r\nllo\r\n0\r\n", false,
         "200:hello"},
        {"chunked, hex sizes", ok + "Transfer-Encoding: chunked\r\n\r\na\r\n0123456789\r\n0\r\n", false,
         "200:0123456789"},
        {"chunked, wins over length", ok + "Content-Length: 99\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\n",
         false, "200:x"},
        {"chunked, bad length still checked", ok + "Content-Length: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n",
         false, "bad content length"},
        {"chunked, waits for data", ok + "Transfer-Encoding: chunked\r\n\r\n5\r\nhel", false, "need more"},
        {"chunked, waits for CR LF", ok + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello", false, "need more"},
        {"chunked, waits for the last chunk", ok + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", false,
         "need more"},
        {"chunked, ends early", ok + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", true, "truncated"},
        {"chunked, data not followed by CR LF", ok + "Transfer-Encoding: chunked\r\n\r\n5\r\nhelloXY0\r\n", false,
         "bad chunk"},
        {"chunked, lone plus", ok + "Transfer-Encoding: chunked\r\n\r\n+\r\n", false, "bad chunk size"},
        {"chunked, minus", ok + "Transfer-Encoding: chunked\r\n\r\n-1\r\n", false, "bad chunk size"},
        {"chunked, empty size", ok + "Transfer-Encoding: chunked\r\n\r\n;x\r\n", false, "bad chunk size"},
        {"chunked, nine digits", ok + "Transfer-Encoding: chunked\r\n\r\n000000001\r\nx\r\n", false, "bad chunk size"},
        {"chunked, eight digits", ok + "Transfer-Encoding: chunked\r\n\r\n00000001\r\nx\r\n0\r\n", false, "200:x"},
        {"chunked, not hex", ok + "Transfer-Encoding: chunked\r\n\r\n1g\r\n", false, "bad chunk size"},
        {"chunked, over the body limit", ok + "Transfer-Encoding: chunked\r\n\r\n65\r\n", false, "response too large"},
        {"chunked, sum over the limit",
         ok + "Transfer-Encoding: chunked\r\n\r\n32\r\n" + std::string(50, 'x') + "\r\n33\r\n", false,
         "response too large"},
        {"chunked, 64-byte size line",
         ok + "Transfer-Encoding: chunked\r\n\r\n1;" + std::string(62, 'e') + "\r\nx\r\n0\r\n", false, "200:x"},
        {"chunked, 65-byte size line",
         ok + "Transfer-Encoding: chunked\r\n\r\n1;" + std::string(63, 'e') + "\r\nx\r\n0\r\n", false,
         "bad chunk size"},
        {"chunked, 64 bytes without CR LF", ok + "Transfer-Encoding: chunked\r\n\r\n" + std::string(64, '1'), false,
         "need more"},
        {"chunked, 65 bytes without CR LF", ok + "Transfer-Encoding: chunked\r\n\r\n" + std::string(65, '1'), false,
         "bad chunk size"},
        {"chunked, size line not UTF-8", ok + "Transfer-Encoding: chunked\r\n\r\n1;\xFF\r\nx\r\n0\r\n", false,
         "bad chunk size"},
        {"other encoding", ok + "Transfer-Encoding: gzip\r\n\r\n", false, "unsupported transfer encoding"},
        {"head not UTF-8", ok + "X: \xFF\r\n\r\n", true, "bad header"},
        {"head refused", "HTTP/2 200 OK\r\n\r\n", true, "not an HTTP response"},
        {"status kept", "HTTP/1.1 500 Error\r\nContent-Length: 1\r\n\r\nx", false, "500:x"},
    };
    // Each call passes the whole text received, the limit of 100 and the ended flag. The case name
    // labels any failure.
    for (const auto& c : cases)
        EXPECT_EQ(describe(read_response(as_bytes(c.received), 100, c.ended)), c.want) << c.name;
}

TEST(ReadResponseTest, HeadLimitAtItsEdge) {
    // A head of exactly 8192 bytes is read once its blank line is complete.
    std::string head = "HTTP/1.1 200 OK\r\nX: ";
    // Pads the one header value so that the head, not counting its closing CR LF CR LF, is exactly
    // max_response_head bytes.
    head += std::string(max_response_head - head.size(), 'a');
    ASSERT_EQ(head.size(), 8192u);
    std::string full = head + "\r\n\r\n";
    // The full text is 8192 + 4 = 8196 bytes. Every prefix from 8189 up to 8195 bytes is still
    // need more: the blank line is not yet complete, and the limit is not yet passed.
    for (std::size_t cut = 8189; cut < full.size(); ++cut)
        EXPECT_EQ(describe(read_response(as_bytes(full.substr(0, cut)), 100, false)), "need more") << cut;
    EXPECT_EQ(describe(read_response(as_bytes(full), 100, true)), "200:");
    // One byte more and the blank line starts after byte 8192.
    EXPECT_EQ(describe(read_response(as_bytes(head + "a\r\n\r\n"), 100, true)), "response head too large");
    // 8193 bytes without the start of a blank line.
    EXPECT_EQ(describe(read_response(as_bytes(head + "a"), 100, false)), "response head too large");
}

TEST(ReadResponseTest, ReceivedLimitAtItsEdge) {
    // max_body 100: at most 100 + 25 + 9216 bytes in all.
    EXPECT_EQ(max_received(100), 9341u);
    // The head with its blank line is 38 bytes and the body z adds one, so 9341 - 39 filler bytes
    // make the text exactly the limit. The filler comes after the one-byte body and is ignored,
    // but it still counts toward the total.
    std::string sized = "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nz" + std::string(9341 - 39, 'q');
    ASSERT_EQ(sized.size(), 9341u);
    EXPECT_EQ(describe(read_response(as_bytes(sized), 100, false)), "200:z");
    // One byte over the total is refused, even though the body itself is complete.
    EXPECT_EQ(describe(read_response(as_bytes(sized + "q"), 100, false)), "response too large");
}

// Multi-byte UTF-8 white space is trimmed at either end just like ASCII white space, and a string
// made only of white space becomes empty.
TEST(TrimTest, UnicodeWhiteSpace) {
    EXPECT_EQ(trim_white_space(" \t\r\n x y \xE3\x80\x80"), "x y");
    EXPECT_EQ(trim_white_space("\xC2\xA0"), "");
    EXPECT_EQ(trim_white_space("a\x85"), "a\x85");  // a lone continuation byte is no white space
    EXPECT_EQ(trim_white_space(""), "");
}

}  // namespace
}  // namespace vemo::portmap
