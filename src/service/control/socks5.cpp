/*
 * Builds and checks the SOCKS5 bytes. The method choice must be version 5 with "no
 * authentication", the CONNECT request always names the host as a domain, and the reply's head
 * yields the reply's full length or the reason it is refused.
 */
#include "service/control/socks5.hpp"

namespace vemo::control {

Result<void, Socks5Error> check_socks5_choice(std::span<const std::uint8_t, 2> choice) {
    if (choice[0] != 0x05) return Socks5Error::Version;
    if (choice[1] != 0x00) return Socks5Error::Method;
    return {};
}

Result<Bytes, Socks5Error> socks5_connect_request(std::string_view host, std::uint16_t port) {
    if (host.empty() || host.size() > 253) return Socks5Error::HostLength;
    // The length fits in one byte because host is at most 253 bytes; for host "a.b" and port 443
    // the request ends 03 03 'a' '.' 'b' 01 BB.
    Bytes out{0x05, 0x01, 0x00, 0x03, static_cast<std::uint8_t>(host.size())};
    out.insert(out.end(), host.begin(), host.end());
    out.push_back(static_cast<std::uint8_t>(port >> 8));
    out.push_back(static_cast<std::uint8_t>(port & 0xff));
    return out;
}

Result<std::size_t, Socks5Error> socks5_reply_length(ByteView head) {
    if (head.size() < socks5_reply_head) return Socks5Error::AddressType;  // caller's mistake
    if (head[0] != 0x05) return Socks5Error::Version;
    if (head[1] != 0x00) return Socks5Error::Refused;
    if (head[2] != 0x00) return Socks5Error::Reserved;
    switch (head[3]) {
        case 0x01: return std::size_t{4 + 4 + 2};
        case 0x04: return std::size_t{4 + 16 + 2};
        case 0x03:
            // With only four bytes of a domain-name reply, the answer 5 tells the caller to read
            // the length byte and ask again.
            if (head.size() < 5) return std::size_t{5};  // the length byte is needed first
            if (head[4] == 0) return Socks5Error::AddressType;
            // For a 9-byte name the whole reply is 5 + 9 + 2 = 16 bytes.
            return std::size_t{5} + head[4] + 2;
        default: return Socks5Error::AddressType;
    }
}

}  // namespace vemo::control
