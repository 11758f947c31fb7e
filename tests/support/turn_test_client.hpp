#pragma once
// A small STUN/TURN client for tests, written apart from the server's codec so the two check
// each other, and a manual clock. The server runs on the test's own thread: every receive
// drives it with poll_once until something arrives or a step limit is reached.
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/address.hpp"
#include "common/bytes.hpp"
#include "manual_clock.hpp"
#include "relay/server.hpp"

namespace vemo::relay::test {

using TxId = std::array<std::uint8_t, 12>;

using vemo::test::ManualClock;

struct Attr {
    std::uint16_t type = 0;
    Bytes value;
};

Bytes u32_value(std::uint32_t v);
Bytes xor_address_value(const SocketAddress& address, const TxId& id);
Attr transport_attr(std::uint8_t protocol = 17);
Attr peer_attr(const SocketAddress& peer, const TxId& id);

// Header, attributes with zero padding, then MESSAGE-INTEGRITY (length adjusted) when a key
// is given and FINGERPRINT when asked.
Bytes encode_message(std::uint16_t type, const TxId& id, const std::vector<Attr>& attributes,
                     std::optional<ByteView> key, bool fingerprint);

struct Message {
    std::uint16_t type = 0;
    TxId id{};
    std::vector<Attr> attributes;
    Bytes raw;

    const Attr* find(std::uint16_t type) const;
    bool has(std::uint16_t t) const { return find(t) != nullptr; }
    std::vector<std::uint16_t> types() const;
    int error_code() const;  // 0 when there is none
    std::string reason() const;
    std::optional<SocketAddress> address(std::uint16_t type) const;
    std::optional<std::uint32_t> lifetime() const;
    bool integrity_valid(ByteView key) const;
    bool fingerprint_valid() const;
};

std::optional<Message> decode_message(ByteView bytes);

// Where a server runs in another thread or process: the client then waits on its own socket
// instead of stepping the server.
struct RemoteServer {
    SocketAddress udp;
    SocketAddress tcp;
    std::optional<SocketAddress> tls;
    std::string tls_ca_file;  // PEM file of the CA that signed the server's certificate
    std::string tls_name;     // the name the certificate must carry (also sent as SNI)
    int tls_max_version = 0;  // e.g. TLS1_2_VERSION; 0 for the library's highest
};

// A username and password of the TURN REST form (see rest_credential below).
struct RestCredential {
    std::string username;
    std::string password;
};

class TurnTestClient {
public:
    enum class Transport { Udp, Tcp, Tls };

    TurnTestClient(TurnServer& server, Transport transport, const std::string& bind_ip = "127.0.0.1",
                   std::uint16_t bind_port = 0);
    TurnTestClient(const RemoteServer& server, Transport transport, const std::string& bind_ip = "127.0.0.1");
    ~TurnTestClient();
    TurnTestClient(const TurnTestClient&) = delete;
    TurnTestClient& operator=(const TurnTestClient&) = delete;

    SocketAddress local() const { return local_; }
    int fd() const { return fd_; }
    void send_bytes(ByteView bytes);
    // One datagram or one stream frame; nullopt when nothing came within the steps.
    std::optional<Bytes> receive(int steps = 40);
    std::optional<Message> receive_message(int steps = 40);
    // True once the server closed a TCP connection (pumps the server a few steps).
    bool closed_by_server(int steps = 20);

    TxId new_id();
    void set_credentials(const std::string& username, const std::string& password,
                         const std::string& realm = "vemo-turn");
    void set_credentials(const RestCredential& credential) {
        set_credentials(credential.username, credential.password);
    }
    const std::string& username() const { return username_; }
    Bytes key() const;
    std::string nonce;

    // The bytes of a signed request (USERNAME, REALM, the NONCE when known, MESSAGE-INTEGRITY,
    // FINGERPRINT), without sending it.
    Bytes signed_request(std::uint16_t method, std::vector<Attr> attributes, const TxId& id) const;
    // A signed request; on 401 or 438 with a NONCE it takes the nonce and asks again once.
    std::optional<Message> request(std::uint16_t method, std::vector<Attr> attributes, const TxId* id = nullptr);
    std::optional<Message> allocate(std::vector<Attr> extra = {}, const TxId* id = nullptr);
    std::optional<Message> create_permission(const std::vector<SocketAddress>& peers);
    std::optional<Message> channel_bind(std::uint16_t channel, const SocketAddress& peer);
    std::optional<Message> refresh(std::optional<std::uint32_t> lifetime);
    void send_indication(const SocketAddress& peer, ByteView data);
    void send_channel_data(std::uint16_t channel, ByteView data, bool pad);

    // Whether the TLS handshake completed with a certificate the client trusts.
    bool tls_verified() const { return tls_verified_; }
    const std::string& tls_version() const { return tls_version_; }  // "TLSv1.3", say

private:
    void open(const SocketAddress& udp_to, const SocketAddress& stream_to, const std::string& bind_ip,
              std::uint16_t bind_port);
    void start_tls(const RemoteServer& server);
    void wait(std::chrono::milliseconds step);  // steps the server, or waits for the socket
    ssize_t stream_send(const std::uint8_t* data, std::size_t size);
    ssize_t stream_recv(std::uint8_t* data, std::size_t size);  // -1 with errno EAGAIN when empty

    TurnServer* server_ = nullptr;
    Transport transport_;
    SocketAddress server_udp_;
    int fd_ = -1;
    SocketAddress local_;
    Bytes stream_;
    bool eof_ = false;
    struct TlsState;
    std::unique_ptr<TlsState> tls_;
    bool tls_verified_ = false;
    std::string tls_version_;
    std::string username_, password_, realm_;
    std::uint32_t counter_ = 0;
};

// A UDP peer on loopback.
class UdpPeer {
public:
    UdpPeer(TurnServer& server, const std::string& ip = "127.0.0.1");
    explicit UdpPeer(const std::string& ip);  // for a server that runs on its own
    ~UdpPeer();
    SocketAddress address() const { return local_; }
    void send_to(const SocketAddress& to, ByteView bytes);
    std::optional<std::pair<SocketAddress, Bytes>> receive(int steps = 40);

private:
    TurnServer* server_ = nullptr;
    int fd_ = -1;
    SocketAddress local_;
};

// Credentials of the TURN REST form made with the secret, expiring at expiry (UNIX seconds).
RestCredential rest_credential(const std::string& secret, std::uint64_t expiry, const std::string& name = "tester");
// The same, expiring `lifetime` after the wall clock's now: for a server that runs on the real
// clock rather than a ManualClock.
RestCredential rest_credential_from_now(const std::string& secret, std::chrono::seconds lifetime,
                                        const std::string& name = "tester");

}  // namespace vemo::relay::test
