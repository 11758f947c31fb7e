/*
 * Builds and parses STUN/TURN messages byte by byte and drives a relay server over UDP, TCP or TLS
 * the way a test client would. encode_message and decode_message turn attribute lists into wire
 * bytes and back, and Message reads the fields of a decoded reply. TurnTestClient sends through
 * send_bytes and collects one datagram or one stream frame per receive, buffering partial stream
 * data in stream_. With a local TurnServer, each wait steps that server with poll_once; with a
 * RemoteServer, it polls the socket instead. request signs with the long-term key and retries once
 * with a fresh NONCE.
 */
#include "support/turn_test_client.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "common/big_endian.hpp"
#include "common/clock.hpp"
#include "common/crypto.hpp"
#include "common/turn_credential.hpp"
#include "net/datagram.hpp"
#include "net/socket.hpp"

namespace vemo::relay::test {
namespace {

// Writes the header length field as the byte count after the 20-byte header, so the buffer must
// already hold a full header.
void set_length(Bytes& b) {
    std::size_t n = b.size() - 20;
    b[2] = static_cast<std::uint8_t>(n >> 8);
    b[3] = static_cast<std::uint8_t>(n);
}
// The length field carries the unpadded value size, while the buffer is zero-padded to a 4-byte
// boundary: a 5-byte value adds 4+5+3 bytes.
void put_attr(Bytes& b, std::uint16_t type, ByteView value) {
    append_u16_be(b, type);
    append_u16_be(b, static_cast<std::uint16_t>(value.size()));
    b.insert(b.end(), value.begin(), value.end());
    while (b.size() % 4) b.push_back(0);
}

// Reads errno when it builds the message, so it must be called straight after the failing system
// call.
[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what + ": " + std::strerror(errno)); }

}  // namespace

Bytes u32_value(std::uint32_t v) {
    Bytes b;
    append_u32_be(b, v);
    return b;
}

// The port is XORed with the cookie's top 16 bits: port 5000 (0x1388) becomes 0x329A. IPv4 bytes
// use only the four cookie bytes of the mask, and IPv6 bytes also use the 12 id bytes.
Bytes xor_address_value(const SocketAddress& a, const TxId& id) {
    Bytes b{0, static_cast<std::uint8_t>(a.ip.is_v4() ? 1 : 2)};
    append_u16_be(b, static_cast<std::uint16_t>(a.port ^ 0x2112));
    std::uint8_t mask[16] = {0x21, 0x12, 0xA4, 0x42};
    std::memcpy(mask + 4, id.data(), 12);
    for (std::size_t i = 0; i < a.ip.size(); ++i) b.push_back(a.ip.bytes[i] ^ mask[i]);
    return b;
}

Attr transport_attr(std::uint8_t protocol) { return {0x0019, {protocol, 0, 0, 0}}; }
Attr peer_attr(const SocketAddress& peer, const TxId& id) { return {0x0012, xor_address_value(peer, id)}; }

// The transaction id is copied whole, so the caller picks it; peer attributes built with
// xor_address_value must use the same id.
Bytes encode_message(std::uint16_t type, const TxId& id, const std::vector<Attr>& attributes,
                     std::optional<ByteView> key, bool fingerprint) {
    Bytes b;
    append_u16_be(b, type);
    append_u16_be(b, 0);
    append_u32_be(b, 0x2112A442);
    b.insert(b.end(), id.begin(), id.end());
    for (const auto& a : attributes) put_attr(b, a.type, a.value);
    if (key) {
        std::size_t at = b.size();
        // The length field is set as if the 24-byte MESSAGE-INTEGRITY attribute were already
        // present, because the HMAC covers the header with that final length. The buffer is then
        // trimmed back before the MAC is computed.
        b.resize(at + 24, 0);  // header room while the length is set
        set_length(b);
        b.resize(at);
        auto mac = hmac_sha1(*key, b);
        put_attr(b, 0x0008, mac);
    }
    if (fingerprint) {
        std::size_t at = b.size();
        // The same trick for the 8-byte FINGERPRINT attribute: the CRC covers the header whose
        // length already counts it.
        b.resize(at + 8, 0);
        set_length(b);
        b.resize(at);
        put_attr(b, 0x8028, u32_value(crc32(b) ^ 0x5354554E));
    }
    // Sets the final length once every attribute is in place.
    set_length(b);
    return b;
}

std::optional<Message> decode_message(ByteView bytes) {
    // Rejects input shorter than a header, input with either top bit of the first byte set, or
    // input without the magic cookie. The length check below then requires the datagram or frame
    // to hold exactly one message.
    if (bytes.size() < 20 || (bytes[0] & 0xC0) != 0 || read_u32_be(&bytes[4]) != 0x2112A442) return std::nullopt;
    if (read_u16_be(&bytes[2]) + 20u != bytes.size()) return std::nullopt;
    Message m;
    m.raw.assign(bytes.begin(), bytes.end());
    m.type = read_u16_be(&bytes[0]);
    std::memcpy(m.id.data(), &bytes[8], 12);
    std::size_t pos = 20;
    while (pos + 4 <= bytes.size()) {
        std::uint16_t type = read_u16_be(&bytes[pos]);
        std::size_t length = read_u16_be(&bytes[pos + 2]);
        // An attribute whose declared length runs past the end invalidates the whole message
        // rather than being truncated.
        if (pos + 4 + length > bytes.size()) return std::nullopt;
        m.attributes.push_back({type, Bytes(bytes.begin() + static_cast<long>(pos) + 4,
                                            bytes.begin() + static_cast<long>(pos + 4 + length))});
        // Steps over the padding. When the last attribute's padding or a trailing stub of under 4
        // bytes does not end exactly at the size, the check after the loop rejects the message.
        pos += 4 + ((length + 3) & ~std::size_t{3});
    }
    if (pos != bytes.size()) return std::nullopt;
    return m;
}

const Attr* Message::find(std::uint16_t t) const {
    for (const auto& a : attributes)
        if (a.type == t) return &a;
    return nullptr;
}

std::vector<std::uint16_t> Message::types() const {
    std::vector<std::uint16_t> out;
    for (const auto& a : attributes) out.push_back(a.type);
    return out;
}

// Byte 2 holds the class and byte 3 the number, so bytes 4 and 1 give 401. A missing or short
// attribute gives 0, which callers treat as no error.
int Message::error_code() const {
    const Attr* a = find(0x0009);
    if (!a || a->value.size() < 4) return 0;
    return a->value[2] * 100 + a->value[3];
}

std::string Message::reason() const {
    const Attr* a = find(0x0009);
    if (!a || a->value.size() < 4) return {};
    return std::string(a->value.begin() + 4, a->value.end());
}

// The port is decoded before the family is checked, but it is discarded unless the family and size
// match exactly: 8 bytes for IPv4, 20 for IPv6.
std::optional<SocketAddress> Message::address(std::uint16_t t) const {
    const Attr* a = find(t);
    if (!a || a->value.size() < 8) return std::nullopt;
    std::uint8_t mask[16] = {0x21, 0x12, 0xA4, 0x42};
    std::memcpy(mask + 4, id.data(), 12);
    SocketAddress out;
    out.port = static_cast<std::uint16_t>(read_u16_be(&a->value[2]) ^ 0x2112);
    if (a->value[1] == 1 && a->value.size() == 8) {
        Ipv4Octets b;
        for (int i = 0; i < 4; ++i) b[i] = a->value[4 + i] ^ mask[i];
        out.ip = IpAddress::v4(b);
    } else if (a->value[1] == 2 && a->value.size() == 20) {
        std::array<std::uint8_t, 16> b;
        for (int i = 0; i < 16; ++i) b[i] = a->value[4 + i] ^ mask[i];
        out.ip = IpAddress::v6(b);
    } else {
        return std::nullopt;
    }
    return out;
}

std::optional<std::uint32_t> Message::lifetime() const {
    const Attr* a = find(0x000D);
    if (!a || a->value.size() != 4) return std::nullopt;
    return read_u32_be(a->value.data());
}

// Walks the raw bytes instead of attributes because the MAC covers everything before
// MESSAGE-INTEGRITY. Only the first such attribute is checked, and a message without one is false.
bool Message::integrity_valid(ByteView key) const {
    std::size_t pos = 20;
    while (pos + 4 <= raw.size()) {
        std::uint16_t type = read_u16_be(&raw[pos]);
        std::size_t length = read_u16_be(&raw[pos + 2]);
        if (type == 0x0008) {
            Bytes covered(raw.begin(), raw.begin() + static_cast<long>(pos));
            // The length counts up to the end of MESSAGE-INTEGRITY: with the attribute at offset
            // 60, the length is 64.
            std::size_t adjusted = pos - 20 + 24;
            covered[2] = static_cast<std::uint8_t>(adjusted >> 8);
            covered[3] = static_cast<std::uint8_t>(adjusted);
            auto mac = hmac_sha1(key, covered);
            return length == 20 && std::equal(mac.begin(), mac.end(), raw.begin() + static_cast<long>(pos) + 4);
        }
        pos += 4 + ((length + 3) & ~std::size_t{3});
    }
    return false;
}

bool Message::fingerprint_valid() const {
    // FINGERPRINT must be the last attribute: its type sits 8 bytes from the end, and 28 is the
    // header plus that attribute.
    if (raw.size() < 28 || read_u16_be(&raw[raw.size() - 8]) != 0x8028) return false;
    return read_u32_be(&raw[raw.size() - 4]) == (crc32(ByteView(raw).first(raw.size() - 8)) ^ 0x5354554E);
}

// ---- the client ------------------------------------------------------------------------------

struct TurnTestClient::TlsState {
    // Owns both OpenSSL objects; the connection is freed before the context it was made from.
    SSL_CTX* ctx = nullptr;
    SSL* ssl = nullptr;
    ~TlsState() {
        if (ssl) SSL_free(ssl);
        if (ctx) SSL_CTX_free(ctx);
    }
};

TurnTestClient::TurnTestClient(TurnServer& server, Transport transport, const std::string& bind_ip,
                               std::uint16_t bind_port)
    : server_(&server), transport_(transport) {
    // A server run in-process has no TLS CA to offer, so TLS is only possible against a
    // RemoteServer.
    if (transport == Transport::Tls) throw std::runtime_error("TLS needs a RemoteServer with its CA");
    open(server.udp_address(), server.tcp_address(), bind_ip, bind_port);
}

TurnTestClient::TurnTestClient(const RemoteServer& server, Transport transport, const std::string& bind_ip)
    : transport_(transport) {
    SocketAddress stream_to = server.tcp;
    if (transport == Transport::Tls) {
        if (!server.tls) throw std::runtime_error("the server has no TLS listener");
        stream_to = *server.tls;
    }
    open(server.udp, stream_to, bind_ip, 0);
    // The handshake runs after open, so the socket is already connected and non-blocking.
    if (transport == Transport::Tls) start_tls(server);
}

void TurnTestClient::open(const SocketAddress& udp_to, const SocketAddress& stream_to, const std::string& bind_ip,
                          std::uint16_t bind_port) {
    server_udp_ = udp_to;
    // Dereferences the parse result unchecked, so bind_ip must be a valid literal address.
    SocketAddress bind_to{*IpAddress::parse(bind_ip), bind_port};
    int family = bind_to.ip.is_v4() ? AF_INET : AF_INET6;
    fd_ = ::socket(family, (transport_ == Transport::Udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0);
    if (fd_ < 0) fail("socket");
    int one = 1;
    // Only to take a chosen port again: with SO_REUSEADDR on every socket, port 0 could hand
    // out a port that another test socket already holds.
    if (bind_port != 0) ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_storage ss;
    socklen_t len = to_sockaddr(bind_to, ss);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0) fail("bind");
    if (transport_ != Transport::Udp) {
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        len = to_sockaddr(stream_to, ss);
        // Connects while the socket is still blocking; the non-blocking flag is set only
        // afterwards.
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0) fail("connect");
        // Steps the local server once so it accepts the connection before the first send.
        if (server_) server_->poll_once(std::chrono::milliseconds(5));  // accept
    }
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
    // Read back after bind so port 0 resolves to the real port; new_id salts ids with it.
    local_ = *net::local_address(fd_);
}

void TurnTestClient::start_tls(const RemoteServer& server) {
    tls_ = std::make_unique<TlsState>();
    tls_->ctx = SSL_CTX_new(TLS_client_method());
    if (!tls_->ctx) throw std::runtime_error("SSL_CTX_new");
    SSL_CTX_set_min_proto_version(tls_->ctx, TLS1_2_VERSION);
    if (server.tls_max_version) SSL_CTX_set_max_proto_version(tls_->ctx, server.tls_max_version);
    if (SSL_CTX_load_verify_locations(tls_->ctx, server.tls_ca_file.c_str(), nullptr) != 1)
        throw std::runtime_error("cannot load the test CA " + server.tls_ca_file);
    SSL_CTX_set_verify(tls_->ctx, SSL_VERIFY_PEER, nullptr);
    tls_->ssl = SSL_new(tls_->ctx);
    SSL_set_fd(tls_->ssl, fd_);
    SSL_set_tlsext_host_name(tls_->ssl, server.tls_name.c_str());
    // Adds a hostname check to the certificate verification requested above.
    SSL_set1_host(tls_->ssl, server.tls_name.c_str());
    // Up to 200 tries. Each wait here polls the socket for 25*100 ms unless data arrives first,
    // because start_tls runs only without a local server.
    for (int i = 0; i < 200; ++i) {
        int r = SSL_connect(tls_->ssl);
        if (r == 1) {
            tls_verified_ = SSL_get_verify_result(tls_->ssl) == X509_V_OK;
            tls_version_ = SSL_get_version(tls_->ssl);
            return;
        }
        int e = SSL_get_error(tls_->ssl, r);
        if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
            ERR_clear_error();
            // eof_ makes later receive and closed_by_server calls see a closed connection at once.
            eof_ = true;
            return;  // the handshake failed; tls_verified() stays false
        }
        wait(std::chrono::milliseconds(25));
    }
    eof_ = true;
}

TurnTestClient::~TurnTestClient() {
    // Frees the TLS state while its descriptor is still open.
    tls_.reset();
    if (fd_ >= 0) ::close(fd_);
}

void TurnTestClient::wait(std::chrono::milliseconds step) {
    if (server_) {
        server_->poll_once(step);
        return;
    }
    // OpenSSL may hold decrypted bytes that poll cannot see, so it returns at once when any are
    // pending.
    if (tls_ && tls_->ssl && SSL_pending(tls_->ssl) > 0) return;
    // A server on its own (another thread or process) may be slow on a loaded machine: a step
    // waits long enough that the default steps come to several seconds. A reply ends the wait.
    pollfd p{fd_, POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(step.count()) * 100);
}

// MSG_NOSIGNAL turns a write to a closed peer into EPIPE instead of a signal. The TLS path maps
// its errors onto the same errno values so send_bytes handles both transports alike.
ssize_t TurnTestClient::stream_send(const std::uint8_t* data, std::size_t size) {
    if (!tls_) return ::send(fd_, data, size, MSG_NOSIGNAL);
    std::size_t n = 0;
    if (SSL_write_ex(tls_->ssl, data, size, &n) == 1) return static_cast<ssize_t>(n);
    int e = SSL_get_error(tls_->ssl, 0);
    ERR_clear_error();
    errno = (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) ? EAGAIN : EPIPE;
    return -1;
}

// Mirrors recv: 0 on a clean TLS close, -1 with EAGAIN when nothing is ready, and ECONNRESET for
// any other failure.
ssize_t TurnTestClient::stream_recv(std::uint8_t* data, std::size_t size) {
    if (!tls_) return ::recv(fd_, data, size, MSG_DONTWAIT);
    std::size_t n = 0;
    int r = SSL_read_ex(tls_->ssl, data, size, &n);
    if (r == 1) return static_cast<ssize_t>(n);
    int e = SSL_get_error(tls_->ssl, r);
    ERR_clear_error();
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        errno = EAGAIN;
        return -1;
    }
    if (e == SSL_ERROR_ZERO_RETURN) return 0;
    errno = ECONNRESET;
    return -1;
}

void TurnTestClient::send_bytes(ByteView bytes) {
    // A datagram goes out in one sendto to the server's UDP address; only streams need the
    // partial-write loop.
    if (transport_ == Transport::Udp) {
        sockaddr_storage ss;
        socklen_t len = to_sockaddr(server_udp_, ss);
        if (::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&ss), len) < 0) fail("sendto");
        return;
    }
    std::size_t done = 0;
    int spins = 0;
    while (done < bytes.size()) {
        ssize_t n = stream_send(bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN) fail("send");
        // Gives up after 10000 stalled tries, each waiting 1 ms on the local server or up to 10 ms
        // for the socket to become writable.
        if (++spins > 10000) throw std::runtime_error("send: the server does not read");
        if (server_) {
            server_->poll_once(std::chrono::milliseconds(1));
        } else {
            pollfd p{fd_, POLLOUT, 0};
            ::poll(&p, 1, 10);
        }
    }
}

std::optional<Bytes> TurnTestClient::receive(int steps) {
    // Checks steps+1 times with a wait between checks, so steps=0 checks once without waiting.
    for (int i = 0; i <= steps; ++i) {
        if (transport_ == Transport::Udp) {
            // 70000 bytes is larger than any UDP datagram, so one is never cut short.
            Bytes buffer(70000);
            ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (n >= 0) {
                buffer.resize(static_cast<std::size_t>(n));
                return buffer;
            }
        } else {
            std::uint8_t chunk[65536];
            // Drains everything readable into stream_ before framing, so the end of the connection
            // is noticed along with the data.
            for (;;) {
                ssize_t n = stream_recv(chunk, sizeof chunk);
                if (n > 0) {
                    stream_.insert(stream_.end(), chunk, chunk + n);
                    continue;
                }
                if (n == 0 || (n < 0 && errno != EAGAIN)) eof_ = true;
                break;
            }
            if (stream_.size() >= 4) {
                std::size_t length = read_u16_be(&stream_[2]);
                // A first byte below 0x40 marks a STUN message of length+20 bytes. Anything else
                // is ChannelData with its length padded to 4: length 5 gives a 12-byte frame.
                std::size_t frame = stream_[0] < 0x40 ? length + 20 : 4 + ((length + 3) & ~std::size_t{3});
                if (stream_.size() >= frame) {
                    Bytes out(stream_.begin(), stream_.begin() + static_cast<long>(frame));
                    // Returns one frame per call and keeps the rest in stream_ for the next call.
                    stream_.erase(stream_.begin(), stream_.begin() + static_cast<long>(frame));
                    return out;
                }
            }
            // Once the stream has ended and no full frame is buffered, it stops at once rather
            // than waiting out the steps.
            if (eof_) return std::nullopt;
        }
        if (i < steps) wait(std::chrono::milliseconds(2));
    }
    return std::nullopt;
}

std::optional<Message> TurnTestClient::receive_message(int steps) {
    auto bytes = receive(steps);
    if (!bytes) return std::nullopt;
    return decode_message(*bytes);
}

// Reads and throws away any data still arriving, so bytes buffered in stream_ are kept but new
// ones are lost.
bool TurnTestClient::closed_by_server(int steps) {
    for (int i = 0; i < steps && !eof_; ++i) {
        std::uint8_t chunk[65536];
        for (;;) {
            ssize_t n = stream_recv(chunk, sizeof chunk);
            if (n > 0) continue;
            if (n == 0 || (n < 0 && errno != EAGAIN)) eof_ = true;
            break;
        }
        if (!eof_) wait(std::chrono::milliseconds(2));
    }
    return eof_;
}

// Bytes 0-3 hold the counter in host order and bytes 4-7 a value derived from the local port, so
// ids differ within a client and between clients on different ports. Bytes 8-10 are zero.
TxId TurnTestClient::new_id() {
    TxId id{};
    ++counter_;
    std::memcpy(id.data(), &counter_, sizeof counter_);
    std::uint32_t salt = static_cast<std::uint32_t>(local_.port) * 2654435761u;
    std::memcpy(id.data() + 4, &salt, sizeof salt);
    id[11] = 0x5A;
    return id;
}

void TurnTestClient::set_credentials(const std::string& username, const std::string& password,
                                     const std::string& realm) {
    username_ = username;
    password_ = password;
    realm_ = realm;
}

Bytes TurnTestClient::key() const {
    auto k = long_term_key(username_, realm_, password_);
    return Bytes(k.begin(), k.end());
}

// USERNAME, REALM and the stored NONCE are appended after the caller's attributes, so they come
// before MESSAGE-INTEGRITY, and FINGERPRINT is always added.
Bytes TurnTestClient::signed_request(std::uint16_t method, std::vector<Attr> attributes, const TxId& id) const {
    attributes.push_back({0x0006, to_bytes(username_)});
    attributes.push_back({0x0014, to_bytes(realm_)});
    if (!nonce.empty()) attributes.push_back({0x0015, to_bytes(nonce)});
    Bytes k = key();
    // Spreads the 12-bit method around the two class bits and leaves them zero, which marks a
    // request. 0x003 stays 0x0003, while 0x0010 becomes 0x0020.
    std::uint16_t type =
        static_cast<std::uint16_t>((method & 0x000F) | ((method & 0x0070) << 1) | ((method & 0x0F80) << 2));
    return encode_message(type, id, attributes, ByteView(k), true);
}

std::optional<Message> TurnTestClient::request(std::uint16_t method, std::vector<Attr> attributes, const TxId* given) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        // A given id is kept for the second attempt too: XOR-PEER-ADDRESS values depend on it.
        send_bytes(signed_request(method, attributes, given ? *given : new_id()));
        auto reply = receive_message();
        // No reply, or a reply that does not decode, ends the exchange at once without a retry.
        if (!reply) return reply;
        int code = reply->error_code();
        if ((code == 401 || code == 438) && reply->has(0x0015) && attempt == 0) {
            const Attr* n = reply->find(0x0015);
            // The nonce stays stored, so later requests carry it without a first rejection.
            nonce.assign(n->value.begin(), n->value.end());
            continue;
        }
        return reply;
    }
    return std::nullopt;
}

std::optional<Message> TurnTestClient::allocate(std::vector<Attr> extra, const TxId* id) {
    bool has_transport = false;
    for (const auto& a : extra) has_transport = has_transport || a.type == 0x0019;
    // Puts transport 17 (UDP) first unless the caller supplied its own.
    if (!has_transport) extra.insert(extra.begin(), transport_attr(17));
    return request(0x003, extra, id);
}

std::optional<Message> TurnTestClient::create_permission(const std::vector<SocketAddress>& peers) {
    // The id is made before the attributes because XOR-PEER-ADDRESS is masked with it.
    TxId id = new_id();
    std::vector<Attr> attrs;
    for (const auto& p : peers) attrs.push_back(peer_attr(p, id));
    return request(0x008, attrs, &id);
}

std::optional<Message> TurnTestClient::channel_bind(std::uint16_t channel, const SocketAddress& peer) {
    TxId id = new_id();
    // The channel number in big-endian order followed by two zero bytes.
    Bytes number{static_cast<std::uint8_t>(channel >> 8), static_cast<std::uint8_t>(channel), 0, 0};
    return request(0x009, {{0x000C, number}, peer_attr(peer, id)}, &id);
}

std::optional<Message> TurnTestClient::refresh(std::optional<std::uint32_t> lifetime) {
    std::vector<Attr> attrs;
    // Leaving lifetime empty sends no LIFETIME attribute, so the server picks the value.
    if (lifetime) attrs.push_back({0x000D, u32_value(*lifetime)});
    return request(0x004, attrs);
}

void TurnTestClient::send_indication(const SocketAddress& peer, ByteView data) {
    TxId id = new_id();
    // The type is already in wire form here, unlike the method numbers given to request, and no
    // integrity or fingerprint is added.
    send_bytes(encode_message(0x0016, id, {peer_attr(peer, id), {0x0013, Bytes(data.begin(), data.end())}},
                              std::nullopt, false));
}

void TurnTestClient::send_channel_data(std::uint16_t channel, ByteView data, bool pad) {
    Bytes b;
    append_u16_be(b, channel);
    append_u16_be(b, static_cast<std::uint16_t>(data.size()));
    b.insert(b.end(), data.begin(), data.end());
    // Padding is optional so that tests can send an unpadded frame.
    if (pad)
        while (b.size() % 4) b.push_back(0);
    send_bytes(b);
}

// Delegates the socket setup and then sets server_, so receive steps that server instead of
// polling.
UdpPeer::UdpPeer(TurnServer& server, const std::string& ip) : UdpPeer(ip) { server_ = &server; }

UdpPeer::UdpPeer(const std::string& ip) {
    SocketAddress bind_to{*IpAddress::parse(ip), 0};
    fd_ = ::socket(bind_to.ip.is_v4() ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ < 0) fail("socket");
    // A 4 MiB receive buffer lets bursts relayed to this peer wait until it reads them.
    int size = 4 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    sockaddr_storage ss;
    socklen_t len = to_sockaddr(bind_to, ss);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0) fail("bind");
    local_ = *net::local_address(fd_);
}

UdpPeer::~UdpPeer() {
    if (fd_ >= 0) ::close(fd_);
}

void UdpPeer::send_to(const SocketAddress& to, ByteView bytes) {
    sockaddr_storage ss;
    socklen_t len = to_sockaddr(to, ss);
    if (::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&ss), len) < 0) fail("sendto");
}

std::optional<std::pair<SocketAddress, Bytes>> UdpPeer::receive(int steps) {
    // Like the client's receive: steps+1 checks, with no wait after the last one.
    for (int i = 0; i <= steps; ++i) {
        Bytes buffer(70000);
        SocketAddress from;
        auto r = net::receive_datagram(fd_, buffer, from, std::chrono::milliseconds(0));
        if (r.status == IoStatus::Ok) {
            buffer.resize(r.bytes);
            return std::make_pair(from, buffer);
        }
        if (i >= steps) break;
        if (server_) {
            server_->poll_once(std::chrono::milliseconds(2));
        } else {
            pollfd p{fd_, POLLIN, 0};
            ::poll(&p, 1, 100);  // as the client's wait: several seconds in all
        }
    }
    return std::nullopt;
}

RestCredential rest_credential(const std::string& secret, std::uint64_t expiry, const std::string& name) {
    // An expiry of 100 and name "tester" give the username "100:tester". The password is derived
    // from the secret and that whole username.
    std::string user = std::to_string(expiry) + ":" + name;
    return {user, turn_password(as_bytes(secret), user)};
}

RestCredential rest_credential_from_now(const std::string& secret, std::chrono::seconds lifetime,
                                        const std::string& name) {
    // Uses the wall clock, so the expiry is tied to real time, not to a ManualClock.
    return rest_credential(secret, now_unix() + static_cast<std::uint64_t>(lifetime.count()), name);
}

}  // namespace vemo::relay::test
