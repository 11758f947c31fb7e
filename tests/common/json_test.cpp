#include <gtest/gtest.h>

#include "common/json.hpp"

namespace vemo {
namespace {

TEST(Json, StrictReadingTable) {
    struct Case {
        std::string text;
        std::optional<JsonError> error;
    };
    const Case cases[] = {
        {R"({"a":1,"b":[true,null,"x"]})", std::nullopt},
        {" {\"a\":1} \n\t", std::nullopt},
        {R"({"a":1,"a":2})", JsonError::DuplicateKey},
        {R"({"o":{"k":1,"k":1}})", JsonError::DuplicateKey},
        {R"([{"k":1},{"k":1}])", std::nullopt},  // the same key in two objects is fine
        {R"({"a":1} x)", JsonError::Syntax},
        {R"({"a":1}{})", JsonError::Syntax},
        {R"({"a":1,})", JsonError::Syntax},
        {"", JsonError::Syntax},
        {"\"\xff\"", JsonError::Syntax},     // not UTF-8
        {R"("\ud800")", JsonError::Syntax},  // lone surrogate
        {"// c\n{}", JsonError::Syntax},
        {std::string("{\"v\":1}\0junk{", 13), JsonError::Syntax},  // a NUL does not end the text
        {std::string("[1,2]\0\0", 7), JsonError::Syntax},
        {std::string("{\"a\":1\0}", 8), JsonError::Syntax},
        {"\xEF\xBB\xBF{}", JsonError::Syntax},  // byte order mark
        {R"({"a":"\u0000"})", std::nullopt},    // an escaped NUL is fine
        {std::string(32, '[') + std::string(32, ']'), std::nullopt},
        {std::string(33, '[') + std::string(33, ']'), JsonError::TooDeep},
    };
    for (const auto& c : cases) {
        auto r = parse_json(c.text);
        if (c.error) {
            ASSERT_FALSE(r.has_value()) << c.text;
            EXPECT_EQ(r.error(), *c.error) << c.text;
        } else {
            EXPECT_TRUE(r.has_value()) << c.text;
        }
    }
}

TEST(Json, NumbersKeepTheirKind) {
    auto r = parse_json(R"({"u":18446744073709551615,"i":-1,"f":1.0,"e":1e2,"big":18446744073709551616})");
    ASSERT_TRUE(r);
    const json& v = *r;
    EXPECT_EQ(as_u64(v["u"]), 18446744073709551615ull);
    EXPECT_FALSE(as_u64(v["i"]));
    EXPECT_FALSE(as_u64(v["f"]));
    EXPECT_FALSE(as_u64(v["e"]));
    EXPECT_FALSE(as_u64(v["big"]));
}

TEST(Json, CompactWritingInByteOrderOrFixedOrder) {
    json j = {{"b", 1}, {"a", "x/\n\x01\x7f\xc3\xa9"}, {"B", nullptr}, {"\xc3\xa9", true}};
    EXPECT_EQ(write_json(j), "{\"B\":null,\"a\":\"x/\\n\\u0001\x7f\xc3\xa9\",\"b\":1,\"\xc3\xa9\":true}");
    ordered_json o;
    o["z"] = 1;
    o["a"] = 2;
    EXPECT_EQ(write_json(o), R"({"z":1,"a":2})");
}

TEST(Json, ArrayElementOrNull) {
    const json message = json::array({"OK", "id", true});
    EXPECT_EQ(array_element(message, 0), "OK");
    EXPECT_EQ(array_element(message, 2), true);
    EXPECT_TRUE(array_element(message, 3).is_null());
    EXPECT_TRUE(array_element(json::array(), 0).is_null());
    EXPECT_TRUE(array_element(json{{"0", 1}}, 0).is_null());  // an object has no elements
    EXPECT_TRUE(array_element(json("OK"), 0).is_null());
}

}  // namespace
}  // namespace vemo
