/*
 * Floods a relay with control requests addressed to the node from stranger keys, on its own
 * io_context and thread, so tests can watch how the node copes. The constructor starts one
 * coroutine that connects, then sends at the plan's rate until told to stop or until a connect or
 * send fails. Each message comes from Flooder::next_message: a fixed copy, a freshly signed
 * request, or a cheap unsigned request that differs only in its id. The stop, connected and sent
 * atomics are shared between the flood thread and the test.
 */
#include "stranger_flood.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <vector>

#include "app_side.hpp"
#include "common/clock.hpp"
#include "link/identity.hpp"
#include "relay_harness.hpp"
#include "service/control/relay_session.hpp"
#include "service/control/relay_stream.hpp"

namespace vemo::test {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// Index 0 keeps 32 'S' bytes; a higher index overwrites the leading bytes with its digits, so
// index 12 seeds "12" followed by 30 'S'.
link::NodeIdentity stranger_identity(int index) {
    std::string seed(32, 'S');
    if (index > 0) seed.replace(0, std::to_string(index).size(), std::to_string(index));
    return *link::derive_identity(as_bytes(seed));
}

// At least one identity is made even for zero or negative keys, so front() and the modulo in
// next_message have something to use.
std::vector<link::NodeIdentity> stranger_identities(int keys) {
    std::vector<link::NodeIdentity> out;
    for (int i = 0; i < std::max(keys, 1); ++i) out.push_back(stranger_identity(i));
    return out;
}

}  // namespace

std::string StrangerFlood::stranger_key(int index) { return stranger_identity(index).public_key_hex(); }

struct StrangerFlood::Flooder {
    std::string url;
    std::string node_key;
    FloodPlan plan;
    // Relies on plan being declared and initialised before this member.
    std::vector<link::NodeIdentity> strangers = stranger_identities(plan.keys);
    std::uint64_t n = 0;
    std::uint64_t signed_count = 0;

    // Made-up events are written once a second and told apart by their ids alone, so the flood
    // costs this thread little; the signed ones are made afresh.
    std::uint64_t junk_second = 0;
    std::string junk_text;
    std::size_t junk_id_at = 0;

    std::string next_message() {
        const std::uint64_t now = now_unix();
        ++n;
        if (!plan.copy_of.empty()) return plan.copy_of;
        // With signed_every 4, messages 4, 8, 12… are signed, rotating through the strangers.
        if (plan.signed_every > 0 && n % static_cast<std::uint64_t>(plan.signed_every) == 0) {
            const auto& stranger = strangers[signed_count++ % strangers.size()];
            return control::event_message(
                control_request(stranger, node_key, now, "/v1/credentials", json{{"flood", n}}));
        }
        if (junk_text.empty() || junk_second != now) {
            link::Event junk;
            junk.id = std::string(64, '0');
            junk.pubkey = strangers.front().public_key_hex();
            junk.created_at = now;
            junk.kind = link::kind_control_request;
            junk.tags = {{"p", node_key}, {"expiration", std::to_string(now + 30)}};
            junk.content = std::string(200, 'A');
            junk.sig = std::string(128, 'f');
            junk_text = control::event_message(junk);
            // The 64-character replacement id has the same length as the placeholder, so the rest
            // of the cached text stays valid.
            junk_id_at = junk_text.find(junk.id);
            junk_second = now;
        }
        std::string text = junk_text;
        const std::string id = link::hex_lower(as_bytes(std::to_string(n) + std::string(32, '#'))).substr(0, 64);
        text.replace(junk_id_at, id.size(), id);
        return text;
    }

    asio::awaitable<void> run(std::atomic<bool>& stop, std::atomic<bool>& connected, std::atomic<std::size_t>& sent) {
        control::ControlClientConfig config;
        config.local_test = true;
        auto stream = co_await control::connect_relay(url, config);
        if (!stream) co_return;
        connected = true;
        asio::steady_timer timer(co_await asio::this_coro::executor);
        auto tick = std::chrono::steady_clock::now();
        int carried = 0;  // hundredths of an event left over from the previous 10 ms tick
        while (!stop) {
            int count = 0;
            if (plan.at_second_start) {
                const auto wall = std::chrono::system_clock::now();
                // The extra millisecond makes a wake-up exactly on a second boundary wait for the
                // following second.
                const auto next = std::chrono::ceil<std::chrono::seconds>(wall + 1ms);
                timer.expires_after(next - wall);
                count = plan.per_second;
            } else {
                // Taking the later of the next tick and now keeps a stalled loop from bursting to
                // catch up; per_second is spread in hundredths, so at 250 the ticks send 2, 3, 2,
                // 3… events.
                tick = std::max(tick + 10ms, std::chrono::steady_clock::now());
                timer.expires_at(tick);
                carried += plan.per_second;
                count = carried / 100;
                carried %= 100;
            }
            auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
            if (ec || stop) co_return;
            for (int i = 0; i < count && !stop; ++i) {
                // Any failed send ends the flood; sent counts only completed sends.
                if (co_await control::send_with_timeout(**stream, next_message())) co_return;
                ++sent;
            }
        }
    }
};

StrangerFlood::StrangerFlood(std::string relay_url, std::string node_key, FloodPlan plan)
    : flooder_(std::make_unique<Flooder>(Flooder{std::move(relay_url), std::move(node_key), plan})) {
    // flooder_ is built first because run refers to its members.
    asio::co_spawn(io_, flooder_->run(stop_, connected_, sent_), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
}

// The thread is joined before flooder_ is destroyed.
StrangerFlood::~StrangerFlood() {
    stop_ = true;
    io_.stop();
    thread_.join();
}

// Waits for a sent message rather than the connection, so the flood is known to be reaching the
// relay.
bool StrangerFlood::wait_running(std::chrono::milliseconds limit) const {
    return wait_until([this] { return sent_ > 0; }, limit);
}

}  // namespace vemo::test
