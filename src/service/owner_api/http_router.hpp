#pragma once
// What the local HTTP server does with one request, apart from the socket: the per-request
// service (cross-origin headers, errors as JSON), the router with its path, origin and method
// rules, the open routes and the signed-route pipeline with the pairing step.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "access/api_error.hpp"
#include "service/owner_api/http_message.hpp"
#include "service/owner_api/service_state.hpp"
#include "service/web_assets.hpp"

namespace vemo {

namespace asio = boost::asio;

// Time limits of a connection. The body limit is the API's; the others keep idle or slow
// clients from holding the 64 connections for long.
struct HttpLimits {
    std::chrono::milliseconds head_timeout{10000};   // from the first byte of a request to its last header
    std::chrono::milliseconds idle_timeout{60000};   // between requests of a kept-alive connection
    std::chrono::milliseconds body_timeout{5000};    // from the start of reading a body to its end
    std::chrono::milliseconds write_timeout{10000};  // writing one reply
    std::chrono::milliseconds drain_timeout{1000};   // reading what a refused client still sends
    std::size_t max_head_bytes = 16384;
    // Bytes read but not yet parsed: a head and what came with it, or a chunked body's framing
    // (extensions, trailer), which the body limit does not count.
    std::size_t max_buffer_bytes = 32768;
    std::size_t max_drain_bytes = 262144;
};

// The pairing step's wait for a live control subscription.
struct PairingWait {
    std::chrono::milliseconds poll{50};
    std::chrono::milliseconds limit{15000};
};

// Everything a connection needs besides the shared state; fixed for the server's life.
struct HttpService {
    WebAssets assets;
    // Where store sections that may wait (on the lock or on a state-file save) run.
    asio::thread_pool* blocking = nullptr;
    HttpLimits limits;
    PairingWait pairing;
    // Wall-clock UNIX seconds; tests set their own.
    std::function<std::uint64_t()> clock;
    // Signed requests created before this second are refused as already used. The replay table
    // starts empty with the process, so a request accepted by an earlier run could otherwise
    // pass again within its time window; 0 refuses none.
    std::uint64_t signed_since = 0;
};

// The service for the runtime's blocking pool, with the standard limits and the real clock;
// signed requests must be created no earlier than the second this program started in.
std::shared_ptr<const HttpService> make_http_service(WebAssets assets, asio::thread_pool& blocking);

// The request body, read on demand with the body deadline.
class RequestBody {
public:
    virtual ~RequestBody() = default;
    // The whole body, at most limit bytes, within the body deadline: 408 "Request timed out."
    // when the deadline passes, 413 "Request too large." when it is longer or cannot be read.
    virtual asio::awaitable<Result<std::string, ApiError>> collect(std::size_t limit) = 0;
};

namespace msg {
inline constexpr std::string_view request_timed_out = "Request timed out.";
inline constexpr std::string_view request_refused = "Request refused.";
}  // namespace msg

// One request through the router, with its cross-origin headers; every error as its reply.
asio::awaitable<HttpReply> serve_http_request(const HttpRequestHead& head, RequestBody& body,
                                              const asio::ip::address& peer, ServiceState& state,
                                              const HttpService& service);

// Every POST under "/v1/" but the public credentials route.
asio::awaitable<Result<HttpReply, ApiError>> handle_signed_request(const HttpRequestHead& head, RequestBody& body,
                                                                   const asio::ip::address& peer, ServiceState& state,
                                                                   const HttpService& service);

}  // namespace vemo
