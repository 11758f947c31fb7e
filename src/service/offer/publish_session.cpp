/*
 * Turns each relay item into a PublishStep: texts to send and whether the relay has accepted,
 * failed or is still waiting. It handles the relay's verdict on the event, the auth challenge and
 * the answer's own verdict, after which the event is sent again. Counters for reads and challenges
 * end a relay that never decides.
 */
#include "service/offer/publish_session.hpp"

#include "common/json.hpp"

namespace vemo::offer {
namespace {

using Outcome = PublishStep::Outcome;

PublishStep decided(Outcome outcome) {
    PublishStep s;
    s.outcome = outcome;
    return s;
}

// Only a JSON boolean true counts; a string or the number 1 does not.
bool is_true(const json& value) { return value.is_boolean() && value.get<bool>(); }

}  // namespace

// The EVENT text is built once, because it is sent at the start and again after a successful
// authentication.
PublishSession::PublishSession(std::string relay_url, const link::Event& event, control::RelaySession::AuthSigner sign)
    : url_(std::move(relay_url)),
      event_id_(event.id),
      event_text_(control::event_message(event)),
      sign_(std::move(sign)) {}

PublishStep PublishSession::on_item(control::RelayItemKind kind, std::string_view text, std::uint64_t now) {
    // Every item counts toward max_publish_reads, including binary frames, pings and pongs.
    ++reads_;
    PublishStep step;
    switch (kind) {
        case control::RelayItemKind::Close:
        case control::RelayItemKind::End: return decided(Outcome::Failed);
        case control::RelayItemKind::Binary:
        case control::RelayItemKind::Ping:
        case control::RelayItemKind::Pong: break;
        case control::RelayItemKind::Text: step = on_text(text, now); break;
    }
    // A relay that talks on without ever deciding does not keep the publication open.
    if (step.outcome == Outcome::Waiting && reads_ >= max_publish_reads) step.outcome = Outcome::Failed;
    return step;
}

PublishStep PublishSession::on_text(std::string_view text, std::uint64_t now) {
    auto message = control::read_relay_message(text);
    // Unparseable text is ignored, except for a message that is too long, which fails the
    // publication.
    if (!message) return message.error() == control::RelayTextError::TooLong ? decided(Outcome::Failed) : PublishStep{};
    const std::string& type = message->type();
    const json& first = message->element(1);
    const json& second = message->element(2);

    if (type == "OK") {
        if (!first.is_string()) return {};
        const std::string& id = first.get_ref<const std::string&>();
        // The OK for the auth answer is matched first. A refusal fails the publication, and
        // acceptance sends the event again.
        if (pending_auth_ && id == *pending_auth_) {
            if (!is_true(second)) return decided(Outcome::Failed);
            pending_auth_.reset();
            PublishStep step;
            step.sends.push_back(event_text_);
            return step;
        }
        if (id == event_id_) {
            if (is_true(second)) return decided(Outcome::Accepted);
            const json& reason = message->element(3);
            // Refused until the node authenticates: the relay's challenge follows.
            if (reason.is_string() && reason.get_ref<const std::string&>().starts_with("auth-required:")) return {};
            return decided(Outcome::Failed);
        }
        return {};
    }
    if (type == "AUTH") {
        // Each AUTH counts, so one more challenge than max_publish_challenges fails the
        // publication.
        if (++challenges_ > max_publish_challenges) return decided(Outcome::Failed);
        auto answer = control::answer_auth(first, url_, sign_, now);
        if (!answer) return decided(Outcome::Failed);
        // Only the latest answer's id is awaited; an OK for an earlier answer falls through to the
        // event-id check.
        pending_auth_ = std::move(answer->event_id);
        PublishStep step;
        step.sends.push_back(std::move(answer->message));
        return step;
    }
    return {};
}

}  // namespace vemo::offer
