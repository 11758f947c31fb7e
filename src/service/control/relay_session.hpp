#pragma once
// The decisions of one relay connection, from the subscription to its end: what each relay
// message, reply, keep-alive tick and deadline makes the connection do. Pure: the connection
// task feeds it items and times, and carries out the sends, queueing and counting it returns.
//
// Sent:  ["REQ","vemo-control-v1",{"#p":[key],"kinds":[24181],"limit":64,"since":now-60}]
//        ["EVENT",reply]   ["AUTH",kind 22242 event]
// Read:  ["EVENT",sub,event] ["EOSE",sub] ["CLOSED",sub,message] ["OK",id,accepted,message]
//        ["AUTH",challenge]; anything else is ignored.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "common/json.hpp"
#include "common/result.hpp"
#include "link/event.hpp"

namespace vemo::control {

inline constexpr std::string_view control_subscription_id = "vemo-control-v1";
// Items one relay may make the node handle in one wall-clock second. Events the relay forwards
// beyond it are dropped unread; more of the relay's own messages than this end the connection,
// apart from its answers to what the node sent (see RelaySession::on_item).
inline constexpr std::uint16_t relay_items_per_second = 256;
// Forwarded events taken at once before the pace of relay_items_per_second applies: a burst at
// the start of a second cannot use up the whole second. Covers the stored events of one REQ.
inline constexpr std::uint16_t relay_event_burst = 64;
inline constexpr int max_auth_challenges = 4;
inline constexpr std::size_t max_auth_challenge = 256;
inline constexpr std::size_t max_relay_text = 25088;
// Replies published on one connection whose OK is still awaited. The node publishes at most 128
// replies a second, so this covers a relay that holds its OKs for about 8 s; the OKs of older
// ones count like any message the node did not ask for.
inline constexpr std::size_t max_unanswered_publishes = 1024;

// The subscription message for the node's key at the given UNIX time.
std::string subscription_request(std::string_view node_key_hex, std::uint64_t now);

// The message publishing an event: ["EVENT", event] with the event's keys in byte order.
std::string event_message(const link::Event& event);

// A relay's message: a JSON array led by its type ("EVENT", "OK", "AUTH", ...).
struct RelayMessage {
    json items;

    const std::string& type() const { return items[0].get_ref<const std::string&>(); }
    // The element at i (the type is 0), or null when the message is shorter.
    const json& element(std::size_t i) const { return array_element(items, i); }
};

// TooLong: more than max_relay_text bytes. NotAMessage: not a JSON array led by a string.
enum class RelayTextError { TooLong, NotAMessage };

// The message in one text frame from a relay.
Result<RelayMessage, RelayTextError> read_relay_message(std::string_view text);

// Whether a relay's text is an ["EVENT", ...] message, judged from its first bytes without
// parsing it: an event the relay forwards for whoever published it, as opposed to the relay's
// own messages (EOSE, OK, AUTH, CLOSED, NOTICE...). JSON whitespace between the tokens is allowed.
bool is_event_message(std::string_view text);

struct SessionLimits {
    std::chrono::milliseconds eose{10000};  // from the REQ (or an AUTH) to the live EOSE
    std::uint64_t silence_seconds = 61;     // nothing read for this long ends the connection
};

// What the connection does after one input, in this order: count, queue, send, end.
struct SessionStep {
    enum class End { No, Error, Clean };
    int live_change = 0;                 // +1 or -1 for the shared live-relays counter
    std::optional<link::Event> request;  // to the control task's queue (dropped when full)
    std::vector<std::string> sends;      // text messages, each with the send limit
    bool ping = false;                   // an empty WebSocket ping
    End end = End::No;
};

enum class RelayItemKind { Text, Binary, Ping, Pong, Close, End };

class RelaySession {
public:
    // Signs a kind 22242 event with empty content and the given tags and created_at.
    using AuthSigner = std::function<link::LinkResult<link::Event>(link::Tags tags, std::uint64_t created_at)>;

    // State right after the subscription was sent: not live, nothing pending, the EOSE
    // deadline armed. req_text is that subscription (subscription_request), sent again after
    // a successful authentication.
    RelaySession(std::string relay_url, std::string req_text, AuthSigner sign, SessionLimits limits, std::uint64_t now,
                 MonoTime mono_now);

    const std::string& req_text() const { return req_text_; }
    bool live() const { return live_; }
    const std::optional<std::string>& pending_auth() const { return pending_auth_; }
    // Takes part only while the connection is not live.
    std::optional<MonoTime> eose_deadline() const;

    // One item read from the relay (text only for Text). A text above max_relay_text bytes may
    // come cut to max_relay_text + 1 bytes; either way it is dropped. The relay's answers to what
    // this connection sent (an OK for a reply or the authentication it published, one EOSE and
    // one CLOSED for each REQ, the AUTH challenges, which are capped apart) are never counted
    // against relay_items_per_second: a relay that catches up on them keeps its connection.
    SessionStep on_item(RelayItemKind kind, std::string_view text, std::uint64_t now, MonoTime mono_now);
    // A reply from the control task: published, and its OK then awaited.
    SessionStep on_reply(const link::Event& reply);
    // The keep-alive tick.
    SessionStep on_tick(std::uint64_t now) const;
    // The EOSE deadline timer: ends the connection when it has passed while not live.
    SessionStep on_deadline(MonoTime mono_now) const;
    // The connection ended: give back the live count.
    SessionStep on_end();

private:
    SessionStep on_message(const RelayMessage& message, std::uint64_t now, MonoTime mono_now);
    // Whether the message answers something this connection sent and has not had answered
    // yet; if so, that answer is taken.
    bool take_answer(const RelayMessage& message);

    std::string url_;
    AuthSigner sign_;
    SessionLimits limits_;
    std::string req_text_;
    bool live_ = false;
    std::optional<std::string> pending_auth_;
    int auth_count_ = 0;
    std::uint64_t last_activity_ = 0;
    // This wall-clock second's items handled, and how many of them were the relay's own.
    std::uint64_t rate_second_ = 0;
    std::uint16_t rate_count_ = 0;
    std::uint16_t own_count_ = 0;
    // What the relay still owes an answer for: an EOSE and a CLOSED for each REQ sent, and an
    // OK for each reply published (kept by a hash of the event id, oldest first; a relay learns
    // every id it is sent anyway, so each one only ever excuses one OK).
    int unanswered_eose_ = 1;
    int unanswered_closed_ = 1;
    std::deque<std::size_t> unanswered_publishes_;
    // The pace of forwarded events: the instant at which the burst allowance is whole again.
    MonoTime event_pace_;
    MonoTime eose_deadline_;
};

// The reply to a relay's ["AUTH",challenge]: the signed event's id (the relay's OK names it) and
// the message that carries it.
struct AuthAnswer {
    std::string event_id;
    std::string message;
};

// Signs the answer for this relay; nullopt when the challenge is not a string of at most
// max_auth_challenge bytes or the signing failed.
std::optional<AuthAnswer> answer_auth(const json& challenge, const std::string& relay_url,
                                      const RelaySession::AuthSigner& sign, std::uint64_t now);

// The reconnect delay: starts at `initial`, doubles after each wait up to `max`, and goes back
// to `initial` after every successful connect.
class Backoff {
public:
    Backoff(std::chrono::milliseconds initial, std::chrono::milliseconds max)
        : initial_(initial), max_(max), delay_(initial) {}
    // The delay to wait now; the next one is twice as long (at most max).
    std::chrono::milliseconds next() {
        auto d = delay_;
        delay_ = std::min(delay_ * 2, max_);
        return d;
    }
    void reset() { delay_ = initial_; }

private:
    std::chrono::milliseconds initial_, max_, delay_;
};

}  // namespace vemo::control
