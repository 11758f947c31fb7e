#pragma once
// The one way the node opens a relay WebSocket (connect_relay) and sends on it
// (send_with_timeout): ws:// or wss://, directly or through a SOCKS5 proxy. Beast, Asio and
// OpenSSL stay inside relay_stream.cpp.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "service/control/client_config.hpp"

namespace vemo::control {

// Every error the relay client raises itself carries this one text.
inline constexpr std::string_view relay_unavailable_text = "Control relay is unavailable";

enum class RelayErrc { unavailable = 1 };

}  // namespace vemo::control

template <>
struct boost::system::is_error_code_enum<vemo::control::RelayErrc> : std::true_type {};

namespace vemo::control {

const boost::system::error_category& relay_category();
boost::system::error_code make_error_code(RelayErrc e);

// Incoming messages above this are read to their end without being kept: the reader gets their
// first relay_message_max + 1 bytes, enough to see that they are too long, so one big event that
// a relay forwards costs the node neither memory nor the connection.
inline constexpr std::size_t relay_message_max = 25088;
// Above this the WebSocket layer refuses a message and the connection ends: no public relay
// accepts events anywhere near this size.
inline constexpr std::size_t relay_message_ceiling = 1 << 20;

struct ConnectLimits {
    std::chrono::milliseconds whole{10000};       // the whole of connect_relay
    std::chrono::milliseconds tcp_attempt{2000};  // each direct TCP connection attempt
};
inline constexpr std::chrono::milliseconds default_send_limit{3000};

// One thing read from the relay.
struct RelayItem {
    enum class Kind { Text, Binary, Close, End };  // End: end of stream or a stream error
    Kind kind = Kind::End;
    std::string data;                 // at most relay_message_max + 1 bytes (see there)
    boost::system::error_code error;  // for End
};

// An open WebSocket to a relay. Its operations may be started from any executor: each runs
// on the stream's own strand. At most one read and one send may be in progress at a time.
class RelayStream {
public:
    struct Impl;
    explicit RelayStream(std::shared_ptr<Impl> impl);
    ~RelayStream();  // drops the connection without a closing handshake
    RelayStream(const RelayStream&) = delete;
    RelayStream& operator=(const RelayStream&) = delete;

    // The next message, close or end. Pings are answered by the WebSocket layer itself. The
    // relay's close message drops the connection at once, without a close message back. A
    // message above relay_message_max comes cut to relay_message_max + 1 bytes.
    boost::asio::awaitable<RelayItem> read();

    // Called (on the stream's strand) for every ping and pong received while reading.
    void set_control_observer(std::function<void()> observer);

    // Drops the TCP connection now, without a closing handshake; a pending read or send fails.
    void close();

    const std::shared_ptr<Impl>& impl() const { return impl_; }

private:
    std::shared_ptr<Impl> impl_;
};

// Opens a WebSocket to the relay URL within limits.whole, or fails: with relay_category's
// error for the relay client's own refusals (URL, addresses, proxy protocol, TLS, handshake),
// with the system or resolver error met while resolving, reaching or talking to the proxy or
// setting TCP_NODELAY, or with timed_out when the limit passes.
boost::asio::awaitable<Result<std::unique_ptr<RelayStream>, boost::system::error_code>> connect_relay(
    std::string url, ControlClientConfig config, ConnectLimits limits = {});

// Sends one text message and flushes it within the limit; any failure, the time-out
// included, is relay_category's error (and leaves the stream closed).
boost::asio::awaitable<boost::system::error_code> send_with_timeout(
    RelayStream& stream, std::string text, std::chrono::milliseconds limit = default_send_limit);

// The same for an empty WebSocket ping.
boost::asio::awaitable<boost::system::error_code> send_ping_with_timeout(
    RelayStream& stream, std::chrono::milliseconds limit = default_send_limit);

}  // namespace vemo::control
