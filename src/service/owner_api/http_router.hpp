#pragma once
// What the local HTTP server does with one request around its body, which the connection reads:
// admit_request runs the head's checks (request_check) together with what they need from the
// store in one short section; answer_request checks the signature and runs the operation and
// its node follow-up in one store section on the blocking pool. Only the pairing step of a
// running private node splits its answer in two sections around its wait for the control relays.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "common/clock.hpp"
#include "service/owner_api/http_message.hpp"
#include "service/owner_api/pairing_step.hpp"
#include "service/owner_api/request_check.hpp"
#include "service/owner_api/service_state.hpp"
#include "service/service_core.hpp"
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

// Everything a connection needs besides the shared state; fixed for the server's life.
struct HttpService {
    WebAssets assets;
    // Where store sections that may wait (on the lock or on a state-file save) run.
    asio::thread_pool* blocking = nullptr;
    HttpLimits limits;
    PairingWait pairing;
    // The requests' time (wall-clock UNIX seconds) and the pairing step's wait are read on the
    // clock, which sleeps through the wait's polls; tests pass their own. The clock outlives
    // the server.
    Clock* clock = &real_clock();
    Sleep sleep = steady_sleep();
    // Signed requests created before this second are refused as already used. The replay table
    // starts empty with the process, so a request accepted by an earlier run could otherwise
    // pass again within its time window; 0 refuses none.
    std::uint64_t signed_since = 0;
};

// The service for the runtime's blocking pool, with the standard limits and the real clock;
// signed requests must be created no earlier than the second this program started in.
std::shared_ptr<const HttpService> make_http_service(WebAssets assets, asio::thread_pool& blocking);

namespace msg {
inline constexpr std::string_view request_timed_out = "Request timed out.";
}  // namespace msg

// A request after its head: what the head said, what the store said, and the reply or the body
// to read. The plan's views point into the head.
struct AdmittedRequest {
    RequestPlan plan;
    HeadFacts facts;
    std::variant<HttpReply, BodyToRead> next;
    // For a signed route, what its signature must name (fixed at start), read with the address
    // limit so that the signature is checked without the lock.
    std::string endpoint;
    std::optional<std::string> audience;
    // False when the address limit's table was full and held no window for this address: only a
    // signer with standing is then served.
    bool address_counted = true;
};

asio::awaitable<AdmittedRequest> admit_request(const HttpRequestHead& head, const asio::ip::address& peer,
                                               ServiceState& state, const HttpService& service);

// The reply to an admitted request whose body was read; errors as their replies. The caller adds
// the cross-origin headers.
asio::awaitable<HttpReply> answer_request(const AdmittedRequest& request, const BodyToRead& read, std::string body,
                                          ServiceState& state, const HttpService& service);

}  // namespace vemo
