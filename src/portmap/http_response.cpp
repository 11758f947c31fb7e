/*
 * Holds the socket-free parts of the gateway HTTP client: URL parsing and formatting, request
 * text, response-head parsing and the incremental response reader. read_response is given
 * everything received so far and reparses it from the start each time. read_response_once finds
 * the blank line, parses the head with parse_response_head, and chooses chunked, Content-Length or
 * read-to-close framing, passing chunked bodies to read_chunked. trim_white_space uses decode_at
 * and sequence_start to remove Unicode white space from header values and chunk-size lines.
 */
#include "portmap/http_response.hpp"

#include <algorithm>

#include "common/text.hpp"
#include "common/utf8.hpp"

namespace vemo::portmap {

namespace {

constexpr std::string_view crlf = "\r\n";
constexpr std::string_view blank_line = "\r\n\r\n";

char lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_visible_ascii(char c) { return c >= '!' && c <= '~'; }

// The code point of the UTF-8 sequence at `at` and its length. A byte that does not start a
// complete sequence reads as one byte that is no white space.
std::pair<std::uint32_t, std::size_t> decode_at(std::string_view s, std::size_t at) {
    auto b = static_cast<unsigned char>(s[at]);
    // A lead byte from 0xC0 to 0xDF starts two bytes, 0xE0 to 0xEF three, and anything higher
    // four.
    std::size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    if (b < 0x80) return {b, 1};
    // A continuation byte in lead position, or a sequence running past the end, reads as 0x110000,
    // which is above every code point and so never counts as white space.
    if (b < 0xC0 || at + n > s.size()) return {0x110000, 1};
    std::uint32_t cp = n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
    // Each following byte adds its low six bits; for example C2 A0 gives (0x02 << 6) | 0x20 =
    // 0xA0, a no-break space.
    for (std::size_t i = 1; i < n; ++i) cp = (cp << 6) | (static_cast<unsigned char>(s[at + i]) & 0x3F);
    return {cp, n};
}

bool is_white_space(std::uint32_t c) {
    // These are exactly the code points of Unicode's White_Space property.
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Start of the UTF-8 sequence that ends just before `end`.
std::size_t sequence_start(std::string_view s, std::size_t end) {
    std::size_t at = end - 1;
    // It steps back over at most three continuation bytes and stops at index 0, so it lands on a
    // lead byte when the text is well formed.
    for (std::size_t back = 0; back < 3 && at > 0 && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80; ++back) --at;
    return at;
}

// A default ResponseRead is NeedMore.
ResponseRead need_more() { return {}; }
ResponseRead refused(HttpDetail detail) { return {ResponseRead::Kind::Refused, {}, detail}; }
ResponseRead complete(std::uint16_t status, Bytes body) {
    return {ResponseRead::Kind::Complete, {status, std::move(body)}, {}};
}

// Whether a blank line could still begin at or before the head limit, given that none has
// been found in what has arrived: only when the last bytes are the start of one.
bool blank_line_may_follow(std::string_view text) {
    // Suffixes of 3, 2 and 1 bytes are compared with the start of "\r\n\r\n". For example, text
    // ending in "\r\n" still waits when that CR sits at or before offset 8192.
    for (std::size_t len = std::min<std::size_t>(3, text.size()); len > 0; --len) {
        std::size_t at = text.size() - len;
        if (at <= max_response_head && text.substr(at) == blank_line.substr(0, len)) return true;
    }
    // Without such a suffix, more bytes are only useful while the whole text is within the head
    // limit; 8193 bytes ending in a letter are refused.
    return text.size() <= max_response_head;
}

// Chunked body decoding from the start of the body. Trailers are not read.
ResponseRead read_chunked(std::uint16_t status, std::string_view rest, std::size_t max_body) {
    Bytes body;
    std::size_t at = 0;
    for (;;) {
        std::string_view left = rest.substr(at);
        auto eol = left.find(crlf);
        if (eol == std::string_view::npos)
            return left.size() < max_chunk_size_line + 1 ? need_more() : refused("bad chunk size");
        if (eol > max_chunk_size_line) return refused("bad chunk size");
        std::string_view line = left.substr(0, eol);
        if (!is_valid_utf8(line)) return refused("bad chunk size");
        // Chunk extensions after ';' are dropped before trimming.
        line = trim_white_space(line.substr(0, line.find(';')));
        // At most 8 characters, counting an optional leading '+', so the size fits in 32 bits.
        if (line.empty() || line.size() > 8 || line == "+" || line == "-") return refused("bad chunk size");
        std::string_view digits = line.front() == '+' ? line.substr(1) : line;
        std::uint64_t size = 0;
        for (char c : digits) {
            int d = (c >= '0' && c <= '9')   ? c - '0'
                    : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                    : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                             : -1;
            if (d < 0) return refused("bad chunk size");
            size = size * 16 + static_cast<std::uint64_t>(d);
        }
        // A zero-size chunk ends the body at once; the trailer section and the final CRLF are not
        // waited for.
        if (size == 0) return complete(status, std::move(body));
        // The limit is checked from the size line alone, so an oversized chunk is refused before
        // its data arrives.
        if (body.size() + size > max_body) return refused("response too large");
        std::string_view data = left.substr(eol + 2);
        // The chunk's data and its closing CRLF must both have arrived.
        if (data.size() < size + 2) return need_more();
        if (data.substr(size, 2) != crlf) return refused("bad chunk");
        auto bytes = as_bytes(data.substr(0, size));
        body.insert(body.end(), bytes.begin(), bytes.end());
        // Example: "5\r\nhello\r\n" moves `at` forward by 1 + 2 + 5 + 2 = 10.
        at += eol + 2 + size + 2;
    }
}

ResponseRead read_response_once(std::string_view text, std::size_t max_body, bool ended) {
    // The overall cap is checked first; with max_body 1000 it is 1000 + 250 + 9216 = 10466 bytes.
    if (text.size() > max_received(max_body)) return refused("response too large");
    // Three bytes or fewer cannot hold the four-byte blank line.
    if (text.size() <= 3) return need_more();
    auto end_of_head = text.find(blank_line);
    if (end_of_head == std::string_view::npos)
        return blank_line_may_follow(text) ? need_more() : refused("response head too large");
    // A blank line found beyond 8192 bytes is refused even though it is complete.
    if (end_of_head > max_response_head) return refused("response head too large");
    std::string_view head_text = text.substr(0, end_of_head);
    if (!is_valid_utf8(head_text)) return refused("bad header");
    auto head = parse_response_head(head_text);
    if (!head) return refused(head.error());

    bool chunked = false;
    std::optional<std::uint64_t> length;
    for (const auto& h : head->headers) {
        if (h.name == "transfer-encoding") {
            // Any Transfer-Encoding value other than "chunked", in any case, is refused. Chunked
            // framing takes precedence over a Content-Length.
            if (!iequals_ascii(h.value, "chunked")) return refused("unsupported transfer encoding");
            chunked = true;
        } else if (h.name == "content-length") {
            auto n = parse_plus_decimal(h.value);
            // Repeated Content-Length headers are accepted only when they carry the same number.
            if (!n || (length && *length != *n)) return refused("bad content length");
            length = n;
        }
    }
    std::string_view rest = text.substr(end_of_head + blank_line.size());
    if (chunked) return read_chunked(head->status, rest, max_body);
    if (length) {
        if (*length > max_body) return refused("response too large");
        if (rest.size() < *length) return need_more();
        // Bytes beyond the stated length are ignored.
        return complete(head->status, to_bytes(rest.substr(0, static_cast<std::size_t>(*length))));
    }
    // Without a length the body runs to the end of the stream; a body already over the limit
    // cannot become acceptable, so it is refused at once.
    if (rest.size() > max_body) return refused("response too large");
    // The body is complete only when the peer closes its side.
    if (!ended) return need_more();
    return complete(head->status, to_bytes(rest));
}

}  // namespace

std::string format_http_url(const HttpUrl& url) {
    // The port is written even when it is 80.
    return "http://" + format_ipv4(url.host) + ":" + std::to_string(url.port) + url.path;
}

bool is_url_path_text(std::string_view path) {
    return std::all_of(path.begin(), path.end(), [](char c) { return is_visible_ascii(c) && c != '#'; });
}

Result<HttpUrl, HttpDetail> parse_http_url(std::string_view text) {
    if (text.size() > max_url_length) return HttpDetail("URL too long");
    constexpr std::string_view scheme = "http://";
    // The scheme is matched without regard to case.
    if (text.size() < scheme.size() || !iequals_ascii(text.substr(0, scheme.size()), scheme))
        return HttpDetail("not an http URL");
    std::string_view rest = text.substr(scheme.size());
    auto slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    // A URL without a path gets "/".
    std::string_view path = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
    if (authority.find('@') != std::string_view::npos) return HttpDetail("URL carries credentials");
    HttpUrl url;
    std::string_view host = authority;
    // The last colon splits off the port; without one, HttpUrl's default of 80 stays.
    auto colon = authority.rfind(':');
    if (colon != std::string_view::npos) {
        auto port = parse_plus_decimal(authority.substr(colon + 1));
        // The port must be from 1 to 65535.
        if (!port || *port == 0 || *port > 65535) return HttpDetail("bad port");
        url.port = static_cast<std::uint16_t>(*port);
        host = authority.substr(0, colon);
    }
    auto address = parse_ipv4(host);
    // Host names are refused; only an IPv4 literal that parse_ipv4 accepts is allowed.
    if (!address) return HttpDetail("host is not an IPv4 literal");
    url.host = *address;
    if (!is_url_path_text(path)) return HttpDetail("bad path");
    url.path = std::string(path);
    return url;
}

Result<ResponseHead, HttpDetail> parse_response_head(std::string_view head) {
    // Split at CR LF: every piece but the last must end in CR, which belongs to the separator.
    std::vector<std::string_view> pieces;
    {
        std::size_t start = 0;
        for (;;) {
            auto at = head.find(crlf, start);
            if (at == std::string_view::npos) {
                pieces.push_back(head.substr(start));
                break;
            }
            pieces.push_back(head.substr(start, at - start));
            start = at + 2;
        }
    }
    std::string_view status_line = pieces.front();
    auto space = status_line.find(' ');
    // The status line must begin with exactly "HTTP/1.1" or "HTTP/1.0" followed by a space at
    // index 8.
    std::string_view version = status_line.substr(0, 8);
    bool known_version = version == "HTTP/1.1" || version == "HTTP/1.0";
    if (space == std::string_view::npos) {
        // A line that is only a known version reads as a missing status rather than a foreign
        // protocol.
        if (status_line.size() == 8 && known_version) return HttpDetail("bad status");
        return HttpDetail("not an HTTP response");
    }
    if (space != 8 || !known_version) return HttpDetail("not an HTTP response");
    std::string_view code = status_line.substr(9);
    // The reason phrase after the code is ignored; "HTTP/1.1 200 OK" gives the code text "200".
    code = code.substr(0, code.find(' '));
    if (code.size() != 3 || !std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return HttpDetail("bad status");
    ResponseHead result;
    result.status = static_cast<std::uint16_t>((code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0'));
    for (std::size_t i = 1; i < pieces.size(); ++i) {
        // `i` counts header lines from 1, so the 65th header line is refused.
        if (i > max_header_lines) return HttpDetail("too many headers");
        std::string_view line = pieces[i];
        auto colon = line.find(':');
        // A line without a colon, or with an empty name, is refused.
        if (colon == std::string_view::npos || colon == 0) return HttpDetail("bad header");
        std::string_view name = line.substr(0, colon);
        if (!std::all_of(name.begin(), name.end(), is_visible_ascii)) return HttpDetail("bad header");
        HttpHeader h;
        h.name.reserve(name.size());
        for (char c : name) h.name.push_back(lower_ascii(c));
        h.value = std::string(trim_white_space(line.substr(colon + 1)));
        result.headers.push_back(std::move(h));
    }
    return result;
}

// One quarter of the body limit plus 9216 bytes leaves room for the head and for chunk framing.
std::size_t max_received(std::size_t max_body) { return max_body + max_body / 4 + 9216; }

ResponseRead read_response(ByteView received, std::size_t max_body, bool ended) {
    ResponseRead r = read_response_once(as_text(received), max_body, ended);
    // A stream that ends while more bytes are still needed is refused as truncated.
    if (r.kind == ResponseRead::Kind::NeedMore && ended) return refused("truncated");
    return r;
}

Bytes build_http_request(const HttpUrl& url, std::string_view method,
                         const std::vector<std::pair<std::string, std::string>>& headers, ByteView body) {
    std::string text;
    text.append(method).append(" ").append(url.path).append(" HTTP/1.1\r\n");
    text.append("Host: ").append(format_ipv4(url.host)).append(":").append(std::to_string(url.port)).append("\r\n");
    // Asking the server to close lets read-to-close bodies end.
    text.append("Connection: close\r\n");
    text.append("User-Agent: vemo-portmap UPnP/1.1\r\n");
    for (const auto& [name, value] : headers) text.append(name).append(": ").append(value).append("\r\n");
    // A POST always carries a Content-Length, which is 0 when the body is empty.
    if (!body.empty() || method == "POST")
        text.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
    text.append("\r\n");
    Bytes out = to_bytes(text);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

std::string_view trim_white_space(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        auto [cp, n] = decode_at(text, begin);
        if (!is_white_space(cp)) break;
        begin += n;
    }
    std::size_t end = text.size();
    while (end > begin) {
        std::size_t at = sequence_start(text, end);
        // If stepping back crossed into the part already trimmed, only the last byte is tested.
        if (at < begin) at = end - 1;
        auto [cp, n] = decode_at(text, at);
        // Only a complete sequence ending exactly at `end` that is white space is removed; a stray
        // byte stops the trimming.
        if (at + n != end || !is_white_space(cp)) break;
        end = at;
    }
    return text.substr(begin, end - begin);
}

}  // namespace vemo::portmap
