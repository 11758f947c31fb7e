#pragma once
// How many control requests the control task takes on in one wall-clock second, and from whom.
// Only requests whose addressing and signature checked out are counted, so events anyone can
// forge cost the node a signature check and nothing more. The node-wide bound caps the
// handler's work; the shares below it keep one sender, or a crowd of fresh keys, from using it
// all. The owner's own senders (owner keys and paired devices, as the handler tells) are held
// to the node-wide bound alone, and everyone else together to 48: from their first request on,
// after a restart too, the owner's own keep at least 16 a second whatever anyone else sends,
// and at least 32 when only strangers send. Pure: the caller passes "now".
//
//   per second   node-wide 64; everyone but the owner's own together 48 (16 kept for the own)
//                one sender 16 (the owner's own apart), senders never answered with success 32
//                replies sent again from the cache: 64 of their own (they cost no handler call)
//
// A caller that cannot tell the owner's own admits without saying: the senders answered with
// success then stand in for them and may use the kept 16, each within its own 16.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace vemo::control {

inline constexpr std::uint16_t control_requests_per_second = 64;
inline constexpr std::uint16_t kept_for_own_senders_per_second = 16;
inline constexpr std::uint16_t other_requests_per_second =
    control_requests_per_second - kept_for_own_senders_per_second;
inline constexpr std::uint16_t requests_per_sender_per_second = 16;
inline constexpr std::uint16_t stranger_requests_per_second = 32;
inline constexpr std::uint16_t replays_per_second = 64;
// Senders answered with success that are remembered; beyond this the longest idle is forgotten.
inline constexpr std::size_t remembered_senders = 1024;

class RequestLimits {
public:
    // A request from `sender` (its signature verified) at wall-clock second `now`, `own` when
    // the sender is one of the owner's own: counts it and returns whether it may go on to
    // decryption and the handler.
    bool admit(std::string_view sender, bool own, std::uint64_t now);
    // The same when nobody has told whether the sender is the owner's own.
    bool admit(std::string_view sender, std::uint64_t now);
    // Whether this second's node-wide bound is used up, so that no request can be admitted
    // whoever sent it: asked first, it spares the question of who the sender is.
    bool node_full(std::uint64_t now);
    // A repeated request that the reply cache answers.
    bool admit_replay(std::uint64_t now);
    // The handler answered `sender` with a 2xx status: from now on it draws on the answered
    // senders' share instead of the strangers'.
    void answered(std::string_view sender, std::uint64_t now);
    // Answered with success lately (which says nothing of whether it is the owner's own).
    bool known(std::string_view sender) const { return known_.contains(sender); }

private:
    // `capped`: held to one sender's 16 (and, never answered, to the strangers' 32);
    // `kept`: may use the 16 kept beyond the others' 48.
    bool admit_as(std::string_view sender, bool capped, bool kept, std::uint64_t now);
    void roll(std::uint64_t now);

    std::uint64_t second_ = 0;
    std::uint16_t node_count_ = 0;
    std::uint16_t other_count_ = 0;
    std::uint16_t stranger_count_ = 0;
    std::uint16_t replay_count_ = 0;
    // This second's admitted requests per sender, the owner's own apart: at most
    // control_requests_per_second entries.
    std::map<std::string, std::uint16_t, std::less<>> sender_counts_;
    // Sender -> the second of its latest success.
    std::map<std::string, std::uint64_t, std::less<>> known_;
};

}  // namespace vemo::control
