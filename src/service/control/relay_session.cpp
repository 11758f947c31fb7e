/*
 * Builds the text messages one relay connection sends, and decides item by item what the
 * connection does with what the relay sends back. read_relay_message and is_event_message sort
 * incoming text. RelaySession keeps the state of one connection: whether the subscription is live,
 * the pending authentication id, the counts for the current second, the pace of forwarded events,
 * and the answers the relay still owes. Each on_ call only returns a SessionStep, and the caller
 * passes in both wall-clock seconds and monotonic times. on_item routes a message through
 * take_answer and then on_message. on_reply records each publish so that its OK is later excused.
 */
#include "service/control/relay_session.hpp"

#include <algorithm>
#include <functional>

#include "common/json.hpp"

namespace vemo::control {
namespace {

// A step that carries only an end, with no count, queue or send.
SessionStep ended(SessionStep::End how) {
    SessionStep s;
    s.end = how;
    return s;
}

// Only the exact control subscription id matches; a number or any other name does not.
bool is_subscription(const json& value) {
    return value.is_string() && value.get_ref<const std::string&>() == control_subscription_id;
}

}  // namespace

std::string subscription_request(std::string_view node_key_hex, std::uint64_t now) {
    // Looks back one minute, clamped at zero: a now of 1000 gives 940, and a now of 30 gives 0
    // instead of wrapping.
    const std::uint64_t since = now > 60 ? now - 60 : 0;
    json filter = {{"#p", json::array({std::string(node_key_hex)})},
                   {"kinds", json::array({link::kind_control_request})},
                   {"limit", 64},
                   {"since", since}};
    return write_json(json::array({"REQ", control_subscription_id, filter}));
}

std::string event_message(const link::Event& event) {
    return write_json(json::array({"EVENT", link::event_to_json(event)}));
}

bool is_event_message(std::string_view text) {
    std::size_t at = 0;
    auto skip_space = [&] {
        while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) ++at;
    };
    auto take = [&](std::string_view token) {
        skip_space();
        if (text.substr(at, token.size()) != token) return false;
        at += token.size();
        return true;
    };
    // Only the prefix is checked, so `[ "EVENT" ,` also passes, and so does a prefix followed by
    // broken JSON, which read_relay_message then rejects.
    return take("[") && take("\"EVENT\"") && take(",");
}

Result<RelayMessage, RelayTextError> read_relay_message(std::string_view text) {
    // The size is checked first, so an oversize text is never parsed.
    if (text.size() > max_relay_text) return {in_place_error, RelayTextError::TooLong};
    auto parsed = parse_json(text);
    if (!parsed || !parsed->is_array() || parsed->empty() || !(*parsed)[0].is_string())
        return {in_place_error, RelayTextError::NotAMessage};
    return RelayMessage{std::move(*parsed)};
}

std::optional<AuthAnswer> answer_auth(const json& challenge, const std::string& relay_url,
                                      const RelaySession::AuthSigner& sign, std::uint64_t now) {
    // With no answer, on_message ends the connection.
    if (!challenge.is_string() || challenge.get_ref<const std::string&>().size() > max_auth_challenge)
        return std::nullopt;
    link::Tags tags = {{"relay", relay_url}, {"challenge", challenge.get<std::string>()}};
    auto auth = sign(std::move(tags), now);
    if (!auth) return std::nullopt;
    return AuthAnswer{auth->id, write_json(json::array({"AUTH", link::event_to_json(*auth)}))};
}

RelaySession::RelaySession(std::string relay_url, std::string req_text, AuthSigner sign, SessionLimits limits,
                           std::uint64_t now, MonoTime mono_now)
    : url_(std::move(relay_url)),
      sign_(std::move(sign)),
      limits_(limits),
      req_text_(std::move(req_text)),
      last_activity_(now),
      rate_second_(now),
      event_pace_(mono_now),
      eose_deadline_(mono_now + limits.eose) {}

std::optional<MonoTime> RelaySession::eose_deadline() const {
    if (live_) return std::nullopt;
    return eose_deadline_;
}

SessionStep RelaySession::on_item(RelayItemKind kind, std::string_view text, std::uint64_t now, MonoTime mono_now) {
    // Every item, even a ping or a dropped event, resets the silence clock that on_tick checks.
    last_activity_ = now;
    // The counts reset when the wall-clock second changes, not over a sliding window, so a relay
    // can use the limit at the end of one second and again at the start of the next.
    if (now != rate_second_) {
        rate_second_ = now;
        rate_count_ = 0;
        own_count_ = 0;
    }
    std::optional<RelayMessage> message;
    if (kind == RelayItemKind::Text) {
        if (is_event_message(text)) {
            // Anyone may publish events addressed to the node, and the relay forwards them:
            // beyond the limits they are dropped unread, and the connection, with the app's
            // requests on it, stays. The pace spreads what is taken over the second.
            constexpr MonoTime::duration interval =
                MonoTime::duration(std::chrono::seconds(1)) / relay_items_per_second;
            // The pace never lags the clock, so idle time builds no more credit than the burst.
            if (event_pace_ < mono_now) event_pace_ = mono_now;
            // The interval is 1 s / 256, about 3.9 ms. At one instant the first 64 events each
            // move the pace one interval ahead. The 65th finds it 64 intervals ahead and is
            // dropped until time catches up.
            if (rate_count_ >= relay_items_per_second || event_pace_ - mono_now >= interval * relay_event_burst)
                return {};
            event_pace_ += interval;
            ++rate_count_;
            auto read = read_relay_message(text);
            // An unparsable forwarded event yields an empty step, and the connection stays.
            return read ? on_message(*read, now, mono_now) : SessionStep{};
        }
        // A text above the size limit is dropped like any other unreadable one: the relay may
        // only be forwarding one big event that a stranger published.
        if (auto read = read_relay_message(text)) message = std::move(*read);
        // Answers to what this connection sent go uncounted, however late and bunched they
        // come: there are never more of them than it sent.
        if (message && take_answer(*message)) return on_message(*message, now, mono_now);
    }
    // The relay's other messages are never dropped (an EOSE, OK or AUTH lost would stall the
    // session); no public relay sends this many of them, so a flood of them ends the connection.
    if (rate_count_ < UINT16_MAX) ++rate_count_;
    if (own_count_ < UINT16_MAX) ++own_count_;
    // The 257th non-answer item in one second ends the connection. rate_count_ also grows here,
    // which shrinks what forwarded events may still take in that second.
    if (own_count_ > relay_items_per_second) return ended(SessionStep::End::Error);

    switch (kind) {
        // A failed read is an error; only the relay's close message ends the connection cleanly.
        case RelayItemKind::End: return ended(SessionStep::End::Error);
        case RelayItemKind::Close: return ended(SessionStep::End::Clean);
        case RelayItemKind::Binary:
        case RelayItemKind::Ping:
        case RelayItemKind::Pong: return {};
        // A text that parsed but answers nothing still reaches on_message here. An unreadable one
        // has already been counted and yields nothing.
        case RelayItemKind::Text: return message ? on_message(*message, now, mono_now) : SessionStep{};
    }
    return {};
}

bool RelaySession::take_answer(const RelayMessage& message) {
    const std::string& type = message.type();
    const json& first = message.element(1);
    // The cap is auth_count_ in on_message, not this function.
    if (type == "AUTH") return true;  // at most max_auth_challenges, then the connection ends
    if (type == "EOSE" || type == "CLOSED") {
        int& unanswered = type == "EOSE" ? unanswered_eose_ : unanswered_closed_;
        // Each REQ excuses one EOSE and one CLOSED. A second EOSE for the same REQ falls through
        // to the counted path.
        if (!is_subscription(first) || unanswered == 0) return false;
        --unanswered;
        return true;
    }
    if (type != "OK" || !first.is_string()) return false;
    const std::string& id = first.get_ref<const std::string&>();
    // Not consumed here: pending_auth_ stays set until on_message handles that OK.
    if (pending_auth_ && id == *pending_auth_) return true;
    // This is a linear search over at most max_unanswered_publishes hashes; removing the match
    // lets each publish excuse one OK.
    auto it = std::find(unanswered_publishes_.begin(), unanswered_publishes_.end(), std::hash<std::string_view>{}(id));
    if (it == unanswered_publishes_.end()) return false;
    unanswered_publishes_.erase(it);
    return true;
}

SessionStep RelaySession::on_message(const RelayMessage& message, std::uint64_t now, MonoTime mono_now) {
    const std::string& type = message.type();
    const json& first = message.element(1);
    const json& second = message.element(2);
    SessionStep step;

    if (type == "EVENT") {
        if (!is_subscription(first)) return {};
        auto event = link::event_from_json(second);
        // An event that fails event_from_json gives an empty step rather than an error.
        if (event) step.request = std::move(*event);
        return step;
    }
    if (type == "EOSE") {
        // The session only goes live while no authentication is pending, and only once, so the
        // shared counter moves up by at most one.
        if (is_subscription(first) && !pending_auth_ && !live_) {
            live_ = true;
            step.live_change = +1;
        }
        return step;
    }
    if (type == "CLOSED") {
        if (!is_subscription(first)) return {};
        // Any other CLOSED ends the connection. An auth-required one only drops live status; the
        // REQ is sent again after the AUTH's OK.
        if (!second.is_string() || !second.get_ref<const std::string&>().starts_with("auth-required:"))
            return ended(SessionStep::End::Error);
        if (live_) {
            live_ = false;
            step.live_change = -1;
        }
        return step;
    }
    if (type == "OK") {
        // OKs for published replies end here too, ignored, because they do not name the pending
        // id.
        if (!pending_auth_ || !first.is_string() || first.get_ref<const std::string&>() != *pending_auth_) return {};
        if (!(second.is_boolean() && second.get<bool>())) return ended(SessionStep::End::Error);
        pending_auth_.reset();
        step.sends.push_back(req_text_);
        ++unanswered_eose_;
        // The repeated REQ owes its own EOSE and CLOSED.
        ++unanswered_closed_;
        return step;
    }
    if (type == "AUTH") {
        // The fifth challenge on one connection ends it.
        if (++auth_count_ > max_auth_challenges) return ended(SessionStep::End::Error);
        auto answer = answer_auth(first, url_, sign_, now);
        if (!answer) return ended(SessionStep::End::Error);
        // Only the latest answer's OK counts from now on; an earlier answer's OK is ignored.
        pending_auth_ = std::move(answer->event_id);
        if (live_) {
            live_ = false;
            step.live_change = -1;
        }
        // The OK and a fresh EOSE must now arrive within limits_.eose of this challenge.
        eose_deadline_ = mono_now + limits_.eose;
        step.sends.push_back(std::move(answer->message));
        return step;
    }
    return {};
}

SessionStep RelaySession::on_reply(const link::Event& reply) {
    // When 1024 are held, the oldest is forgotten, and its late OK counts against the rate.
    if (unanswered_publishes_.size() >= max_unanswered_publishes) unanswered_publishes_.pop_front();
    unanswered_publishes_.push_back(std::hash<std::string_view>{}(reply.id));
    SessionStep step;
    step.sends.push_back(event_message(reply));
    return step;
}

SessionStep RelaySession::on_tick(std::uint64_t now) const {
    // Clamped at zero if the wall clock stepped back. With last activity at 1000 and now at 1061,
    // quiet is 61, which ends the connection by default.
    const std::uint64_t quiet = now > last_activity_ ? now - last_activity_ : 0;
    if (quiet >= limits_.silence_seconds) return ended(SessionStep::End::Error);
    SessionStep step;
    step.ping = true;
    return step;
}

SessionStep RelaySession::on_deadline(MonoTime mono_now) const {
    // Once live, the deadline is ignored; it matters only before the first EOSE or after an AUTH.
    if (!live_ && mono_now >= eose_deadline_) return ended(SessionStep::End::Error);
    return {};
}

SessionStep RelaySession::on_end() {
    SessionStep step;
    // -1 comes only when this session had given +1, so the shared counter stays balanced.
    if (live_) {
        live_ = false;
        step.live_change = -1;
    }
    return step;
}

}  // namespace vemo::control
