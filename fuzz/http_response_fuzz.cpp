// libFuzzer target over the gateway HTTP client's pure side: the response reader fed the
// input whole and in pieces (the answer may not change with the cut), the URL parser, and the
// same bytes as an SSDP search answer.
// Built by scripts/fuzz.
#include <cstdint>
#include <string>

#include "check.hpp"
#include "portmap/http_response.hpp"
#include "portmap/ssdp.hpp"

using namespace vemo;
using namespace vemo::portmap;

using vemo::fuzz::check;

namespace {

std::string describe(const ResponseRead& r) {
    if (r.kind == ResponseRead::Kind::Complete)
        return "ok" + std::to_string(r.response.status) + std::string(as_text(r.response.body));
    if (r.kind == ResponseRead::Kind::Refused) return "refused " + std::string(r.detail);
    return "more";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    // The first byte picks the body limit; the rest is what the gateway sent.
    std::size_t max_body = static_cast<std::size_t>(data[0]) * 64;
    ByteView input(data + 1, size - 1);
    ResponseRead whole = read_response(input, max_body, true);
    if (whole.kind == ResponseRead::Kind::Complete) {
        check(whole.response.body.size() <= max_body && whole.response.status <= 999);
    }
    check(whole.kind != ResponseRead::Kind::NeedMore);
    // Arriving in two pieces: the first piece either already decides the same way (a sized or
    // chunked body complete early, or a refusal that more bytes cannot cure) or needs more.
    std::size_t cut = input.empty() ? 0 : data[0] % input.size();
    ResponseRead part = read_response(input.first(cut), max_body, false);
    if (part.kind == ResponseRead::Kind::Refused) check(whole.kind == ResponseRead::Kind::Refused);
    if (part.kind == ResponseRead::Kind::Complete) check(describe(part) == describe(whole));

    auto url = parse_http_url(as_text(input));
    if (url) {
        check(!url->path.empty() && url->path.front() == '/' && url->port != 0);
        auto again = parse_http_url(format_http_url(*url));
        check(again && *again == *url);
    }
    if (auto answer = read_search_answer(input)) check(answer->port != 0 && is_url_path_text(answer->path));
    return 0;
}
