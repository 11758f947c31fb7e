// libFuzzer target over what the control connection reads from outside before TLS: the PEM
// text of a control CA file (every section it yields must write back as PEM and read again
// the same, and each call must use up some text, so the reader ends) and a SOCKS5 proxy's
// answers (the method choice and the CONNECT reply, read the way the stream reads it: four
// bytes, a fifth for a domain name, then the rest). Built by scripts/fuzz.
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "common/base64.hpp"
#include "service/control/pem.hpp"
#include "service/control/socks5.hpp"

using namespace vemo;
using namespace vemo::control;

using vemo::fuzz::check;

namespace {

std::string pem_text(const PemSection& section) {
    std::string body = base64_encode(section.der, Base64::Standard);
    std::string text = "-----BEGIN " + section.label + "-----\n";
    for (std::size_t at = 0; at < body.size(); at += 64) text += body.substr(at, 64) + "\n";
    return text + "-----END " + section.label + "-----\n";
}

// A label that reads back as itself: no line break, no outer blanks, no dashes to confuse
// where the closing dashes start.
bool plain_label(std::string_view label) {
    if (!label.empty() && (label.front() == ' ' || label.back() == ' ')) return false;
    for (char c : label)
        if (c < 0x20 || c > 0x7e || c == '-') return false;
    return true;
}

void fuzz_pem(std::string_view text) {
    PemReader reader(text);
    // Every section takes at least its two lines, so there are no more calls than line ends.
    for (std::size_t calls = 0;; ++calls) {
        check(calls <= text.size() / 2 + 1);
        auto section = reader.next();
        if (!section) {
            check(!pem_error_text(section.error()).empty());
            return;
        }
        if (!*section) return;
        const PemSection& s = **section;
        if (!plain_label(s.label)) continue;
        const std::string written = pem_text(s);
        PemReader again(written);
        auto back = again.next();
        check(back && *back && (*back)->label == s.label && (*back)->der == s.der);
        auto end = again.next();
        check(end && !*end);
    }
}

void fuzz_socks5(ByteView b) {
    if (b.size() >= 2) {
        auto choice = check_socks5_choice(std::span<const std::uint8_t, 2>(b.data(), 2));
        if (choice) check(b[0] == 0x05 && b[1] == 0x00);
    }
    if (b.size() >= socks5_reply_head) {
        auto length = socks5_reply_length(b.first(socks5_reply_head));
        if (length) check(*length >= socks5_reply_head && *length <= 4 + 16 + 2);
        if (length && *length == 5 && b.size() >= 5) {
            // A domain name: with its length byte the whole reply's length is known.
            auto whole = socks5_reply_length(b.first(5));
            if (whole) check(*whole >= 5 + 1 + 2 && *whole <= 5 + 255 + 2);
        }
    }
    if (b.size() < 2) return;

    // The same bytes as a host name: a request is made for 1 to 253 bytes and carries them.
    std::string_view host(reinterpret_cast<const char*>(b.data()), std::min<std::size_t>(b.size(), 300));
    std::uint16_t port = static_cast<std::uint16_t>(b[0] << 8 | b[1]);
    auto request = socks5_connect_request(host, port);
    check(request.has_value() == (!host.empty() && host.size() <= 253));
    if (request) {
        check(request->size() == 7 + host.size() && (*request)[4] == host.size());
        check(std::string_view(reinterpret_cast<const char*>(request->data() + 5), host.size()) == host);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz_pem(std::string_view(reinterpret_cast<const char*>(data), size));
    fuzz_socks5(ByteView(data, size));
    return 0;
}
