/*
 * Covers the TURN offer rules: the JSON content of a TurnOffer, and check_turn_offer's limits on
 * its credentials URL, TURN URLs and note. It also tests check_https_link for plain https links
 * and build_turn_offer_tags for the offer's tags. offer() supplies a passing offer, so each case
 * changes one part of it.
 */
#include <gtest/gtest.h>

#include "helpers.hpp"
#include "link/turn_offer.hpp"

namespace vemo::link {
namespace {

TurnOffer offer(std::string credentials = "https://relay.example.com/v1/public/credentials",
                std::vector<std::string> urls = {"turn:relay.example.com:3478?transport=udp"},
                std::optional<std::string> note = std::nullopt) {
    return {std::move(credentials), std::move(urls), std::move(note)};
}

TEST(TurnOffer, ContentJson) {
    // Keys come out in the fixed order credentials, urls, note. An absent note is left out, and
    // quotes inside a note are escaped.
    EXPECT_EQ(
        turn_offer_content(offer()),
        R"({"credentials":"https://relay.example.com/v1/public/credentials","urls":["turn:relay.example.com:3478?transport=udp"]})");
    EXPECT_EQ(
        turn_offer_content(
            offer("https://a.example/v1/public/credentials", {"turn:a.example", "turns:a.example:5349"}, "Hi \"you\"")),
        R"({"credentials":"https://a.example/v1/public/credentials","urls":["turn:a.example","turns:a.example:5349"],"note":"Hi \"you\""})");
}

TEST(TurnOffer, CredentialsUrlRules) {
    struct Case {
        std::string url;
        LinkError expect;  // 255: passes
    };
    // The path must be exactly /v1/public/credentials with no trailing slash, and the host a
    // lowercase multi-label name with no reserved, numeric or xn-- label. Any explicit port,
    // userinfo, query, fragment or the http scheme is Invalid, while a 239-character host is
    // TooLarge rather than Invalid.
    const Case cases[] = {
        {"https://relay.example.com/v1/public/credentials", LinkError{255}},
        {"https://ab.cd/v1/public/credentials", LinkError{255}},
        {"https://relay.example.com/v1/public/credentials/", LinkError::Invalid},
        {"https://Relay.example.com/v1/public/credentials", LinkError::Invalid},
        {"https://relay.local/v1/public/credentials", LinkError::Invalid},
        {"https://relay.example.123/v1/public/credentials", LinkError::Invalid},
        {"https://relay/v1/public/credentials", LinkError::Invalid},
        {"https://1.2.3.4/v1/public/credentials", LinkError::Invalid},
        {"https://xn--bcher-kva.example/v1/public/credentials", LinkError::Invalid},
        {"https://relay.example.com:8443/v1/public/credentials", LinkError::Invalid},
        {"https://relay.example.com:443/v1/public/credentials", LinkError::Invalid},
        {"https://u@relay.example.com/v1/public/credentials", LinkError::Invalid},
        {"https://relay.example.com/v1/public/credentials?x", LinkError::Invalid},
        {"https://relay.example.com/v1/public/credentials#x", LinkError::Invalid},
        {"http://relay.example.com/v1/public/credentials", LinkError::Invalid},
        {"https://a_b.example/v1/public/credentials", LinkError::Invalid},
        {"https://" + std::string(235, 'a') + ".com/v1/public/credentials", LinkError::TooLarge},
    };
    for (const auto& c : cases) {
        auto o = offer(c.url, {"turn:" + c.url.substr(8, c.url.find('/', 8) - 8)});
        auto r = check_turn_offer(o);
        if (c.expect == LinkError{255}) {
            EXPECT_TRUE(r) << c.url;
        } else {
            ASSERT_FALSE(r) << c.url;
            EXPECT_EQ(r.error(), c.expect) << c.url;
        }
    }
}

TEST(TurnOffer, TurnUrlAndNoteRules) {
    struct Case {
        std::vector<std::string> urls;
        std::optional<std::string> note;
        LinkError expect;  // 255: passes
    };
    const std::string h = "relay.example.com";
    // Shown passing: turn with no port or 3478, and turns with 5349 or 443. A TURN host may differ
    // from the credentials host in case but not in name. Zero or five URLs, or an over-long URL,
    // give TooLarge.
    const Case cases[] = {
        {{"turns:" + h + ":5349"}, std::nullopt, LinkError{255}},
        {{"turn:" + h}, std::nullopt, LinkError{255}},
        {{"turns:" + h + ":443?transport=tcp", "turn:RELAY.Example.COM:3478?transport=udp"}, "é ok", LinkError{255}},
        {{"turns:" + h + "?transport=udp"}, std::nullopt, LinkError::Invalid},
        {{"turn:" + h + ":3479"}, std::nullopt, LinkError::Invalid},
        {{"turn:" + h + "?transport=sctp"}, std::nullopt, LinkError::Invalid},
        {{"stun:" + h}, std::nullopt, LinkError::Invalid},
        {{"turn:other.example.com"}, std::nullopt, LinkError::Invalid},
        {{"turn:" + h + ":"}, std::nullopt, LinkError::Invalid},
        {{}, std::nullopt, LinkError::TooLarge},
        {std::vector<std::string>(5, "turn:" + h), std::nullopt, LinkError::TooLarge},
        {{"turn:" + h + "?" + std::string(250, 'x')}, std::nullopt, LinkError::TooLarge},
        {{"turn:" + h}, "line\nbreak", LinkError::TooLarge},
        {{"turn:" + h}, "c1 \xC2\x85", LinkError::TooLarge},
        {{"turn:" + h}, "del \x7f", LinkError::TooLarge},
        {{"turn:" + h}, std::string(141, 'n'), LinkError::TooLarge},
        {{"turn:" + h}, std::string(140, 'n'), LinkError{255}},
    };
    for (const auto& c : cases) {
        auto r = check_turn_offer(offer("https://relay.example.com/v1/public/credentials", c.urls, c.note));
        // A failure label; a missing note prints as nothing.
        const std::string what = c.urls.empty() ? "(none)" : c.urls[0] + " " + c.note.value_or("");
        if (c.expect == LinkError{255}) {
            EXPECT_TRUE(r) << what;
        } else {
            ASSERT_FALSE(r) << what;
            EXPECT_EQ(r.error(), c.expect) << what;
        }
    }
}

TEST(TurnOffer, HttpsLinks) {
    for (const char* ok : {"https://example.com/", "https://example.com/privacy", "https://a-b.example.org/p/x_y.z~"})
        EXPECT_TRUE(check_https_link(ok)) << ok;
    // Refused: an empty path, doubled or dot segments, a query, fragment, port or userinfo, an
    // uppercase host, http, a reserved, numeric or single label, a leading hyphen, an xn-- label,
    // a space and any percent escape.
    for (const char* bad :
         {"https://example.com", "https://example.com//x", "https://example.com/./x", "https://example.com/a/..",
          "https://example.com/?q", "https://example.com/#f", "https://example.com:443/", "https://u@example.com/",
          "https://Example.com/", "http://example.com/", "https://example.local/", "https://example.123/",
          "https://example/", "https://-a.example.com/", "https://xn--bcher-kva.example/", "https://example.com/a b",
          "https://example.com/%41"})
        EXPECT_FALSE(check_https_link(bad)) << bad;
    EXPECT_FALSE(check_https_link("https://example.com/" + std::string(237, 'a')));
    EXPECT_TRUE(check_https_link("https://example.com/" + std::string(236, 'a')));
}

TEST(TurnOffer, Tags) {
    auto open =
        build_turn_offer_tags(OfferStatus::Open, std::string("DE"), std::string("https://example.com/privacy"), 1000);
    ASSERT_TRUE(open);
    EXPECT_EQ(*open, (Tags{{"d", "vemo-turn"},
                           {"v", "1"},
                           {"status", "open"},
                           {"auth", "public"},
                           {"expiration", "8200"},
                           {"g", "DE"},
                           {"privacy", "https://example.com/privacy"}}));
    // Without country and privacy, five tags remain. UINT64_MAX - 100 plus 7200 would overflow,
    // and the expiration is held at UINT64_MAX instead of wrapping.
    auto withdrawn = build_turn_offer_tags(OfferStatus::Withdrawn, std::nullopt, std::nullopt, UINT64_MAX - 100);
    ASSERT_TRUE(withdrawn);
    EXPECT_EQ(withdrawn->size(), 5u);
    EXPECT_EQ((*withdrawn)[2][1], "withdrawn");
    EXPECT_EQ((*withdrawn)[4][1], "18446744073709551615");
    // A country must be exactly two uppercase letters.
    for (const char* bad : {"de", "D", "DEU", "D1"})
        EXPECT_EQ(build_turn_offer_tags(OfferStatus::Open, std::string(bad), std::nullopt, 1).error(),
                  LinkError::Invalid);
    // A privacy link must pass the https link rules, so http fails.
    EXPECT_EQ(build_turn_offer_tags(OfferStatus::Open, std::nullopt, std::string("http://x.com/"), 1).error(),
              LinkError::Invalid);
}

}  // namespace
}  // namespace vemo::link
