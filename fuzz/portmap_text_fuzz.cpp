// libFuzzer target over the mapper's text readers: the mapping record (what it accepts must
// write back and read again to the same entries), the nonce text, and the two default-route
// sources (the route program's output and Linux's routing table), whose answer must be a
// usable gateway. Built by scripts/fuzz.
#include <cstdint>
#include <string_view>

#include "check.hpp"
#include "common/hex.hpp"
#include "portmap/default_route.hpp"
#include "portmap/record.hpp"

using namespace vemo;
using namespace vemo::portmap;

using vemo::fuzz::check;

namespace {

void check_route(const std::optional<DefaultRoute>& route) {
    if (route) check(is_usable_gateway(route->gateway));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);

    auto entries = parse_mapping_record(text);
    if (entries) {
        check(entries->size() <= max_record_entries && text.size() <= max_record_bytes);
        auto again = format_mapping_record(*entries);
        check(again.has_value());
        auto reread = parse_mapping_record(*again);
        check(reread && *reread == *entries);
    } else {
        check(!entries.error().detail.empty());
    }

    if (auto nonce = parse_nonce_hex(text)) check(text.size() == 24 && hex_encode(*nonce).size() == 24);

    check_route(parse_route_get_output(text));
    check_route(parse_proc_net_route(text));
    return 0;
}
