#include "service/control/relay_stream.hpp"
#include "service/runtime.hpp"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <variant>

#include "common/address_asio.hpp"
#include "common/url.hpp"
#include "service/control/relay_address.hpp"
#include "service/control/socks5.hpp"
#include "service/control/tls_client_config.hpp"
#include "service/socket_deadline.hpp"

namespace vemo::control {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using boost::system::error_code;
using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::any_io_executor>;

namespace {

// The relay's TCP socket, a type of its own so that the WebSocket layer tears it down with
// async_teardown below.
class RelaySocket : public tcp::socket {
public:
    using tcp::socket::socket;
};

// The WebSocket layer tears the connection down after it refused a frame of the relay's (too
// large, malformed) or answered its close message: it waits, without a limit, for the relay to
// end TCP (over TLS, for its close_notify first). The node drops the connection at once instead.
template <class Handler>
void async_teardown(beast::role_type, RelaySocket& socket, Handler&& handler) {
    error_code ignored;
    socket.close(ignored);
    asio::post(socket.get_executor(), beast::bind_front_handler(std::forward<Handler>(handler), error_code{}));
}

template <class Handler>
void async_teardown(beast::role_type role, asio::ssl::stream<RelaySocket>& stream, Handler&& handler) {
    async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

}  // namespace

using PlainWs = websocket::stream<RelaySocket>;
using TlsWs = websocket::stream<asio::ssl::stream<RelaySocket>>;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

class RelayCategory : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "vemo.relay"; }
    std::string message(int) const override { return std::string(relay_unavailable_text); }
};

}  // namespace

const boost::system::error_category& relay_category() {
    static const RelayCategory category;
    return category;
}

error_code make_error_code(RelayErrc e) { return {static_cast<int>(e), relay_category()}; }

struct RelayStream::Impl : std::enable_shared_from_this<RelayStream::Impl> {
    explicit Impl(Strand s) : strand(std::move(s)), socket(strand) {}

    Strand strand;
    RelaySocket socket;  // until the WebSocket takes it over
    std::variant<std::monostate, PlainWs, TlsWs> ws;
    std::function<void()> control_observer;
    bool close_received = false;  // strand only: the relay sent its close message

    tcp::socket& lowest() {
        if (auto* p = std::get_if<PlainWs>(&ws)) return p->next_layer();
        if (auto* t = std::get_if<TlsWs>(&ws)) return t->next_layer().next_layer();
        return socket;
    }
    // Strand only.
    void close_now() {
        error_code ignored;
        lowest().close(ignored);
    }
};

namespace {

using ImplPtr = std::shared_ptr<RelayStream::Impl>;
using ConnectResult = Result<ImplPtr, error_code>;
// The first error is the channel's own (cancelled when the caller is aborted).
using Done = asio::experimental::concurrent_channel<void(error_code, error_code, ImplPtr)>;

// One connect_relay call. The steps run on the stream's strand; the caller waits on `done`,
// so a time-out or an abort of the caller can give up at once, even while a name lookup runs.
struct ConnectAttempt {
    ConnectAttempt(Strand strand, asio::any_io_executor caller)
        : impl(std::make_shared<RelayStream::Impl>(strand)), resolver(strand), done(caller, 1) {}

    ImplPtr impl;
    tcp::resolver resolver;
    Done done;
    bool given_up = false;  // strand only

    // Strand only: stop the steps where they are.
    void give_up() {
        given_up = true;
        resolver.cancel();
        impl->close_now();
    }
};

asio::awaitable<error_code> socks5_connect(tcp::socket& sock, std::string_view host, std::uint16_t port) {
    auto [e1, n1] = co_await asio::async_write(sock, asio::buffer(socks5_greeting), use_tuple);
    if (e1) co_return e1;
    std::array<std::uint8_t, 2> choice{};
    auto [e2, n2] = co_await asio::async_read(sock, asio::buffer(choice), use_tuple);
    if (e2) co_return e2;
    if (!check_socks5_choice(choice)) co_return RelayErrc::unavailable;

    auto request = socks5_connect_request(host, port);
    if (!request) co_return RelayErrc::unavailable;
    auto [e3, n3] = co_await asio::async_write(sock, asio::buffer(*request), use_tuple);
    if (e3) co_return e3;

    Bytes reply(socks5_reply_head);
    auto [e4, n4] = co_await asio::async_read(sock, asio::buffer(reply), use_tuple);
    if (e4) co_return e4;
    for (;;) {
        auto length = socks5_reply_length(reply);
        if (!length) co_return RelayErrc::unavailable;
        if (*length == reply.size()) co_return error_code{};
        std::size_t have = reply.size();
        reply.resize(*length);
        auto [e5, n5] =
            co_await asio::async_read(sock, asio::buffer(reply.data() + have, reply.size() - have), use_tuple);
        if (e5) co_return e5;
    }
}

// Reaches the relay's TCP port, through the proxy or directly; the socket is impl.socket.
asio::awaitable<error_code> open_tcp(ConnectAttempt& a, const Url& url, std::uint16_t port,
                                     const ControlClientConfig& config, const ConnectLimits& limits) {
    RelayStream::Impl& impl = *a.impl;
    std::string host(url.host_name());

    if (config.proxy) {
        if (host.empty() || host.size() > 253) co_return RelayErrc::unavailable;
        tcp::endpoint proxy = to_tcp_endpoint(*config.proxy);
        auto [ec] = co_await impl.socket.async_connect(proxy, use_tuple);
        if (ec) co_return ec;
        co_return co_await socks5_connect(impl.socket, host, port);
    }

    std::vector<tcp::endpoint> candidates;
    if (auto v4 = url.ipv4()) {
        candidates.emplace_back(asio::ip::address_v4(*v4), port);
    } else if (auto v6 = url.ipv6()) {
        candidates.emplace_back(asio::ip::address_v6(*v6), port);
    } else {
        auto [ec, results] =
            co_await a.resolver.async_resolve(host, std::to_string(port), tcp::resolver::numeric_service, use_tuple);
        if (ec) co_return ec;
        for (const auto& r : results) candidates.push_back(r.endpoint());
    }

    for (const auto& endpoint : candidates) {
        if (a.given_up) break;
        if (!relay_address_allowed(from_asio_address(endpoint.address()), config.local_test)) continue;
        error_code ignored;
        impl.socket.close(ignored);
        impl.socket.open(endpoint.protocol(), ignored);
        if (ignored) continue;
        auto attempt = [&](auto token) { return impl.socket.async_connect(endpoint, token); };
        auto [ec, n] = co_await with_deadline(impl.socket, std::chrono::steady_clock::now() + limits.tcp_attempt,
                                              attempt, AtDeadline::close);
        if (!ec) co_return error_code{};
    }
    co_return RelayErrc::unavailable;
}

template <class Ws>
void set_websocket_options(Ws& ws) {
    ws.read_message_max(relay_message_ceiling);
    ws.auto_fragment(false);
    // Beast names itself in a User-Agent header by default; the handshake sends only the
    // headers the relay needs.
    ws.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& req) { req.erase(beast::http::field::user_agent); }));
}

asio::awaitable<ConnectResult> connect_steps(std::shared_ptr<ConnectAttempt> a, std::string url_text,
                                             ControlClientConfig config, ConnectLimits limits) {
    UrlOptions options;
    options.numeric_last_label_is_domain = true;
    auto url = parse_url(url_text, options);
    if (!url || !url->has_host()) co_return error_code(RelayErrc::unavailable);
    auto port = url->port_or_default();
    if (!port) co_return error_code(RelayErrc::unavailable);

    if (error_code ec = co_await open_tcp(*a, *url, *port, config, limits)) co_return ec;
    if (a->given_up) co_return error_code(asio::error::operation_aborted);

    RelayStream::Impl& impl = *a->impl;
    error_code nodelay;
    impl.socket.set_option(tcp::no_delay(true), nodelay);
    if (nodelay) co_return nodelay;

    std::string host_header = url->host;
    if (url->port) host_header += ":" + std::to_string(*url->port);
    std::string target = url->path.empty() ? "/" : url->path;
    if (url->query) target += "?" + *url->query;

    if (url->scheme == "ws") {
        auto& ws = impl.ws.emplace<PlainWs>(std::move(impl.socket));
        set_websocket_options(ws);
        auto [ec] = co_await ws.async_handshake(host_header, target, use_tuple);
        if (ec) co_return error_code(RelayErrc::unavailable);
    } else if (url->scheme == "wss") {
        auto tls = config.tls ? config.tls : default_tls_client_config();
        auto& ws = impl.ws.emplace<TlsWs>(std::move(impl.socket), tls->context());
        SSL* ssl = ws.next_layer().native_handle();
        std::string name(url->host_name());
        bool literal = url->ipv4() || url->ipv6();
        // Server name indication carries DNS names only; an address is checked as an address.
        bool named = literal
                         ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str()) == 1
                         : SSL_set_tlsext_host_name(ssl, name.c_str()) == 1 && SSL_set1_host(ssl, name.c_str()) == 1;
        if (!named) co_return error_code(RelayErrc::unavailable);
        SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
        auto [tls_ec] = co_await ws.next_layer().async_handshake(asio::ssl::stream_base::client, use_tuple);
        if (tls_ec) co_return error_code(RelayErrc::unavailable);
        set_websocket_options(ws);
        auto [ec] = co_await ws.async_handshake(host_header, target, use_tuple);
        if (ec) co_return error_code(RelayErrc::unavailable);
    } else {
        co_return error_code(RelayErrc::unavailable);
    }

    std::weak_ptr<RelayStream::Impl> weak = a->impl;
    auto observe = [weak](websocket::frame_type kind, beast::string_view) {
        auto impl = weak.lock();
        if (!impl) return;
        if (kind == websocket::frame_type::close) {
            // The relay's close message ends the connection here. Left alone, the WebSocket
            // layer would answer it and then wait, without a limit, for the relay to end TCP;
            // with the socket gone the pending read completes now and read() reports the close.
            impl->close_received = true;
            impl->close_now();
            return;
        }
        if (impl->control_observer) impl->control_observer();
    };
    std::visit(
        [&](auto& ws) {
            if constexpr (!std::is_same_v<std::decay_t<decltype(ws)>, std::monostate>) ws.control_callback(observe);
        },
        impl.ws);
    co_return a->impl;
}

// What an operation gives when the stream holds no WebSocket (never after connect_relay).
template <class T>
T not_open() {
    if constexpr (std::is_same_v<T, error_code>)
        return asio::error::not_connected;
    else
        return T{};
}

// Runs fn(impl, ws) on the stream's strand for whichever WebSocket type the stream holds.
// Not a coroutine itself, and callers pass named callables: GCC 12 destroys a closure or
// aggregate temporary twice when it appears inside a co_await expression.
template <class T, class F>
asio::awaitable<T> on_strand(const ImplPtr& impl, F fn) {
    auto body = [impl, fn = std::move(fn)]() mutable -> asio::awaitable<T> {
        if (auto* p = std::get_if<PlainWs>(&impl->ws)) co_return co_await fn(*impl, *p);
        if (auto* t = std::get_if<TlsWs>(&impl->ws)) co_return co_await fn(*impl, *t);
        co_return not_open<T>();
    };
    // The stream's own time limits and close end these operations; a caller's cancellation is
    // not passed across to the strand, where it could arrive after the spawned coroutine ended.
    return asio::co_spawn(impl->strand, std::move(body), uncancellable(asio::use_awaitable));
}

// A send that stalls past its limit closes the connection: the stream is given up.
template <class Send>
asio::awaitable<error_code> send_limited(ImplPtr impl, std::chrono::milliseconds limit, Send send) {
    auto limited = [limit, send = std::move(send)](RelayStream::Impl& i, auto& ws) -> asio::awaitable<error_code> {
        if (!i.lowest().is_open()) co_return asio::error::not_connected;
        auto op = [&](auto token) { return send(ws, token); };
        auto [ec, n] =
            co_await with_deadline(i.lowest(), std::chrono::steady_clock::now() + limit, op, AtDeadline::close);
        co_return ec;
    };
    error_code ec = co_await on_strand<error_code>(impl, std::move(limited));
    if (ec) co_return RelayErrc::unavailable;
    co_return error_code{};
}

}  // namespace

RelayStream::RelayStream(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

RelayStream::~RelayStream() { close(); }

void RelayStream::close() {
    asio::post(impl_->strand, [impl = impl_] { impl->close_now(); });
}

void RelayStream::set_control_observer(std::function<void()> observer) {
    asio::post(impl_->strand, [impl = impl_, observer = std::move(observer)]() mutable {
        impl->control_observer = std::move(observer);
    });
}

asio::awaitable<RelayItem> RelayStream::read() {
    auto read_one = [](Impl& impl, auto& ws) -> asio::awaitable<RelayItem> {
        RelayItem item;
        std::array<char, 4096> chunk;
        // Kept up to one byte past the limit; the rest of a longer message is read and let go.
        constexpr std::size_t keep = relay_message_max + 1;
        for (;;) {
            auto [ec, n] = co_await ws.async_read_some(asio::buffer(chunk), use_tuple);
            if (impl.close_received || ec == websocket::error::closed) {
                item.kind = RelayItem::Kind::Close;
                item.data.clear();
                co_return item;
            }
            if (ec) {
                item.kind = RelayItem::Kind::End;
                item.error = ec;
                item.data.clear();
                co_return item;
            }
            item.data.append(chunk.data(), std::min(n, keep - item.data.size()));
            if (ws.is_message_done()) break;
        }
        item.kind = ws.got_text() ? RelayItem::Kind::Text : RelayItem::Kind::Binary;
        co_return item;
    };
    co_return co_await on_strand<RelayItem>(impl_, std::move(read_one));
}

asio::awaitable<Result<std::unique_ptr<RelayStream>, error_code>> connect_relay(std::string url,
                                                                                ControlClientConfig config,
                                                                                ConnectLimits limits) {
    auto caller = co_await asio::this_coro::executor;
    auto attempt = std::make_shared<ConnectAttempt>(asio::make_strand(caller), caller);
    Strand strand = attempt->impl->strand;

    asio::co_spawn(strand, connect_steps(attempt, std::move(url), std::move(config), limits),
                   [attempt](std::exception_ptr e, ConnectResult r) {
                       if (attempt->given_up) return;
                       attempt->given_up = true;  // the timer must not close the new stream
                       if (e) r = error_code(RelayErrc::unavailable);
                       attempt->done.try_send(error_code{}, r ? error_code{} : r.error(), r ? *r : nullptr);
                   });
    auto timer = std::make_shared<asio::steady_timer>(strand, limits.whole);
    timer->async_wait([attempt](error_code ec) {
        if (ec || attempt->given_up) return;
        attempt->give_up();
        attempt->done.try_send(error_code{}, error_code(asio::error::timed_out), nullptr);
    });

    auto [channel_ec, ec, impl] = co_await attempt->done.async_receive(asio::as_tuple(asio::use_awaitable));
    asio::post(strand, [attempt, timer] {
        timer->cancel();
        if (!attempt->given_up) attempt->give_up();  // the caller went away first
    });
    if (channel_ec) co_return channel_ec;
    if (ec) co_return ec;
    co_return std::make_unique<RelayStream>(std::move(impl));
}

asio::awaitable<error_code> send_with_timeout(RelayStream& stream, std::string text, std::chrono::milliseconds limit) {
    auto message = std::make_shared<std::string>(std::move(text));
    auto write = [message](auto& ws, auto token) {
        ws.text(true);
        return ws.async_write(asio::buffer(*message), token);
    };
    co_return co_await send_limited(stream.impl(), limit, std::move(write));
}

asio::awaitable<error_code> send_ping_with_timeout(RelayStream& stream, std::chrono::milliseconds limit) {
    auto ping = [](auto& ws, auto token) { return ws.async_ping({}, token); };
    co_return co_await send_limited(stream.impl(), limit, std::move(ping));
}

}  // namespace vemo::control
