#pragma once
// SOCKS5 (RFC 1928) CONNECT by domain name without authentication: the bytes we send and the
// checks on the bytes the proxy answers. Pure; the socket work is in relay_stream.cpp.
//
//   greeting   05 01 00                       version, one method, "no authentication"
//   choice     05 00                          the proxy must pick "no authentication"
//   request    05 01 00 03 len host port(2)   CONNECT, reserved, domain name, big-endian port
//   reply      05 00 00 atyp addr port(2)     succeeded; atyp 01: 4 bytes, 04: 16, 03: len + len
#include <array>
#include <cstdint>
#include <string_view>

#include "common/bytes.hpp"
#include "common/result.hpp"

namespace vemo::control {

enum class Socks5Error {
    HostLength,   // the host name is empty or longer than 253 bytes
    Version,      // the proxy did not answer with version 5
    Method,       // the proxy chose a method other than "no authentication"
    Refused,      // the CONNECT reply code is not "succeeded"
    Reserved,     // the reserved byte of the reply is not zero
    AddressType,  // an unknown address type, or a domain name of length 0
};

inline constexpr std::array<std::uint8_t, 3> socks5_greeting{0x05, 0x01, 0x00};

// The two bytes of the method choice.
Result<void, Socks5Error> check_socks5_choice(std::span<const std::uint8_t, 2> choice);

// The CONNECT request for host (sent as a domain name, even when it is an IP literal) and port.
Result<Bytes, Socks5Error> socks5_connect_request(std::string_view host, std::uint16_t port);

// Given the first bytes of the CONNECT reply (at least 4, or 5 for a domain-name address),
// the whole length of the reply, so the caller knows how much more to read and discard.
inline constexpr std::size_t socks5_reply_head = 4;
Result<std::size_t, Socks5Error> socks5_reply_length(ByteView head);

}  // namespace vemo::control
