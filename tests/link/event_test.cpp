/*
 * Tests how link events are signed, verified, serialised for their id, and read from and written
 * to JSON. Most tests start from signed_event, which uses one fixed identity, kind and timestamp.
 * They then change one field and check which LinkError comes back. One change can break several
 * rules at once, so the expected codes also pin down the order of verify_event's checks: size
 * limits, then encoding, then the id, then the key and signature. The later tests cover the record
 * and map JSON forms, the strict parser, unique_tag_value, and the decimal and hex parsers.
 */
#include <gtest/gtest.h>

#include "common/crypto.hpp"
#include "helpers.hpp"

namespace vemo::link {
namespace {

using test_support::identity_of;

Event signed_event(Tags tags, std::string content) {
    // Identity 'a', kind 1 and created_at 1700000000 are fixed, so the id depends only on tags and
    // content. Because it calls value(), use it only with inputs that signing accepts.
    return sign_event(identity_of('a'), 1, std::move(tags), std::move(content), 1700000000).value();
}

LinkError sign_error(Tags tags, std::string content) {
    auto r = sign_event(identity_of('a'), 1, std::move(tags), std::move(content), 1700000000);
    // A success becomes LinkError{255}, so a test that expects a refusal fails the comparison
    // instead of reading error() from a success.
    return r ? LinkError{255} : r.error();
}

TEST(Event, SignedEventVerifies) {
    Event e = signed_event({{"p", "x"}, {"e"}}, "hello");
    EXPECT_EQ(e.pubkey, identity_of('a').public_key_hex());
    // The id is 32 digest bytes in hex and the signature 64 bytes in hex.
    EXPECT_EQ(e.id.size(), 64u);
    EXPECT_EQ(e.sig.size(), 128u);
    EXPECT_TRUE(verify_event(e));
}

TEST(Event, LimitsAtTheirEdges) {
    // s256 is a tag string exactly at the per-string limit and s257 is one byte over it; the calls
    // below test each limit on both sides.
    const std::string s256(256, 'x'), s257(257, 'x');
    // Accepted at the limit, by signing and verification alike.
    EXPECT_TRUE(verify_event(signed_event({}, std::string(max_event_content, 'c'))));
    EXPECT_TRUE(verify_event(signed_event(Tags(8, Tag{"t"}), "")));
    EXPECT_TRUE(verify_event(signed_event({{s256, s256, s256}}, "")));
    // One over is TooLarge, as is an empty tag and a tag of four strings.
    EXPECT_EQ(sign_error({}, std::string(max_event_content + 1, 'c')), LinkError::TooLarge);
    EXPECT_EQ(sign_error(Tags(9, Tag{"t"}), ""), LinkError::TooLarge);
    // {{}} is one tag holding no strings at all.
    EXPECT_EQ(sign_error({{}}, ""), LinkError::TooLarge);
    EXPECT_EQ(sign_error({{"a", "b", "c", "d"}}, ""), LinkError::TooLarge);
    EXPECT_EQ(sign_error({{"t", s257}}, ""), LinkError::TooLarge);
    // verify_event checks the same limits before the id.
    Event e = signed_event({}, "x");
    // Changing the tags would also break the id, so getting TooLarge rather than Authenticity
    // shows that limits are checked before the id is recomputed.
    e.tags = Tags(9, Tag{"t"});
    EXPECT_EQ(verify_event(e).error(), LinkError::TooLarge);
}

TEST(Event, SigningWithoutEntropyIsCrypto) {
    auto r = sign_event(identity_of('a'), 1, {}, "x", 1, test_support::failing_random);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), LinkError::Crypto);
}

TEST(Event, VerificationOrderAndCodes) {
    Event good = signed_event({{"p", "k"}}, "content");
    struct Case {
        const char* what;
        void (*mutate)(Event&);
        LinkError expect;
    };
    const Case cases[] = {
        {"upper-case id",
         [](Event& e) {
             // An upper-case id gives Encoding, so ids must be lower-case hex before they are
             // compared.
             for (auto& c : e.id) c = static_cast<char>(std::toupper(c));
         },
         LinkError::Encoding},
        {"content changed",
         [](Event& e) {
             e.content += "!";
             // The 'z' signature is not hex, yet the result is Authenticity: the changed content
             // makes the id mismatch, and that is caught before the signature is decoded.
             e.sig = std::string(128, 'z');
         },
         LinkError::Authenticity},
        {"tag changed", [](Event& e) { e.tags[0][1] = "j"; }, LinkError::Authenticity},
        {"kind changed", [](Event& e) { e.kind = 2; }, LinkError::Authenticity},
        {"short id", [](Event& e) { e.id.pop_back(); }, LinkError::Encoding},
        {"sig in upper case",
         [](Event& e) {
             for (auto& c : e.sig) c = static_cast<char>(std::toupper(c));
         },
         LinkError::Encoding},
        {"sig of another event", [](Event& e) { e.sig = signed_event({}, "other").sig; }, LinkError::Authenticity},
        {"invalid UTF-8 content", [](Event& e) { e.content = "\xff"; }, LinkError::Encoding},
    };
    for (const auto& c : cases) {
        Event e = good;
        c.mutate(e);
        auto r = verify_event(e);
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error(), c.expect) << c.what;
    }
    // A pubkey that is 64 hex digits but no x-only key: Crypto, once the id matches it.
    Event e = good;
    e.pubkey = std::string(64, 'f');
    // The id is recomputed for the new pubkey so that it matches, which leaves the key check as
    // the only failure.
    e.id = hex_lower(event_id(e).value());
    EXPECT_EQ(verify_event(e).error(), LinkError::Crypto);
}

TEST(Event, IdSerialisationEscapesLikeNip01) {
    Event e;
    e.pubkey = std::string(64, 'a');
    e.created_at = 5;
    e.kind = 7;
    e.tags = {{"a\"b", "c\\d"}, {"/"}};
    e.content = "\t\x01\xC3\xA9/\x7f\b\f\n\r";
    const std::string expected = "[0,\"" + e.pubkey +
                                 "\",5,7,[[\"a\\\"b\",\"c\\\\d\"],[\"/\"]],"
                                 "\"\\t\\u0001\xC3\xA9/\x7f\\b\\f\\n\\r\"]";
    // event_id returns raw digest bytes, not hex.
    EXPECT_EQ(*event_id(e), sha256(as_bytes(expected)));
}

TEST(Event, RecordFormAndSizeCheck) {
    Event e = signed_event({{"p", "k"}}, "c");
    auto record = event_record_json(e).value();
    EXPECT_EQ(record,
              "{\"id\":\"" + e.id + "\",\"pubkey\":\"" + e.pubkey +
                  "\",\"created_at\":1700000000,\"kind\":1,\"tags\":[[\"p\",\"k\"]],\"content\":\"c\",\"sig\":\"" +
                  e.sig + "\"}");
    // Grow the content until the record form is exactly 4096 bytes, then one more.
    e.content = std::string(4096 - (record.size() - 1), 'x');
    EXPECT_EQ(event_record_json(e)->size(), 4096u);
    // The 4096-byte limit is inclusive; one more byte is refused.
    EXPECT_TRUE(check_event_size(e));
    e.content += "x";
    EXPECT_EQ(check_event_size(e).error(), LinkError::TooLarge);
    e.content = "\xff";
    // check_event_size builds the record form, so invalid UTF-8 gives Encoding before any size
    // comparison.
    EXPECT_EQ(check_event_size(e).error(), LinkError::Encoding);
}

TEST(Event, MapFormIsInByteOrder) {
    Event e = signed_event({{"p", "k"}}, "c");
    std::string text = write_json(event_to_json(e));
    // The map form sorts keys by byte order: content, created_at, id, …, tags.
    EXPECT_TRUE(text.starts_with("{\"content\":\"c\",\"created_at\":1700000000,\"id\":")) << text;
    EXPECT_TRUE(text.ends_with(",\"tags\":[[\"p\",\"k\"]]}")) << text;
    auto back = parse_event_json(text);
    ASSERT_TRUE(back);
    // The map form parses back to an equal Event.
    EXPECT_EQ(*back, e);
}

TEST(Event, ReadingFromJson) {
    Event e = signed_event({{"p", "k"}}, "c");
    // The array form has seven elements in the order id, pubkey, created_at, kind, tags, content,
    // sig.
    json arr =
        json::array({e.id, e.pubkey, e.created_at, e.kind, json::array({json::array({"p", "k"})}), e.content, e.sig});
    ASSERT_TRUE(event_from_json(arr));
    EXPECT_EQ(*event_from_json(arr), e);
    json eight = arr;
    eight.push_back("x");
    EXPECT_EQ(event_from_json(eight).error(), EventJsonError::TooManyElements);
    EXPECT_EQ(event_json_error_text(EventJsonError::TooManyElements), "fewer elements in array");
    json six = arr;
    six.erase(6);
    EXPECT_EQ(event_from_json(six).error(), EventJsonError::TooFewElements);
    EXPECT_EQ(event_json_error_text(EventJsonError::TooFewElements), "struct Event with 7 elements");
    EXPECT_EQ(event_from_json(json("x")).error(), EventJsonError::NotAnEvent);

    json obj = event_to_json(e);
    obj["x"] = 1;
    // Unknown object keys are ignored.
    EXPECT_TRUE(event_from_json(obj));
    struct Bad {
        const char* key;
        json value;
    };
    // Each of these is refused: a kind of 65536, a negative time, a kind written as 1.0 even
    // though it is whole, a tag that is not an array, a non-string tag element, and null content.
    const Bad bad[] = {{"kind", 65536},
                       {"created_at", -1},
                       {"kind", 1.0},
                       {"tags", json::array({"p"})},
                       {"tags", json::array({json::array({1})})},
                       {"content", nullptr}};
    for (const auto& b : bad) {
        json o = event_to_json(e);
        o[b.key] = b.value;
        EXPECT_FALSE(event_from_json(o)) << b.key << "=" << b.value;
    }
    json missing = event_to_json(e);
    missing.erase("sig");
    EXPECT_EQ(event_from_json(missing).error(), EventJsonError::MissingField);
    // A repeated key is refused by the strict reader.
    EXPECT_FALSE(parse_event_json(R"({"id":"a","id":"b"})"));
    EXPECT_FALSE(parse_event_json(write_json(arr) + "x"));
}

TEST(Event, UniqueTagValue) {
    // The value is Invalid when the name repeats, when its tag has no value or extra values, or
    // when the name is absent.
    EXPECT_EQ(unique_tag_value({{"p", "a"}, {"p", "b"}}, "p").error(), LinkError::Invalid);
    EXPECT_EQ(unique_tag_value({{"expiration"}}, "expiration").error(), LinkError::Invalid);
    EXPECT_EQ(unique_tag_value({{"e", "x"}}, "p").error(), LinkError::Invalid);
    EXPECT_EQ(unique_tag_value({{"p", "a", "b"}}, "p").error(), LinkError::Invalid);
    // Empty tags and tags with other names are skipped whatever their length, so "k" is found.
    EXPECT_EQ(*unique_tag_value({{}, {"e", "x", "y"}, {"p", "k"}}, "p"), "k");
}

TEST(Event, DecimalAndHexRules) {
    // One leading '+' and plain digits are accepted, up to UINT64_MAX; UINT64_MAX + 1 overflows
    // and is refused.
    EXPECT_EQ(parse_plus_decimal("+17"), 17u);
    EXPECT_EQ(parse_plus_decimal("18446744073709551615"), UINT64_MAX);
    for (const char* bad : {"", "+", "-1", "1e3", " 1", "1 ", "++1", "18446744073709551616", "0x10"})
        EXPECT_FALSE(parse_plus_decimal(bad)) << bad;
    EXPECT_TRUE(decode_hex32(std::string(64, 'a')));
    // The hex decoders take lower-case only, with exactly 64 or 128 digits.
    EXPECT_EQ(decode_hex32(std::string(64, 'A')).error(), LinkError::Encoding);
    EXPECT_EQ(decode_hex32(std::string(63, 'a')).error(), LinkError::Encoding);
    EXPECT_EQ(decode_hex64(std::string(127, 'a') + "g").error(), LinkError::Encoding);
    EXPECT_EQ(hex_lower(std::array<std::uint8_t, 2>{0xAB, 0x01}), "ab01");
}

}  // namespace
}  // namespace vemo::link
