// libFuzzer target over what a control relay may send: the relay messages one connection
// reads, fed to its session one line at a time. Whatever the relay sends, the session never
// counts itself live twice or gives back more than it counted, hands on only events that came
// under its own subscription and at most relay_items_per_second of them in one wall-clock
// second, takes a text for a forwarded event only when it is one, and stays silent once it has
// ended the connection.
//
// Input: lines; the first byte of each picks the item kind (mostly text) and how far the clocks
// move on, the rest is the item's text. Built by scripts/fuzz.
#include <chrono>
#include <cstdint>
#include <string_view>

#include "check.hpp"
#include "common/json.hpp"
#include "link/event.hpp"
#include "link/identity_for_tests.hpp"
#include "service/control/relay_session.hpp"

using namespace vemo;
using namespace vemo::control;

using vemo::fuzz::check;

namespace {

const link::NodeIdentity& identity() {
    static const link::NodeIdentity id = [] {
        link::Bytes32 secret{};
        secret.fill(0x42);
        auto made = link::identity_from_secret_key(secret);
        check(made.has_value());
        return *made;
    }();
    return id;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::uint64_t now = 1'700'000'000;
    MonoTime mono{};
    auto signer = [](link::Tags tags, std::uint64_t created_at) {
        link::Bytes32 aux{};
        return link::sign_event(identity(), link::kind_relay_auth, std::move(tags), "", created_at,
                                [aux](std::span<std::uint8_t> out) {
                                    std::copy_n(aux.begin(), out.size(), out.begin());
                                    return true;
                                });
    };
    const std::string req = subscription_request(identity().public_key_hex(), now);
    RelaySession session("wss://relay.example/", req, signer, SessionLimits{}, now, mono);

    int live = 0;
    auto apply = [&](const SessionStep& step) {
        live += step.live_change;
        check(live == 0 || live == 1);
        for (const auto& text : step.sends) check(!text.empty());
        return step.end == SessionStep::End::No;
    };

    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::uint64_t queued_second = now;
    int queued = 0;
    bool open = true;
    while (open && !input.empty()) {
        auto end = input.find('\n');
        std::string_view line = input.substr(0, end);
        input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
        if (line.empty()) continue;
        const auto control = static_cast<unsigned char>(line[0]);
        line.remove_prefix(1);
        now += control >> 6;  // 0 to 3 seconds
        mono += std::chrono::milliseconds((control >> 3 & 7) * 1500);
        SessionStep step;
        switch (control & 7) {
            case 0: step = session.on_item(RelayItemKind::Binary, line, now, mono); break;
            case 1: step = session.on_tick(now); break;
            case 2: step = session.on_deadline(mono); break;
            case 3: step = session.on_item(RelayItemKind::Close, line, now, mono); break;
            default: step = session.on_item(RelayItemKind::Text, line, now, mono); break;
        }
        if (step.request) {
            // Only events that arrived as ["EVENT","vemo-control-v1",{...}].
            auto message = parse_json(line);
            check(message && message->is_array() && message->size() >= 3 && (*message)[0] == "EVENT" &&
                  (*message)[1] == control_subscription_id);
            check(is_event_message(line));
            if (now != queued_second) {
                queued_second = now;
                queued = 0;
            }
            check(++queued <= relay_items_per_second);
        }
        if (is_event_message(line)) {
            // Judged from its first bytes: when the whole text reads, it is an EVENT message.
            auto message = parse_json(line);
            check(!message || (message->is_array() && message->size() >= 2 && (*message)[0] == "EVENT"));
        }
        open = apply(step);
    }
    apply(session.on_end());
    check(live == 0);
    return 0;
}
