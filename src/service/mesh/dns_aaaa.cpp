/*
 * Builds the one AAAA question and checks replies against it, bounds-checking every read of the
 * raw bytes. aaaa_answer_matches first compares the reply's header and echoed question with the
 * query bytes. It then walks each answer record with skip_dns_name and looks for an IN AAAA record
 * holding the expected address.
 */
#include "service/mesh/dns_aaaa.hpp"

#include <algorithm>

#include "common/big_endian.hpp"
#include "link/relay_set.hpp"

namespace vemo::mesh {
namespace {

std::uint16_t u16_at(ByteView b, std::size_t at) { return read_u16_be(b.data() + at); }

}  // namespace

std::optional<Bytes> build_aaaa_query(std::array<std::uint8_t, 2> id, std::string_view name) {
    if (!link::is_dns_name(name)) return std::nullopt;
    Bytes q = {id[0], id[1], 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
    std::size_t start = 0;
    for (;;) {
        std::size_t dot = name.find('.', start);
        std::string_view label =
            name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        // An empty label rejects "a..b" and a trailing dot, and 63 is the largest length a label
        // byte can carry. For example, "ab.c" encodes as 2 'a' 'b' 1 'c'.
        if (label.empty() || label.size() > 63) return std::nullopt;
        q.push_back(static_cast<std::uint8_t>(label.size()));
        q.insert(q.end(), label.begin(), label.end());
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    // The zero byte ends the name; QTYPE 28 and QCLASS 1 follow.
    q.insert(q.end(), {0, 0, 28, 0, 1});
    return q;
}

std::optional<std::size_t> skip_dns_name(ByteView message, std::size_t position) {
    for (std::size_t labels = 0; labels < max_name_labels; ++labels) {
        if (position >= message.size()) return std::nullopt;
        std::uint8_t b = message[position];
        if (b == 0) return position + 1;
        // A byte with both top bits set starts a two-byte pointer with a 14-bit offset. Only
        // backward targets are accepted, so no loop can form, and the pointer ends the name.
        if (b >= 0xC0) {
            if (position + 1 >= message.size()) return std::nullopt;
            std::size_t target = (std::size_t{b & 0x3Fu} << 8) | message[position + 1];
            if (target >= position) return std::nullopt;
            return position + 2;
        }
        // Bytes 0x40 to 0xBF are reserved label types.
        if (b >= 0x40) return std::nullopt;
        position += 1 + b;
        if (position > message.size()) return std::nullopt;
    }
    return std::nullopt;
}

bool aaaa_answer_matches(ByteView query, ByteView answer, const Ipv6Octets& address) {
    // The reply echoes the question, so it can never be shorter than the query.
    if (query.size() < 12 || answer.size() < query.size()) return false;
    if (answer[0] != query[0] || answer[1] != query[1]) return false;
    // Mask 0xFA keeps QR, the opcode and TC, and ignores AA and RD: the reply must be a response
    // with opcode 0 and no truncation. RCODE in the low four bits of byte 3 must be 0.
    if ((answer[2] & 0xFA) != 0x80 || (answer[3] & 0x0F) != 0) return false;
    if (u16_at(answer, 4) != 1) return false;
    if (!std::equal(query.begin() + 12, query.end(), answer.begin() + 12)) return false;
    std::size_t count = u16_at(answer, 6);
    if (count < 1 || count > max_answer_records) return false;
    std::size_t at = query.size();
    bool matched = false;
    for (std::size_t i = 0; i < count; ++i) {
        auto after = skip_dns_name(answer, at);
        if (!after) return false;
        at = *after;
        // The fixed record part is 10 bytes: type, class, a 4-byte TTL and the data length.
        // skip_dns_name never returns past the end, so the subtraction cannot wrap.
        if (answer.size() - at < 10) return false;
        std::uint16_t type = u16_at(answer, at);
        std::uint16_t klass = u16_at(answer, at + 2);
        std::size_t length = u16_at(answer, at + 8);
        at += 10;
        if (answer.size() - at < length) return false;
        // All records are still walked after a match, so a malformed later record fails the whole
        // answer.
        if (type == 28 && klass == 1 && length == 16 && std::equal(address.begin(), address.end(), answer.begin() + at))
            matched = true;
        at += length;
    }
    return matched;
}

bool name_in_zone(std::string_view name, std::string_view zone) {
    if (!link::is_dns_name(name)) return false;
    // With zone "mesh", "a.mesh" (6 bytes) is the shortest name that passes, and its last 5 bytes
    // must equal ".mesh".
    if (name.size() < zone.size() + 2) return false;  // at least one label, the dot, the zone
    return name.substr(name.size() - zone.size() - 1) == std::string(".") + std::string(zone);
}

}  // namespace vemo::mesh
