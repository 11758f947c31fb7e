#pragma once
// The decisions of one publication of an event to one relay, from the EVENT message to the
// relay's verdict. Pure: the publishing task feeds it what it reads and carries out the sends.
//
// Sent:  ["EVENT",event]  ["AUTH",kind 22242 event] (the first two challenges only)
// Read:  ["OK",id,accepted,message]  ["AUTH",challenge]; anything else is ignored.
// An OK false "auth-required:..." for the event waits for a challenge; once the relay accepts
// the authentication, the same EVENT message goes again.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "link/event.hpp"
#include "service/control/relay_session.hpp"

namespace vemo::offer {

inline constexpr int max_publish_challenges = 2;      // a third challenge fails the publication
inline constexpr std::size_t max_publish_reads = 64;  // messages read without a verdict

struct PublishStep {
    enum class Outcome { Waiting, Accepted, Failed };
    std::vector<std::string> sends;  // text messages, each with the send limit
    Outcome outcome = Outcome::Waiting;
};

class PublishSession {
public:
    // The signer makes a kind 22242 event with empty content from the tags and created_at.
    PublishSession(std::string relay_url, const link::Event& event, control::RelaySession::AuthSigner sign);

    // ["EVENT", event], keys in byte order, compact: the first message and every resend.
    const std::string& event_text() const { return event_text_; }

    // One item read from the relay (text only for Text); now is the wall-clock time.
    PublishStep on_item(control::RelayItemKind kind, std::string_view text, std::uint64_t now);

private:
    PublishStep on_text(std::string_view text, std::uint64_t now);

    std::string url_;
    std::string event_id_;
    std::string event_text_;
    control::RelaySession::AuthSigner sign_;
    std::optional<std::string> pending_auth_;
    int challenges_ = 0;
    std::size_t reads_ = 0;
};

}  // namespace vemo::offer
