/*
 * Tests the DNS pieces of the mesh: the bytes from build_aaaa_query, and aaaa_answer_matches,
 * which accepts a response only when it answers that exact query with the expected IPv6 address.
 * skip_dns_name and name_in_zone are tested too. Each response copies query(), patches header
 * bytes and appends records from record(), so each fixture differs from a good answer in one
 * place.
 */
#include "service/mesh/dns_aaaa.hpp"

#include <gtest/gtest.h>

#include "common/hex.hpp"

namespace vemo::mesh {
namespace {

const Ipv6Octets advert_address = {0xfd, 0x12, 0x34, 0x56, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
// The query ID, which is the first two bytes of every message here.
constexpr std::array<std::uint8_t, 2> id = {0xbe, 0xef};

Bytes hex(std::string_view text) { return hex_decode(text).value(); }

Bytes query() { return build_aaaa_query(id, "a.peers.example").value(); }

// One resource record: owner name bytes, then TYPE, CLASS, TTL, RDLENGTH and RDATA.
Bytes record(Bytes owner, std::uint16_t type, std::uint16_t klass, Bytes rdata) {
    Bytes r = std::move(owner);
    r.insert(r.end(), {static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type),
                       static_cast<std::uint8_t>(klass >> 8), static_cast<std::uint8_t>(klass), 0, 0, 0x0e, 0x10,
                       static_cast<std::uint8_t>(rdata.size() >> 8), static_cast<std::uint8_t>(rdata.size())});
    r.insert(r.end(), rdata.begin(), rdata.end());
    return r;
}
const Bytes to_question = {0xc0, 0x0c};  // pointer to the question's name
// Type 28 is AAAA and class 1 is IN.
Bytes aaaa(const Ipv6Octets& a) { return record(to_question, 28, 1, Bytes(a.begin(), a.end())); }

// A response to query(): flags 0x8180 (response, RD, RA), the question echoed, the records.
Bytes answer(std::vector<Bytes> records, std::uint16_t count = 0xffff, std::uint8_t flags_hi = 0x81,
             std::uint8_t flags_lo = 0x80) {
    Bytes a = query();
    a[2] = flags_hi;
    a[3] = flags_lo;
    std::uint16_t n = count == 0xffff ? static_cast<std::uint16_t>(records.size()) : count;
    a[6] = static_cast<std::uint8_t>(n >> 8);
    a[7] = static_cast<std::uint8_t>(n);
    for (auto& r : records) a.insert(a.end(), r.begin(), r.end());
    return a;
}

TEST(AaaaQuery, BytesOfTheQuestion) {
    // Header: ID beef, flags 0100 (only RD), one question. Then come the labels a, peers and
    // example, the root byte, and type 1c class 1.
    EXPECT_EQ(hex_encode(query()),
              "beef01000001000000000000"
              "0161"
              "057065657273"
              "076578616d706c65"
              "00"
              "001c0001");
    // An empty label, an empty name and a 64-byte label are each refused.
    EXPECT_FALSE(build_aaaa_query(id, "bad..name"));
    EXPECT_FALSE(build_aaaa_query(id, ""));
    EXPECT_FALSE(build_aaaa_query(id, std::string(64, 'a') + ".example"));
}

TEST(AaaaAnswer, FixturesTable) {
    auto other = advert_address;
    // Differs from advert_address in the last bit only.
    other[15] ^= 1;
    Bytes cname = record(to_question, 5, 1,
                         hex("0162"
                             "c012"));
    Bytes upper = answer({aaaa(advert_address)});
    // Offset 13 is the 'a' of the echoed question, and the echo must match the query byte for
    // byte, letter case included.
    upper[13] = 'A';  // the question echoed in other letter case
    Bytes other_id = answer({aaaa(advert_address)});
    other_id[1] ^= 1;
    // Sixteen non-matching records, then the match: seventeen records are refused even though the
    // last one matches.
    std::vector<Bytes> seventeen(16, aaaa(other));
    seventeen.push_back(aaaa(advert_address));
    Bytes full_name = {1, 'a', 5, 'p', 'e', 'e', 'r', 's', 7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 0};
    struct Case {
        const char* what;
        Bytes answer;
        bool match;
    };
    // Flag bytes: 0x85 adds AA, which is ignored; 0x83 sets TC, 0x01 clears QR, and 0x89 is opcode
    // 1. A low byte of 0x83 is rcode 3.
    const Case cases[] = {
        {"one matching record", answer({aaaa(advert_address)}), true},
        {"second of two matches", answer({aaaa(other), aaaa(advert_address)}), true},
        {"owner name written out",
         answer({record(full_name, 28, 1, Bytes(advert_address.begin(), advert_address.end()))}), true},
        {"CNAME before the AAAA record", answer({cname, aaaa(advert_address)}), true},
        {"authoritative flag ignored", answer({aaaa(advert_address)}, 0xffff, 0x85, 0x80), true},
        {"only record differs by one byte", answer({aaaa(other)}), false},
        {"truncated", answer({aaaa(advert_address)}, 0xffff, 0x83, 0x80), false},
        {"not a response", answer({aaaa(advert_address)}, 0xffff, 0x01, 0x80), false},
        {"opcode 1", answer({aaaa(advert_address)}, 0xffff, 0x89, 0x80), false},
        {"rcode 3", answer({aaaa(advert_address)}, 0xffff, 0x81, 0x83), false},
        {"other id", other_id, false},
        {"question in other case", upper, false},
        {"no answers", answer({}), false},
        {"seventeen records", answer(seventeen), false},
        {"count beyond the records", answer({aaaa(advert_address)}, 2), false},
        {"class CH", answer({record(to_question, 28, 3, Bytes(advert_address.begin(), advert_address.end()))}), false},
        {"A record", answer({record(to_question, 1, 1, hex("7f000001"))}), false},
        {"rdata cut short",
         [] {
             // Drops the last address byte, so RDLENGTH runs past the end of the message.
             Bytes a = answer({aaaa(advert_address)});
             a.pop_back();
             return a;
         }(),
         false},
        {"shorter than the query",
         [] {
             Bytes q = query();
             q.pop_back();
             return q;
         }(),
         false},
        {"forward pointer as owner",
         answer({record({0xc0, 0xff}, 28, 1, Bytes(advert_address.begin(), advert_address.end()))}), false},
    };
    for (const auto& c : cases) EXPECT_EQ(aaaa_answer_matches(query(), c.answer, advert_address), c.match) << c.what;
    // The QDCOUNT must be 1.
    Bytes two_questions = answer({aaaa(advert_address)});
    // Byte 5 is the low byte of QDCOUNT.
    two_questions[5] = 2;
    EXPECT_FALSE(aaaa_answer_matches(query(), two_questions, advert_address));
}

TEST(SkipDnsName, Table) {
    struct Case {
        const char* what;
        Bytes message;
        std::size_t at;
        std::optional<std::size_t> after;
    };
    // A zeroed 12-byte header, so names start at offset 12 and the table's offsets are absolute.
    Bytes header(12, 0);
    auto at12 = [&](Bytes rest) {
        Bytes m = header;
        m.insert(m.end(), rest.begin(), rest.end());
        return m;
    };
    Bytes many;
    for (int i = 0; i < 128; ++i) many.insert(many.end(), {1, 'a'});
    Bytes many_ended = many;
    many_ended.push_back(0);
    // With the root byte, 127 one-letter labels take 255 bytes and pass, while 128 labels take 257
    // bytes and are refused.
    Bytes fewer(many.begin(), many.end() - 2);
    fewer.push_back(0);
    // Each result is the offset just past the name: labels at 12 end at 12 + 6 = 18. A pointer
    // ends the name after its two bytes without being followed, so 15 + 2 = 17. Pointers to the
    // same or a later offset are refused, as are the 0x40 and 0x80 label types and a name without
    // its root byte.
    const Case cases[] = {
        {"root", at12({0}), 12, 13},
        {"labels", at12({1, 'a', 2, 'b', 'c', 0}), 12, 18},
        {"pointer to 12", at12({1, 'a', 0, 0xc0, 0x0c}), 15, 17},
        {"pointer to itself", at12({0xc0, 0x0c}), 12, std::nullopt},
        {"pointer forward", at12({0, 0xc0, 0x20}), 13, std::nullopt},
        {"pointer missing its second byte", at12({0xc0}), 12, std::nullopt},
        {"reserved 0x40", at12({0x40, 0}), 12, std::nullopt},
        {"reserved 0xbf", at12({0xbf, 0}), 12, std::nullopt},
        {"label past the end", at12({5, 'a', 'b'}), 12, std::nullopt},
        {"label ends exactly at the end, no terminator", at12({2, 'a', 'b'}), 12, std::nullopt},
        {"start past the end", at12({0}), 13, std::nullopt},
        {"127 labels then the root", at12(fewer), 12, 12 + fewer.size()},
        {"128 labels then the root", at12(many_ended), 12, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(skip_dns_name(c.message, c.at), c.after) << c.what;
}

TEST(NameInZone, Table) {
    // Only names strictly below the zone, joined at a label boundary and without empty labels, are
    // counted as in it.
    EXPECT_TRUE(name_in_zone("a.peers.example", "peers.example"));
    EXPECT_FALSE(name_in_zone("peers.example", "peers.example"));
    EXPECT_FALSE(name_in_zone("apeers.example", "peers.example"));
    EXPECT_FALSE(name_in_zone("a.peers.example.org", "peers.example"));
    EXPECT_FALSE(name_in_zone("a..peers.example", "peers.example"));
}

}  // namespace
}  // namespace vemo::mesh
