#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "common/json.hpp"
#include "common/url.hpp"
#include "support/paths.hpp"
#include "support/process.hpp"

namespace vemo {
namespace {

std::string href_of(std::string_view text, const UrlOptions& options = {}) {
    auto u = parse_url(text, options);
    return u ? u->href : std::string("<refused>");
}

TEST(Url, NormalisesTheWayBrowsersDo) {
    struct Case {
        const char* in;
        const char* href;
    };
    const Case cases[] = {
        {"WSS://Relay.EXAMPLE.com:443", "wss://relay.example.com/"},
        {"wss://relay.example.com:0443/a/./b/../c", "wss://relay.example.com/a/c"},
        {"  https://example.com/\t\n ", "https://example.com/"},
        {"https:example.com", "https://example.com/"},
        {"https:\\\\example.com\\a\\b", "https://example.com/a/b"},
        {"https://a@b@example.com/", "https://a%40b@example.com/"},
        {"https://user:pa:ss@example.com/", "https://user:pa%3Ass@example.com/"},
        {"http://0x7f.1/", "http://127.0.0.1/"},
        {"http://2130706433/", "http://127.0.0.1/"},
        {"http://0177.0.0.1./", "http://127.0.0.1/"},
        {"ws://[0:0:0:0:0:0:0:1]:80/", "ws://[::1]/"},
        {"wss://[::FFFF:1.2.3.4]/", "wss://[::ffff:102:304]/"},
        {"https://b\xC3\xBC"
         "cher.example/",
         "https://xn--bcher-kva.example/"},
        {"https://%41.example/", "https://a.example/"},
        {"https://example.com/a b?c d#e f", "https://example.com/a%20b?c%20d#e%20f"},
        {"https://example.com/%2e%2E/x", "https://example.com/x"},
        {"vemo://ABCdef?relay=wss%3A%2F%2Fa.b%2F", "vemo://ABCdef?relay=wss%3A%2F%2Fa.b%2F"},
        {"vemo:opaque path", "vemo:opaque path"},
        {"vemo:/.//x", "vemo:/.//x"},
        {"https://example.com:65536/", "<refused>"},
        {"https://example.com:12a/", "<refused>"},
        {"https://exa mple.com/", "<refused>"},
        {"https://example.123/", "<refused>"},
        {"https://1.2.3.256/", "<refused>"},
        {"https:///", "<refused>"},
        {"https://user@/", "<refused>"},
        {"/relative/path", "<refused>"},
        {"file:///etc/passwd", "<refused>"},
        {"https://[::1/", "<refused>"},
        {"https://ex\xFF"
         "ample.com/",
         "<refused>"},
        // A NUL in a name that goes through IDNA must refuse the URL, not cut the name short.
        {"wss://relay.\xC3\xA9xample.com%00.attacker.example/", "<refused>"},
        {"https://ex%00ample.xn--p1ai/", "<refused>"},
        {"ws://0%00256.b\xC3\x9F.example/", "<refused>"},
    };
    for (const auto& c : cases) EXPECT_EQ(href_of(c.in), c.href) << c.in;
    const std::string raw_nul("https://a.xn--p1ai\0.attacker.example/", 37);
    EXPECT_EQ(href_of(raw_nul), "<refused>");
}

TEST(Url, FieldsOriginAndPorts) {
    auto u = parse_url("WSS://u:p@[::1]:8443/x?y#z");
    ASSERT_TRUE(u);
    EXPECT_EQ(u->scheme, "wss");
    EXPECT_EQ(u->username, "u");
    EXPECT_EQ(u->password, "p");
    EXPECT_EQ(u->host_kind, HostKind::Ipv6);
    EXPECT_EQ(u->host, "[::1]");
    EXPECT_EQ(u->host_name(), "::1");
    EXPECT_EQ(u->port, 8443);
    EXPECT_EQ(u->path, "/x");
    EXPECT_EQ(u->query, "y");
    EXPECT_EQ(u->fragment, "z");
    EXPECT_EQ(u->origin(), "wss://[::1]:8443");
    EXPECT_EQ((*u->ipv6())[15], 1);

    auto d = parse_url("https://example.com:443");
    ASSERT_TRUE(d);
    EXPECT_FALSE(d->port);
    EXPECT_EQ(d->port_or_default(), 443);
    EXPECT_EQ(d->origin(), "https://example.com");
    EXPECT_FALSE(d->query);

    auto v4 = parse_url("ws://127.1:7000");
    ASSERT_TRUE(v4);
    EXPECT_EQ(v4->host_kind, HostKind::Ipv4);
    EXPECT_EQ(*v4->ipv4(), (std::array<std::uint8_t, 4>{127, 0, 0, 1}));

    auto node = parse_url("vemo://key?relay=x");
    ASSERT_TRUE(node);
    EXPECT_EQ(node->host_kind, HostKind::Opaque);
    EXPECT_EQ(node->path, "");
    EXPECT_EQ(node->origin(), "null");
}

TEST(Url, NumericLastLabelKeptAsDomainOnlyWhenAsked) {
    EXPECT_EQ(href_of("wss://relay.example.123"), "<refused>");
    UrlOptions keep{.numeric_last_label_is_domain = true};
    EXPECT_EQ(href_of("wss://Relay.Example.123", keep), "wss://relay.example.123/");
    auto u = parse_url("wss://1.2.3.4", keep);  // a real address stays an address
    ASSERT_TRUE(u);
    EXPECT_EQ(u->host_kind, HostKind::Ipv4);
}

TEST(Url, FormEncoding) {
    EXPECT_EQ(form_encode("wss://a.b/c d*~"), "wss%3A%2F%2Fa.b%2Fc+d*%7E");
    EXPECT_EQ(form_encode("\xC3\xA9"), "%C3%A9");
    auto pairs = parse_form("relay=wss%3A%2F%2Fa&&x=1+2=3&flag&bad=%zz%4");
    ASSERT_EQ(pairs.size(), 4u);
    EXPECT_EQ(pairs[0], (std::pair<std::string, std::string>{"relay", "wss://a"}));
    EXPECT_EQ(pairs[1], (std::pair<std::string, std::string>{"x", "1 2=3"}));
    EXPECT_EQ(pairs[2], (std::pair<std::string, std::string>{"flag", ""}));
    EXPECT_EQ(pairs[3], (std::pair<std::string, std::string>{"bad", "%zz%4"}));
    for (std::string s : {"a b&c=d", "\x01\x7f/%+", "\xC3\xA9t\xC3\xA9"})
        EXPECT_EQ(parse_form("k=" + form_encode(s))[0].second, s);
}

// The same table through Node's URL: every text it accepts must give the same parts here, and
// every text it refuses must be refused here. The few names IDNA reads more strictly here are
// listed apart.
TEST(Url, AgreesWithNodeUrl) {
    auto node = test::find_node();
    if (!node) GTEST_SKIP() << "node is not installed; the differential URL check needs it";
    const std::vector<std::string> inputs = {
        "wss://relay.example.com",
        "WSS://RELAY.Example.COM:443/",
        "wss://relay.example.com:444",
        "ws://localhost:7777",
        "ws://[::1]:80",
        "ws://127.0.0.1:0",
        "wss://relay.example.com/path/../x/./y",
        "wss://relay.example.com/a%2fb",
        "wss://relay.example.com/%2e/%2E%2e/z",
        "wss://relay.example.com?",
        "wss://relay.example.com/?a=b#",
        "wss://user@relay.example.com",
        "wss://:pw@relay.example.com",
        "wss://a@b@relay.example.com",
        "wss://relay.example.com:",
        "wss://relay.example.com:00443",
        "wss://relay.example.com:65535",
        "wss://relay.example.com:65536",
        "wss://relay.example.com:-1",
        "wss://relay.example.123",
        "wss://relay.example.0x1f",
        "wss://0x7f.0.0.1",
        "wss://0177.1",
        "wss://4294967295",
        "wss://4294967296",
        "wss://1.2.3.4.5",
        "wss://1.2.3",
        "wss://09.1.1.1",
        "wss://relay.example.com.",
        "wss://.",
        "wss://..",
        "wss://[::ffff:10.0.0.1]",
        "wss://[1:2:3:4:5:6:7:8]",
        "wss://[1::2::3]",
        "wss://[::1]x",
        "wss://[fe80::1%25eth0]",
        "wss://b\xC3\xBC"
        "cher.example",
        "wss://xn--bcher-kva.example",
        "wss://xn--zz.example",
        "wss://BÜCHER.example",
        "wss://a-.example",
        "wss://_x.example",
        "wss://a b.example",
        "wss://a%20b.example",
        "wss://a%2eb.example",
        "wss://a|b.example",
        "wss://a^b.example",
        "wss://a<b.example",
        "wss://a*b.example",
        "wss:relay.example.com",
        "wss:/relay.example.com",
        "wss:////relay.example.com",
        "wss:\\\\relay.example.com\\x",
        "https://example.com/a b/c\"d<e>f`g{h}i|j^k[l]m",
        "https://example.com/?q=a b\"'<>`{}|^[]",
        "https://example.com/#f a\"<>`{}|^#",
        "https://example.com/\xC3\xA9?\xC3\xA9#\xC3\xA9",
        "https://example.com/\x7f",
        "https://ex\tam\nple.com/",
        " \x01https://example.com/\x02 ",
        "https://u:p@example.com/",
        "https://u%3a:p%40@example.com/",
        "https://us er:p;w=x@example.com",
        "https://example.com/v1/public/credentials",
        "https://example.com/v1/public/credentials/",
        "https://example.com//x",
        "https://example.com/a/..",
        "https://example.com/a/.",
        "https://example.com/a/%2e",
        "http://example.com:80",
        "http://example.com:443",
        "https://EXAMPLE.com:443/",
        "https://example.com:8443",
        "https://127.0.0.1",
        "http://[::1]/",
        "vemo://abcd?relay=wss%3A%2F%2Fa.b%2F&relay=x",
        "vemo://ABCD/",
        "vemo://abcd:1/",
        "vemo://u@abcd",
        "vemo://abcd#f",
        "vemo:abcd",
        "vemo:",
        "vemo://",
        "vemo:///",
        "vemo://a b",
        "vemo://a%zz",
        "vemo://ab\xC3\xA9",
        "vemo://[::1]",
        "vemo://[x]",
        "vemo:/.//x",
        "vemo://h/a/../b",
        "VEMO://h?x y",
        "gallivon://join#vemo=abc",
        "turn:example.com:3478?transport=udp",
        "1wss://x",
        "://x",
        "",
        "   ",
        "ws://",
        "https://@example.com",
        "https://user@",
        "https://example.com:80:80",
        "https://ab--c.example",
        "https://xn--a.example",
        "https://a\xC2\xAD.example",
        "https://\xC3\x9F.example",
        "https://a\xE3\x80\x82"
        "example",
        "https://a\xF0\x9F\x98\x80.example",
        "https://\xEF\xBC\xA1.example",
        "https://\xC3\xA9%00.example.com/",
        "wss://relay.\xC3\xA9xample.com%00.attacker.example",
        "ws://255%00.\xC3\xA9.example",
    };
    // Names that browsers take and libidn2's IDNA 2008 refuses (symbols such as emoji).
    const std::vector<std::string> stricter_here = {"https://a\xF0\x9F\x98\x80.example"};

    json arr = json::array();
    for (const auto& s : inputs) arr.push_back(s);
    test::ProcessOptions opts;
    opts.env = test::current_environment();
    opts.stdin_text = write_json(arr);
    auto r = test::run_process({*node, test::source_dir() + "/tests/js/link/url.mjs"}, opts);
    ASSERT_EQ(r.status, 0) << r.err;
    auto parsed = parse_json(r.out);
    ASSERT_TRUE(parsed);
    ASSERT_EQ(parsed->size(), inputs.size());
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        const json& expect = (*parsed)[i];
        const std::string& in = inputs[i];
        auto ours = parse_url(in);
        if (expect.is_null()) {
            EXPECT_FALSE(ours) << "Node refuses, we accept: " << in << " -> " << ours->href;
            continue;
        }
        if (std::find(stricter_here.begin(), stricter_here.end(), in) != stricter_here.end()) {
            EXPECT_FALSE(ours) << in;
            continue;
        }
        ASSERT_TRUE(ours) << "Node accepts, we refuse: " << in << " -> " << expect["href"];
        EXPECT_EQ(ours->href, expect["href"]) << in;
        EXPECT_EQ(ours->scheme + ":", expect["protocol"]) << in;
        EXPECT_EQ(ours->username, expect["username"]) << in;
        EXPECT_EQ(ours->password, expect["password"]) << in;
        EXPECT_EQ(ours->host, expect["hostname"]) << in;
        EXPECT_EQ(ours->port ? std::to_string(*ours->port) : "", expect["port"]) << in;
        EXPECT_EQ(ours->path, expect["pathname"]) << in;
        EXPECT_EQ(ours->query && !ours->query->empty() ? "?" + *ours->query : "", expect["search"]) << in;
        EXPECT_EQ(ours->fragment && !ours->fragment->empty() ? "#" + *ours->fragment : "", expect["hash"]) << in;
        EXPECT_EQ(ours->origin(), expect["origin"]) << in;
        auto again = parse_url(ours->href);
        ASSERT_TRUE(again) << in;
        EXPECT_EQ(again->href, ours->href) << in;
    }
}

}  // namespace
}  // namespace vemo
