/*
 * Builds the SSDP search datagram and reduces one search answer to the URL in its single Location
 * header.
 */
#include "portmap/ssdp.hpp"

#include "common/utf8.hpp"

namespace vemo::portmap {

std::string ssdp_search_message(std::string_view host, std::string_view search_target) {
    std::string m = "M-SEARCH * HTTP/1.1\r\nHOST: ";
    m.append(host).append("\r\nMAN: \"ssdp:discover\"\r\nMX: 2\r\nST: ").append(search_target).append("\r\n\r\n");
    return m;
}

Result<HttpUrl, HttpDetail> read_search_answer(ByteView datagram) {
    // A datagram that fills the receive buffer may have been cut short, so it is refused: with
    // 2049 bytes, answers of up to 2048 bytes pass.
    if (datagram.size() >= ssdp_receive_buffer) return HttpDetail("oversized");
    std::string_view text = as_text(datagram);
    if (!is_valid_utf8(text)) return HttpDetail("not text");
    while (text.ends_with("\r\n")) text.remove_suffix(2);
    auto head = parse_response_head(text);
    if (!head) return head.error();
    if (head->status != 200) return HttpDetail("not a search answer");
    const HttpHeader* location = nullptr;
    for (const auto& h : head->headers) {
        if (h.name != "location") continue;
        // Two Location headers refuse the answer rather than choosing one.
        if (location) return HttpDetail("more than one location");
        location = &h;
    }
    if (!location) return HttpDetail("no location");
    return parse_http_url(location->value);
}

}  // namespace vemo::portmap
