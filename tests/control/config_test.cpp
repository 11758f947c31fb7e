// The control client configuration and the pure codecs under the relay client: proxy text,
// control CA file, PEM sections, SOCKS5 bytes and the relay address rule.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include "common/base64.hpp"
#include "service/control/client_config.hpp"
#include "service/control/pem.hpp"
#include "service/control/relay_address.hpp"
#include "service/control/socks5.hpp"
#include "support/paths.hpp"
#include "test_pki.hpp"

namespace vemo::control {
namespace {

using test::TempDir;

// Each text goes through control_client_config as the proxy setting. Only a numeric IPv4 address
// or a bracketed IPv6 address, followed by a port, is accepted. Host names, a missing port, signs,
// spaces, leading zeros and named scopes are all rejected.
TEST(ProxySetting, Table) {
    // The defaults of v6, port and scope let a rejected case give only its text and false.
    struct Case {
        const char* text;
        bool ok;
        bool v6 = false;
        std::uint16_t port = 0;
        std::uint32_t scope = 0;
    };
    // The scope after '%' must be a number: "[fe80::1%2]:9050" gives scope_id 2, while "%eth0" and
    // an empty "%" fail. Port 0 and port 65535 are the ends of the accepted range, and 65536 is
    // one past it.
    const Case cases[] = {
        {"127.0.0.1:1080", true, false, 1080},
        {"10.1.2.3:0", true, false, 0},
        {"192.0.2.1:65535", true, false, 65535},
        {"[::1]:9050", true, true, 9050},
        {"[fe80::1%2]:9050", true, true, 9050, 2},
        {"[::ffff:127.0.0.1]:80", true, true, 80},
        {"localhost:1080", false},
        {"proxy.example.com:1080", false},
        {"127.0.0.1", false},
        {"[::1]", false},
        {"::1:1080", false},
        {"127.0.0.1:65536", false},
        {"127.0.0.1:", false},
        {"127.0.0.1:+80", false},
        {"127.0.0.1:8 0", false},
        {"01.2.3.4:80", false},
        {"1.2.3:80", false},
        {"[fe80::1%eth0]:80", false},
        {"[fe80::1%]:80", false},
        {"[::1]80", false},
        {"[]:80", false},
        {" 127.0.0.1:80", false},
    };
    // Every rejected case must report the same message, so one check covers them all.
    for (const auto& c : cases) {
        auto r = control_client_config(false, std::string(c.text), std::nullopt);
        ASSERT_EQ(bool(r), c.ok) << c.text;
        if (!r) {
            EXPECT_EQ(r.error().message, "invalid socket address syntax") << c.text;
            continue;
        }
        ASSERT_TRUE(r->proxy) << c.text;
        EXPECT_EQ(r->proxy->ip.is_v6(), c.v6) << c.text;
        EXPECT_EQ(r->proxy->port, c.port) << c.text;
        EXPECT_EQ(r->proxy->scope_id, c.scope) << c.text;
        // The third argument, the CA file path, is absent here, so the result has no TLS part even
        // when a proxy is set.
        EXPECT_FALSE(r->tls) << "no CA file, no TLS part";
    }
    auto v4 = SocketAddress::parse_scoped("192.0.2.7:1");
    ASSERT_TRUE(v4);
    EXPECT_EQ(v4->ip.v4_octets(), (std::array<std::uint8_t, 4>{192, 0, 2, 7}));
}

// An absent setting and an empty string both mean no proxy. The first argument, true here, comes
// back as local_test.
TEST(ProxySetting, EmptyOrAbsentMeansDirect) {
    for (auto text : {std::optional<std::string>{}, std::optional<std::string>{""}}) {
        auto r = control_client_config(true, text, std::nullopt);
        ASSERT_TRUE(r);
        EXPECT_FALSE(r->proxy);
        EXPECT_TRUE(r->local_test);
    }
}

// This builds a test PKI in dir and returns the CA certificate's PEM text. ControlCaFile later
// reads server.key from the same directory.
std::string certificate_pem(const TempDir& dir) {
    auto pki = test::make_test_pki(dir, "relay.example.com");
    return test::read_text_file(pki.ca_cert);
}

// Returns s repeated n times. It is used to stack identical certificates up to the count limit.
std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// Explanatory text that fills a file up to an exact size in front of its PEM sections.
std::string padded_to(std::size_t size, const std::string& pem) {
    // The filler is made of lines of at most 64 bytes, each ending in '\n'. The last line is cut
    // short so that filler plus pem is exactly size. For example, with 130 bytes to fill, the
    // lines are 64, 64 and then 2 ("x\n"). If pem alone already reaches size, no filler is added.
    std::string filler;
    while (filler.size() + pem.size() < size) {
        std::size_t line = std::min<std::size_t>(64, size - pem.size() - filler.size());
        filler += std::string(line - 1, 'x') + "\n";
    }
    return filler + pem;
}

// The limits shown here are 262144 bytes for the file and 16 certificate sections. In the
// "seventeenth before a broken section" case, the count error wins over the malformed section that
// follows it. So sections are counted as they are read, and reading stops at the seventeenth
// before the broken one is parsed.
TEST(ControlCaFile, Table) {
    TempDir dir;
    const std::string cert = certificate_pem(dir);
    ASSERT_FALSE(cert.empty());
    const std::string key = test::read_text_file(dir.file("server.key"));
    // These sections carry labels other than CERTIFICATE, and their bodies are valid base64.
    // Whether they are skipped therefore depends on the label alone, not on a decoding failure.
    const std::string other =
        "-----BEGIN X509 CRL-----\nAAAA\n-----END X509 CRL-----\n"
        "-----BEGIN PUBLIC KEY-----\nAAECAw==\n-----END PUBLIC KEY-----\n"
        "-----BEGIN CERTIFICATE REQUEST-----\nAA==\n-----END CERTIFICATE REQUEST-----\n";
    // The body is valid base64 but not a certificate. It passes the PEM layer and is rejected
    // further on, by the TLS library.
    const std::string not_der = "-----BEGIN CERTIFICATE-----\nAAECAwQF\n-----END CERTIFICATE-----\n";

    struct Case {
        const char* name;
        std::string contents;
        const char* error;  // nullptr: accepted
    };
    const Case cases[] = {
        {"one certificate", cert, nullptr},
        {"exactly the size limit", padded_to(262144, cert), nullptr},
        {"one byte over the limit", padded_to(262145, cert), "Control CA file is too large"},
        {"sixteen certificates", repeat(cert, 16), nullptr},
        {"seventeen certificates", repeat(cert, 17), "Too many control CA certificates"},
        {"seventeenth before a broken section", repeat(cert, 17) + "-----BEGIN X-----\n",
         "Too many control CA certificates"},
        {"only a private key", key, "No control CA certificate"},
        {"other labels skipped", key + other + cert + other, nullptr},
        {"empty file", "", "No control CA certificate"},
        {"text without sections", "hello\nworld\n", "No control CA certificate"},
        {"section without END", cert + "-----BEGIN CERTIFICATE-----\nAAAA\n",
         "malformed PEM: a section has no END line"},
        {"broken base64", "-----BEGIN CERTIFICATE-----\nA*AA\n-----END CERTIFICATE-----\n",
         "malformed PEM: section body is not valid base64"},
    };
    for (const auto& c : cases) {
        // Every case rewrites the same path, so each case sees only its own contents.
        const std::string path = dir.file("ca-file.pem");
        test::write_text_file(path, c.contents);
        auto r = control_client_config(false, std::nullopt, path);
        if (c.error == nullptr) {
            // The error message is printed only when an accepted case unexpectedly fails.
            EXPECT_TRUE(r) << c.name << ": " << (r ? "" : r.error().message);
            if (r) {
                EXPECT_TRUE(r->tls) << c.name;
            }
        } else {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error().message, c.error) << c.name;
        }
    }

    // A certificate section that is no certificate fails with the TLS library's own text.
    test::write_text_file(dir.file("bad.pem"), not_der);
    auto bad = control_client_config(false, std::nullopt, dir.file("bad.pem"));
    ASSERT_FALSE(bad);
    // Only the "error:" prefix is checked, because the rest of the text comes from the TLS
    // library.
    EXPECT_NE(bad.error().message.find("error:"), std::string::npos) << bad.error().message;

    // A file that cannot be read fails with the system's text.
    auto missing = control_client_config(false, std::nullopt, dir.file("absent.pem"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "No such file or directory");
}

// next() returns either an error, an empty value at the end of the text, or a section. Sections
// that parse cleanly come out before a later error, as the last case shows.
TEST(Pem, Sections) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::pair<std::string, std::string>> sections;  // label, base64 of the body
        std::optional<PemError> error;                              // after the sections listed
    };
    // Line endings may be LF, CRLF or a lone CR. Body lines may carry surrounding spaces and are
    // joined together. "AAF=" fails because its final character leaves nonzero unused bits, and
    // "AAE" fails for lack of padding. A nested BEGIN is reported as MissingEnd, not as BadLine.
    const Case cases[] = {
        {"two sections with text around",
         "intro\n-----BEGIN A-----\nAAEC\n-----END A-----\nmiddle\n-----BEGIN B C-----\nAw==\n-----END B C-----\ntail",
         {{"A", "AAEC"}, {"B C", "Aw=="}},
         std::nullopt},
        {"CRLF and folded body",
         "-----BEGIN A-----\r\nAA\r\n  EC \r\n-----END A-----\r\n",
         {{"A", "AAEC"}},
         std::nullopt},
        {"lone CR lines", "-----BEGIN A-----\rAAEC\r-----END A-----", {{"A", "AAEC"}}, std::nullopt},
        {"empty body", "-----BEGIN A-----\n-----END A-----\n", {{"A", ""}}, std::nullopt},
        {"label mismatch", "-----BEGIN A-----\nAAEC\n-----END B-----\n", {}, PemError::LabelMismatch},
        {"no END", "-----BEGIN A-----\nAAEC\n", {}, PemError::MissingEnd},
        {"BEGIN inside a section", "-----BEGIN A-----\n-----BEGIN A-----\n-----END A-----\n", {}, PemError::MissingEnd},
        {"END outside a section", "x\n-----END A-----\n", {}, PemError::BadLine},
        {"BEGIN without closing dashes", "-----BEGIN A\nAAEC\n-----END A-----\n", {}, PemError::BadLine},
        {"stray bits in base64", "-----BEGIN A-----\nAAF=\n-----END A-----\n", {}, PemError::Base64},
        {"missing padding", "-----BEGIN A-----\nAAE\n-----END A-----\n", {}, PemError::Base64},
        {"error after a good section",
         "-----BEGIN A-----\nAAEC\n-----END A-----\n-----BEGIN B-----\n",
         {{"A", "AAEC"}},
         PemError::MissingEnd},
    };
    for (const auto& c : cases) {
        PemReader reader(c.text);
        // The expected sections are taken in order before the final call.
        for (const auto& [label, body] : c.sections) {
            auto s = reader.next();
            ASSERT_TRUE(s && *s) << c.name;
            EXPECT_EQ((*s)->label, label) << c.name;
            // The decoded DER is encoded again so it can be compared with the base64 text of the
            // case.
            EXPECT_EQ(base64_encode((*s)->der, Base64::Standard), body) << c.name;
        }
        // The call after the listed sections must give either the case's error or the end of the
        // text.
        auto last = reader.next();
        if (c.error) {
            ASSERT_FALSE(last) << c.name;
            EXPECT_EQ(last.error(), *c.error) << c.name;
        } else {
            ASSERT_TRUE(last) << c.name;
            EXPECT_FALSE(*last) << c.name << ": no more sections";
        }
    }
}

// The request bytes are: version 5, command 1 (CONNECT), reserved 0, address type 3 (a domain
// name), the length 17, the 17 name bytes, and then the port 443 in big-endian order as 0x01 0xbb.
TEST(Socks5, RequestBytes) {
    auto r = socks5_connect_request("relay.example.com", 443);
    ASSERT_TRUE(r);
    Bytes expected{0x05, 0x01, 0x00, 0x03, 17};
    for (char c : std::string("relay.example.com")) expected.push_back(static_cast<std::uint8_t>(c));
    expected.push_back(0x01);
    expected.push_back(0xbb);
    EXPECT_EQ(*r, expected);

    // An IP literal still travels as a domain name.
    auto literal = socks5_connect_request("127.0.0.1", 7000);
    ASSERT_TRUE(literal);
    EXPECT_EQ((*literal)[3], 0x03);
    EXPECT_EQ((*literal)[4], 9);

    // A host of 253 bytes is the longest accepted. Both 254 bytes and an empty host give
    // HostLength.
    EXPECT_TRUE(socks5_connect_request(std::string(253, 'a'), 1));
    EXPECT_EQ(socks5_connect_request(std::string(254, 'a'), 1).error(), Socks5Error::HostLength);
    EXPECT_EQ(socks5_connect_request("", 1).error(), Socks5Error::HostLength);
    // The greeting offers version 5 with one method, method 0 (no authentication).
    EXPECT_EQ(socks5_greeting, (std::array<std::uint8_t, 3>{0x05, 0x01, 0x00}));
}

// Only version 5 with method 0 is accepted. A wrong version is reported as Version before the
// method is looked at, as the 0x04 case shows.
TEST(Socks5, MethodChoiceTable) {
    struct Case {
        std::array<std::uint8_t, 2> bytes;
        std::optional<Socks5Error> error;
    };
    const Case cases[] = {
        {{0x05, 0x00}, std::nullopt},
        {{0x05, 0xff}, Socks5Error::Method},
        {{0x05, 0x02}, Socks5Error::Method},
        {{0x04, 0x00}, Socks5Error::Version},
    };
    for (const auto& c : cases) {
        auto r = check_socks5_choice(c.bytes);
        if (c.error)
            EXPECT_EQ(r.error(), *c.error) << int(c.bytes[0]) << "," << int(c.bytes[1]);
        else
            EXPECT_TRUE(r);
    }
}

// From the first bytes of a reply, the function gives the total reply length. Type 1 gives 4 + 4 +
// 2 = 10, and type 4 gives 4 + 16 + 2 = 22. Type 3 with only four bytes gives 5, so that the
// length byte is read next; with a length of 7 it gives 4 + 1 + 7 + 2 = 14. A zero-length name, or
// any other type, is an AddressType error. Every nonzero reply code from 1 to 8 gives Refused.
TEST(Socks5, ReplyTable) {
    struct Case {
        Bytes head;
        std::optional<std::size_t> length;
        std::optional<Socks5Error> error;
    };
    const Case cases[] = {
        {{0x05, 0x00, 0x00, 0x01}, 10, std::nullopt},
        {{0x05, 0x00, 0x00, 0x04}, 22, std::nullopt},
        {{0x05, 0x00, 0x00, 0x03}, 5, std::nullopt},  // read the length byte first
        {{0x05, 0x00, 0x00, 0x03, 7}, 14, std::nullopt},
        {{0x05, 0x00, 0x00, 0x03, 0}, std::nullopt, Socks5Error::AddressType},
        {{0x05, 0x00, 0x00, 0x02}, std::nullopt, Socks5Error::AddressType},
        {{0x05, 0x00, 0x01, 0x01}, std::nullopt, Socks5Error::Reserved},
        {{0x04, 0x00, 0x00, 0x01}, std::nullopt, Socks5Error::Version},
        {{0x05, 0x01, 0x00, 0x01}, std::nullopt, Socks5Error::Refused},  // general failure
        {{0x05, 0x02, 0x00, 0x01}, std::nullopt, Socks5Error::Refused},  // not allowed by rules
        {{0x05, 0x03, 0x00, 0x01}, std::nullopt, Socks5Error::Refused},  // network unreachable
        {{0x05, 0x04, 0x00, 0x01}, std::nullopt, Socks5Error::Refused},  // host unreachable
        {{0x05, 0x05, 0x00, 0x01}, std::nullopt, Socks5Error::Refused},  // connection refused
        {{0x05, 0x06, 0x00, 0x01}, std::nullopt, Socks5Error::Refused},  // TTL expired
        {{0x05, 0x07, 0x00, 0x01}, std::nullopt, Socks5Error::Refused},  // command not supported
        {{0x05, 0x08, 0x00, 0x01}, std::nullopt, Socks5Error::Refused},  // address type not supported
    };
    for (const auto& c : cases) {
        auto r = socks5_reply_length(c.head);
        if (c.error) {
            ASSERT_FALSE(r);
            // Every head in the table has at least four bytes, so indexing byte 3 is within
            // bounds.
            EXPECT_EQ(r.error(), *c.error) << int(c.head[1]) << "/" << int(c.head[3]);
        } else {
            ASSERT_TRUE(r);
            EXPECT_EQ(*r, *c.length);
        }
    }
}

// The text is parsed into 16 bytes. A text that fails to parse fails the test and leaves all
// zeros.
std::array<std::uint8_t, 16> v6(const char* text) {
    std::array<std::uint8_t, 16> out{};
    EXPECT_EQ(inet_pton(AF_INET6, text, out.data()), 1) << text;
    return out;
}

// An IPv4 address fills the first four bytes and leaves the rest zero. relay_address_allowed is
// told which form it has through is_v6.
std::array<std::uint8_t, 16> v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) { return {a, b, c, d}; }

// Public IPv4 and IPv6 addresses are allowed. Private, loopback, link-local, unique-local, 6to4,
// documentation and IPv4-mapped addresses are refused. The pairs 2001:1ff / 2001:200 and 3ffe /
// 3fff test the edges of ranges. 4000::1 checks that an address outside these allowed ranges is
// refused.
TEST(RelayAddress, Table) {
    struct Case {
        const char* name;
        bool is_v6;
        std::array<std::uint8_t, 16> address;
        bool allowed;
    };
    const Case cases[] = {
        {"8.8.8.8", false, v4(8, 8, 8, 8), true},
        {"10.0.0.5", false, v4(10, 0, 0, 5), false},
        {"127.0.0.1", false, v4(127, 0, 0, 1), false},
        {"2606:4700::1111", true, v6("2606:4700::1111"), true},
        {"2001:200::1 (just past 2001::/23)", true, v6("2001:200::1"), true},
        {"3ffe::1", true, v6("3ffe::1"), true},
        {"::ffff:8.8.8.8", true, v6("::ffff:8.8.8.8"), false},
        {"::1", true, v6("::1"), false},
        {"fe80::1", true, v6("fe80::1"), false},
        {"fd00::2", true, v6("fd00::2"), false},
        {"2002::1", true, v6("2002:0808:0808::1"), false},
        {"3fff::1", true, v6("3fff::1"), false},
        {"2001:db8::1", true, v6("2001:db8::1"), false},
        {"2001::1", true, v6("2001::1"), false},
        {"2001:1ff::1", true, v6("2001:1ff::1"), false},
        {"4000::1", true, v6("4000::1"), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(relay_address_allowed(c.is_v6, c.address, false), c.allowed) << c.name;
        // In local-test mode (third argument true), every address in the table is allowed.
        EXPECT_TRUE(relay_address_allowed(c.is_v6, c.address, true)) << c.name << " in local-test mode";
    }
}

}  // namespace
}  // namespace vemo::control
