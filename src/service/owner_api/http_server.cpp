#include "service/owner_api/http_server.hpp"

#include "service/owner_api/request_body.hpp"
#include "service/socket_deadline.hpp"

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <chrono>

#include "common/text.hpp"

namespace vemo {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;
using error_code = boost::system::error_code;

ConnectionLimit::ConnectionLimit(std::size_t permits) : counter_(std::make_shared<Counter>()) {
    counter_->permits = permits;
}

std::optional<ConnectionPermit> ConnectionLimit::try_acquire() {
    std::function<void()> close;
    auto slot = std::make_shared<Slot>();
    {
        std::lock_guard lock(counter_->mutex);
        auto& held = counter_->held;
        if (held.size() >= counter_->permits) {
            auto longest = held.end();
            for (auto it = held.begin(); it != held.end(); ++it)
                if ((*it)->waiting && (longest == held.end() || (*it)->since < (*longest)->since)) longest = it;
            if (longest == held.end()) return std::nullopt;
            (*longest)->displaced = true;
            close = std::move((*longest)->on_displaced);
            held.erase(longest);
        }
        slot->since = counter_->next_order++;
        held.push_back(slot);
    }
    if (close) close();
    return ConnectionPermit(counter_, std::move(slot));
}

std::size_t ConnectionLimit::in_use() const {
    std::lock_guard lock(counter_->mutex);
    return counter_->held.size();
}

ConnectionPermit& ConnectionPermit::operator=(ConnectionPermit&& other) noexcept {
    if (this != &other) {
        release();
        counter_ = std::move(other.counter_);
        slot_ = std::move(other.slot_);
    }
    return *this;
}

ConnectionPermit::~ConnectionPermit() { release(); }

void ConnectionPermit::waiting() {
    if (!slot_) return;
    std::lock_guard lock(counter_->mutex);
    if (slot_->waiting) return;  // the wait goes on: it still counts from its start
    slot_->waiting = true;
    slot_->since = counter_->next_order++;
}

bool ConnectionPermit::working() {
    if (!slot_) return false;
    std::lock_guard lock(counter_->mutex);
    slot_->waiting = false;
    return !slot_->displaced;
}

bool ConnectionPermit::displaced() const {
    if (!slot_) return true;
    std::lock_guard lock(counter_->mutex);
    return slot_->displaced;
}

void ConnectionPermit::on_displaced(std::function<void()> close) {
    if (!slot_) return;
    {
        std::lock_guard lock(counter_->mutex);
        if (!slot_->displaced) {
            slot_->on_displaced = std::move(close);
            return;
        }
    }
    close();
}

void ConnectionPermit::release() {
    if (slot_) {
        std::function<void()> dropped;  // destroyed outside the lock
        std::lock_guard lock(counter_->mutex);
        if (!slot_->displaced) std::erase(counter_->held, slot_);
        dropped = std::move(slot_->on_displaced);
    }
    slot_.reset();
    counter_.reset();
}

namespace {

HttpRequestHead head_of(const http::request<http::string_body>& req) {
    HttpRequestHead head;
    head.method = std::string(req.method_string());
    head.target = std::string(req.target());
    for (const auto& field : req) {
        head.headers.push_back({to_lower_ascii(field.name_string()), std::string(field.value())});
    }
    return head;
}

bool expects_continue(const HttpRequestHead& head) {
    const std::string* expect = head.first("expect");
    if (!expect || expect->size() != 12) return false;
    return iequals_ascii(*expect, "100-continue");
}

class Session {
public:
    Session(tcp::socket socket, tcp::endpoint peer, ConnectionPermit& permit, std::shared_ptr<ServiceState> state,
            std::shared_ptr<const HttpService> service)
        : socket_(std::move(socket)),
          peer_(peer),
          permit_(permit),
          state_(std::move(state)),
          service_(std::move(service)),
          buffer_(service_->limits.max_buffer_bytes) {}

    asio::awaitable<void> run();

    // Closes the socket for a connection that gave its permit to another; the pending wait ends.
    void close_displaced() {
        error_code ignored;
        socket_.close(ignored);
    }

private:
    // One read or write on the socket with a deadline (see with_deadline).
    template <class Op>
    asio::awaitable<std::pair<error_code, std::size_t>> timed(SteadyClock::time_point deadline, Op op) {
        return with_deadline(socket_, deadline, std::move(op));
    }

    const HttpLimits& limits() const { return service_->limits; }
    std::string_view buffered_text() const {
        auto data = buffer_.data();
        return {static_cast<const char*>(data.data()), data.size()};
    }

    asio::awaitable<HttpReply> serve(const HttpRequestHead& head);
    asio::awaitable<Result<std::string, ApiError>> read_body(const HttpRequestHead& head, std::size_t limit);
    asio::awaitable<bool> write_continue();
    asio::awaitable<bool> write_reply(HttpReply reply, bool keep_alive, bool head_only);
    asio::awaitable<void> refuse_head(const ApiError& error);
    asio::awaitable<void> linger_close();

    tcp::socket socket_;
    tcp::endpoint peer_;
    ConnectionPermit& permit_;
    std::shared_ptr<ServiceState> state_;
    std::shared_ptr<const HttpService> service_;
    beast::flat_buffer buffer_;
    std::optional<RequestParser> parser_;
};

asio::awaitable<bool> Session::write_continue() {
    static constexpr std::string_view interim = "HTTP/1.1 100 Continue\r\n\r\n";
    auto [ec, n] = co_await timed(SteadyClock::now() + limits().write_timeout, [&](auto token) {
        return asio::async_write(socket_, asio::buffer(interim.data(), interim.size()), token);
    });
    co_return !ec;
}

// The body of the request whose head was read last: at most limit bytes, within the body
// deadline. 408 "Request timed out." when the deadline passes, 413 "Request too large." when it
// is longer or cannot be read. The bytes go to the parser through feed_body, never straight from
// a read, so that the parser is never handed a piece it cannot take.
asio::awaitable<Result<std::string, ApiError>> Session::read_body(const HttpRequestHead& head, std::size_t limit) {
    RequestParser& parser = *parser_;
    if (!parser.is_done()) {
        if (auto declared = parser.content_length(); declared && *declared > limit)
            co_return api_error(413, msg::request_too_large);
        if (expects_continue(head) && !co_await write_continue()) co_return api_error(413, msg::request_too_large);
        parser.body_limit(limit);
        auto deadline = SteadyClock::now() + limits().body_timeout;
        permit_.waiting();
        error_code ec;
        bool refused = false;
        for (;;) {
            BodyFeed fed = feed_body(parser, buffered_text());
            buffer_.consume(fed.used);
            if (fed.kind == BodyFeed::Kind::Complete) break;
            // A buffer full of framing (a chunk extension or trailer without end) can take no more.
            std::size_t room = beast::read_size(buffer_, 65536);
            if (fed.kind == BodyFeed::Kind::Refused || room == 0) {
                refused = true;
                break;
            }
            std::size_t n = 0;
            std::tie(ec, n) = co_await timed(
                deadline, [&](auto token) { return socket_.async_read_some(buffer_.prepare(room), token); });
            if (ec) break;
            buffer_.commit(n);
        }
        // A connection displaced meanwhile is not answered (see run).
        if (!permit_.working()) co_return api_error(413, msg::request_too_large);
        if (ec == beast::error::timeout) co_return api_error(408, msg::request_timed_out);
        if (ec || refused) co_return api_error(413, msg::request_too_large);
    }
    if (parser.get().body().size() > limit) co_return api_error(413, msg::request_too_large);
    co_return std::move(parser.get().body());
}

// One request after its head: the head's checks, the body when they let it be read, the answer,
// and the cross-origin headers that every reply carries.
asio::awaitable<HttpReply> Session::serve(const HttpRequestHead& head) {
    AdmittedRequest request = co_await admit_request(head, peer_.address(), *state_, *service_);
    HttpReply reply;
    if (auto* answered = std::get_if<HttpReply>(&request.next)) {
        reply = std::move(*answered);
    } else {
        const BodyToRead read = std::get<BodyToRead>(request.next);
        auto body = co_await read_body(head, read.limit);
        if (body)
            reply = co_await answer_request(request, read, std::move(*body), *state_, *service_);
        else
            reply = error_reply(body.error());
    }
    add_cross_origin_headers(reply, request.plan, request.facts);
    co_return reply;
}

asio::awaitable<void> Session::run() {
    bool first = true;
    for (;;) {
        // Waiting for a request: this connection may give its permit to a new one, and is
        // then closed (its wait ends with an error) and ends without a reply.
        permit_.waiting();
        if (!first && buffer_.size() == 0) {
            auto [ec, n] = co_await timed(SteadyClock::now() + limits().idle_timeout, [&](auto token) {
                return socket_.async_read_some(buffer_.prepare(4096), token);
            });
            if (ec) co_return;
            buffer_.commit(n);
        }
        first = false;

        parser_.emplace();
        parser_->header_limit(static_cast<std::uint32_t>(limits().max_head_bytes));
        parser_->body_limit(boost::none);
        auto [ec, n] = co_await timed(SteadyClock::now() + limits().head_timeout, [&](auto token) {
            return http::async_read_header(socket_, buffer_, *parser_, token);
        });
        if (permit_.displaced()) co_return;
        if (ec == beast::error::timeout) {
            if (parser_->got_some() || buffer_.size() > 0) co_await refuse_head(api_error(408, msg::request_timed_out));
            co_return;
        }
        if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
            co_await refuse_head(api_error(413, msg::request_too_large));
            co_return;
        }
        if (ec == http::error::end_of_stream || ec == http::error::partial_message || ec == asio::error::eof ||
            ec == asio::error::connection_reset || ec == asio::error::operation_aborted)
            co_return;
        if (ec) {
            co_await refuse_head(api_error(400, msg::invalid_request));
            co_return;
        }

        if (!permit_.working()) co_return;

        HttpRequestHead head = head_of(parser_->get());
        HttpReply reply = co_await serve(head);
        if (permit_.displaced()) co_return;

        const auto& request = parser_->get();
        bool keep = parser_->is_done() && request.version() == 11 && request.keep_alive();
        bool head_only = request.method() == http::verb::head;
        if (!co_await write_reply(std::move(reply), keep, head_only) || !keep) {
            co_await linger_close();
            co_return;
        }
    }
}

asio::awaitable<bool> Session::write_reply(HttpReply reply, bool keep_alive, bool head_only) {
    // Until the client takes the reply, the connection waits on it.
    permit_.waiting();
    auto deadline = SteadyClock::now() + limits().write_timeout;
    auto fill = [&](auto& res) {
        for (auto& h : reply.headers) res.insert(h.name, h.value);
        if (reply.status != 204) res.insert("content-length", std::to_string(reply.body.size()));
        if (!keep_alive) res.insert("connection", "close");
    };
    error_code ec;
    if (head_only) {
        http::response<http::empty_body> res{static_cast<http::status>(reply.status), 11};
        fill(res);
        std::tie(ec, std::ignore) =
            co_await timed(deadline, [&](auto token) { return http::async_write(socket_, res, token); });
    } else {
        http::response<http::string_body> res{static_cast<http::status>(reply.status), 11};
        fill(res);
        res.body() = std::move(reply.body);
        std::tie(ec, std::ignore) =
            co_await timed(deadline, [&](auto token) { return http::async_write(socket_, res, token); });
    }
    co_return !ec;
}

asio::awaitable<void> Session::refuse_head(const ApiError& error) {
    co_await write_reply(error_reply(error), false, false);
    co_await linger_close();
}

// After a reply that ends the connection the client may still be sending a body that was never
// read. Closing at once would reset the connection and could destroy the reply before the
// client reads it, so the write side is shut first and what arrives is read and dropped for a
// moment.
asio::awaitable<void> Session::linger_close() {
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    auto deadline = SteadyClock::now() + limits().drain_timeout;
    std::array<char, 4096> scratch;
    std::size_t total = 0;
    while (total < limits().max_drain_bytes) {
        auto [ec, n] =
            co_await timed(deadline, [&](auto token) { return socket_.async_read_some(asio::buffer(scratch), token); });
        if (ec) break;
        total += n;
    }
    socket_.close(ignored);
}

asio::awaitable<void> run_session(tcp::socket socket, tcp::endpoint peer, ConnectionPermit& permit,
                                  std::shared_ptr<ServiceState> state, std::shared_ptr<const HttpService> service) {
    auto session = std::make_shared<Session>(std::move(socket), peer, permit, std::move(state), std::move(service));
    // Displacement comes from the accept loop's thread; the close runs on this session's strand.
    auto strand = co_await asio::this_coro::executor;
    permit.on_displaced([strand, weak = std::weak_ptr<Session>(session)] {
        asio::post(strand, [weak] {
            if (auto s = weak.lock()) s->close_displaced();
        });
    });
    co_await session->run();
}

}  // namespace

asio::awaitable<void> serve_http_connection(tcp::socket socket, tcp::endpoint peer, ConnectionPermit permit,
                                            std::shared_ptr<ServiceState> state,
                                            std::shared_ptr<const HttpService> service) {
    // The session runs on the socket's own executor, made a strand here if it is not one.
    auto strand = asio::make_strand(socket.get_executor());
    // Each reply goes out in one write; there is nothing to gain from delaying it.
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    try {
        co_await asio::co_spawn(strand,
                                run_session(std::move(socket), peer, permit, std::move(state), std::move(service)),
                                asio::use_awaitable);
    } catch (...) {
        // A failed connection ends alone; the socket was closed with its session.
    }
    // The permit is returned here, after the session has ended.
}

}  // namespace vemo
