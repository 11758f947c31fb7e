#include <gtest/gtest.h>

#include "helpers.hpp"
#include "link/relay_set.hpp"

namespace vemo::link {
namespace {

const std::string key = test_support::identity_of('k').public_key_hex();

LinkResult<RelaySet> check(std::vector<std::string> relays, bool loopback = false) {
    return check_relay_set(key, relays, loopback);
}

TEST(RelaySet, CanonicalSortedAndDistinct) {
    // Canonical form: the host is lowercased, an empty path becomes "/", "/path/../x" is resolved
    // to "/x", and the UTF-8 host is turned into its xn-- form. The output is sorted whatever the
    // input order.
    auto set = check({"wss://Relay.Two.example", "wss://relay.one.example/path/../x",
                      "wss://b\xC3\xBC"
                      "cher.example"});
    ASSERT_TRUE(set);
    EXPECT_EQ(set->key, key);
    EXPECT_EQ(set->relays, (std::vector<std::string>{"wss://relay.one.example/x", "wss://relay.two.example/",
                                                     "wss://xn--bcher-kva.example/"}));
    // These name the same relay once case and the default port are set aside, and the duplicate
    // makes the whole set Invalid rather than being merged.
    EXPECT_EQ(check({"wss://RELAY.example.com", "wss://relay.example.com:443"}).error(), LinkError::Invalid);
    EXPECT_EQ(check({"wss://a.example/p"})->relays[0], "wss://a.example/p");
}

TEST(RelaySet, Refusals) {
    struct Case {
        std::vector<std::string> relays;
        bool loopback;
        LinkError expect;
    };
    // The 24-character prefix plus 233 letters gives 257 characters, one past the 256 that pass
    // below.
    const std::string long_relay = "wss://relay.example.com/" + std::string(257 - 24, 'a');
    const Case cases[] = {
        {{}, false, LinkError::TooLarge},
        {{"wss://a.example", "wss://b.example", "wss://c.example", "wss://d.example", "wss://e.example"},
         false,
         LinkError::TooLarge},
        {{"wss://relay.test"}, false, LinkError::Invalid},
        {{"wss://relay.localhost"}, false, LinkError::Invalid},
        {{"wss://relay.internal"}, false, LinkError::Invalid},
        {{"wss://1.2.3.4"}, false, LinkError::Invalid},
        {{"wss://[2001:db8::1]"}, false, LinkError::Invalid},
        {{"wss://localhost"}, true, LinkError::Invalid},
        {{"wss://relay"}, false, LinkError::Invalid},
        {{"wss://relay.example.com."}, false, LinkError::Invalid},
        {{"ws://relay.example.com"}, false, LinkError::Invalid},
        {{"https://relay.example.com"}, false, LinkError::Invalid},
        {{"ws://localhost:7000"}, false, LinkError::Invalid},
        {{"wss://relay.example.com?x=1"}, false, LinkError::Invalid},
        {{"wss://relay.example.com/?"}, false, LinkError::Invalid},
        {{"wss://relay.example.com#f"}, false, LinkError::Invalid},
        {{"wss://u:p@relay.example.com"}, false, LinkError::Invalid},
        {{"not a url"}, false, LinkError::Invalid},
        {{"wss://relay.b\xC3\xBC"
          "cher.example%00.attacker.example"},
         false,
         LinkError::Invalid},
        {{long_relay}, false, LinkError::Invalid},
        {{"ws://localhost/" + std::string(250, 'a')}, true, LinkError::Invalid},
    };
    for (const auto& c : cases) {
        auto r = check(c.relays, c.loopback);
        ASSERT_FALSE(r) << (c.relays.empty() ? "" : c.relays[0]);
        EXPECT_EQ(r.error(), c.expect) << (c.relays.empty() ? "" : c.relays[0]);
    }
    EXPECT_EQ(long_relay.size(), 257u);
    EXPECT_TRUE(check({long_relay.substr(0, 256)}));
    // The key is judged too: uppercase hex is an Encoding error, while 64 lowercase 'f's are valid
    // hex yet refused as Crypto.
    EXPECT_EQ(check_relay_set(std::string(64, 'F'), {"wss://a.example"}, false).error(), LinkError::Encoding);
    EXPECT_EQ(check_relay_set(std::string(64, 'f'), {"wss://a.example"}, false).error(), LinkError::Crypto);
}

TEST(RelaySet, LoopbackOnlyInLocalTestAndNumericLastLabels) {
    // Loopback hosts, whether a name or an IPv4 or IPv6 literal, pass only with loopback on.
    for (const char* r : {"ws://localhost:7000", "ws://127.0.0.1:7000/x", "ws://[::1]:7000"}) {
        EXPECT_TRUE(check({r}, true)) << r;
        EXPECT_FALSE(check({r}, false)) << r;
    }
    // Browsers refuse such a host as a bad IPv4 address; relay sets keep it as a name.
    auto numeric = check({"wss://relay.example.123"});
    ASSERT_TRUE(numeric);
    EXPECT_EQ(numeric->relays[0], "wss://relay.example.123/");
    // is_reserved_tld calls "123" reserved, yet the relay set above kept that name, so the relay
    // check does not refuse every label the helper flags.
    EXPECT_TRUE(is_reserved_tld("123"));
}

TEST(RelaySet, NodeUriRoundTrip) {
    // The space is "%20" in the canonical relay and is encoded again to "%2520" in the URI. Relays
    // appear sorted, each as its own relay= parameter.
    auto set = check({"wss://relay.two.example/a b", "wss://relay.one.example"}).value();
    auto uri = node_uri(set).value();
    EXPECT_EQ(
        uri, "vemo://" + key + "?relay=wss%3A%2F%2Frelay.one.example%2F&relay=wss%3A%2F%2Frelay.two.example%2Fa%2520b");
    auto back = parse_node_uri(uri, false);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, set);
    // A "/" after the key and an unencoded relay value are accepted as well.
    EXPECT_EQ(*parse_node_uri("vemo://" + key + "/?relay=wss://relay.one.example", false),
              check({"wss://relay.one.example"}).value());
}

TEST(RelaySet, NodeUriRefusals) {
    const std::string r = "?relay=wss%3A%2F%2Fa.example";
    std::string upper = key;
    for (auto& c : upper) c = static_cast<char>(std::toupper(c));
    struct Case {
        std::string text;
        LinkError expect;
    };
    // No relay, or an empty query, is TooLarge like an empty set, and so is an over-long URI. Any
    // other departure from the plain form is Invalid.
    const Case cases[] = {
        {"vemo://" + upper + r, LinkError::Encoding},
        {"vemo://" + key, LinkError::TooLarge},
        {"vemo://" + key + "?", LinkError::TooLarge},
        {"vemos://" + key + r, LinkError::Invalid},
        {"vemo://u@" + key + r, LinkError::Invalid},
        {"vemo://" + key + ":1" + r, LinkError::Invalid},
        {"vemo://" + key + r + "#x", LinkError::Invalid},
        {"vemo://" + key + "/x" + r, LinkError::Invalid},
        {"vemo://" + key + r + "&other=1", LinkError::Invalid},
        {"vemo:" + key + r, LinkError::Invalid},
        {"vemo://" + key + "?relay=wss%3A%2F%2Fa.test", LinkError::Invalid},
        {"vemo://" + key + r + std::string(2048, 'x'), LinkError::TooLarge},
    };
    for (const auto& c : cases) {
        auto p = parse_node_uri(c.text, false);
        ASSERT_FALSE(p) << c.text;
        EXPECT_EQ(p.error(), c.expect) << c.text;
    }
    // Built without check_relay_set, so relays far past 256 characters reach node_uri, which
    // refuses a URI that long.
    RelaySet huge{key, {"wss://a.example/" + std::string(1000, 'a'), "wss://b.example/" + std::string(1000, 'b')}};
    EXPECT_EQ(node_uri(huge).error(), LinkError::TooLarge);
}

TEST(RelaySet, HostNameRules) {
    EXPECT_TRUE(is_dns_name("node-1.example"));
    for (const char* bad : {"a_b.example", "-a.example", "a-.example", "example", "A.example", "a..b", ".a.b", "a.b."})
        EXPECT_FALSE(is_dns_name(bad)) << bad;
    // Labels of 63, 63 and 1 characters with dots make 129 characters, which fail. The
    // 128-character substring passes, so the whole name is capped at 128.
    std::string long_name = std::string(63, 'a') + "." + std::string(63, 'b') + ".c";
    EXPECT_EQ(long_name.size(), 129u);
    EXPECT_FALSE(is_dns_name(long_name));
    EXPECT_TRUE(is_dns_name(long_name.substr(1)));
    // check_host_labels is looser than is_dns_name: it refuses uppercase and edge hyphens, but it
    // passes an empty label, an underscore and a 64-character label.
    EXPECT_FALSE(check_host_labels({"Ab-", "-c"}));
    EXPECT_TRUE(check_host_labels({"a", ""}));
    EXPECT_TRUE(check_host_labels({"xn--abc", "com"}));
    EXPECT_TRUE(check_host_labels({"a_b"}));
    EXPECT_TRUE(check_host_labels({std::string(64, 'a')}));
    // is_reserved_tld is case-sensitive. The empty label, all-digit labels and the listed names
    // are reserved, while "Test" and "1a" are not.
    for (const char* r : {"", "0", "123", "test", "local", "invalid", "internal", "localhost"})
        EXPECT_TRUE(is_reserved_tld(r)) << r;
    for (const char* ok : {"com", "Test", "1a", "example"}) EXPECT_FALSE(is_reserved_tld(ok)) << ok;
}

}  // namespace
}  // namespace vemo::link
