// The connected link's timers as a table: when a keepalive is due, when the link ends for
// silence, and when the sender must look again.
#include "service/mesh/link_timers.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace vemo::mesh {
namespace {

using namespace std::chrono_literals;
using Action = LinkTimers::Action;

TEST(LinkTimers, KeepalivesAndSilenceOverTime) {
    // Steps on one link, in order, in seconds after the connection: the peer is heard, a
    // keepalive is sent, or the sender looks (expecting an action and the next wake).
    enum class Kind { Heard, Sent, Look };
    struct Step {
        Kind kind;
        double at;
        Action expect = Action::Wait;
        double wake = 0;
    };
    struct Case {
        const char* what;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"a keepalive at once, then every 15 s after the last one sent",
         {{Kind::Look, 0, Action::Keepalive, 0},
          {Kind::Sent, 0},
          {Kind::Look, 0, Action::Wait, 15},
          {Kind::Look, 14.999, Action::Wait, 15},
          {Kind::Look, 15, Action::Keepalive, 15},
          {Kind::Sent, 15.5},
          {Kind::Look, 30, Action::Wait, 30.5},
          {Kind::Look, 30.5, Action::Keepalive, 30.5}}},
        {"a silent peer ends the link 45 s after the connection",
         {{Kind::Sent, 0},
          {Kind::Sent, 15},
          {Kind::Sent, 30},
          {Kind::Look, 44.999, Action::Wait, 45},
          {Kind::Look, 45, Action::End, 45}}},
        {"each frame from the peer starts the 45 s again",
         {{Kind::Sent, 0},
          {Kind::Heard, 40},
          {Kind::Sent, 40},
          {Kind::Look, 45, Action::Wait, 55},
          {Kind::Sent, 55},
          {Kind::Sent, 70},
          {Kind::Look, 84.999, Action::Wait, 85},
          {Kind::Look, 85, Action::End, 85}}},
        {"silence wins over a keepalive due at the same moment",
         {{Kind::Sent, 0}, {Kind::Sent, 30}, {Kind::Look, 45, Action::End, 45}}},
        {"a sender that looked late still sends one keepalive, not the ones it missed",
         {{Kind::Sent, 0},
          {Kind::Heard, 50},
          {Kind::Look, 50, Action::Keepalive, 15},
          {Kind::Sent, 50},
          {Kind::Look, 50, Action::Wait, 65}}},
    };
    const MonoTime connected = MonoTime(std::chrono::seconds(1000));
    const auto at = [&](double s) {
        return connected + std::chrono::duration_cast<MonoTime::duration>(std::chrono::duration<double>(s));
    };
    for (const auto& c : cases) {
        LinkTimers timers(connected);
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const Step& step = c.steps[i];
            switch (step.kind) {
                case Kind::Heard: timers.heard(at(step.at)); break;
                case Kind::Sent: timers.keepalive_sent(at(step.at)); break;
                case Kind::Look:
                    EXPECT_EQ(timers.next(at(step.at)), step.expect) << c.what << ", step " << i;
                    EXPECT_EQ(timers.wake_at(), at(step.wake)) << c.what << ", step " << i;
                    break;
            }
        }
    }
}

}  // namespace
}  // namespace vemo::mesh
