#pragma once
// How many control requests the control task takes on in one wall-clock second, and from whom.
// Only requests whose addressing and signature checked out are counted, so events anyone can
// forge cost the node a signature check and nothing more. The node-wide bound caps the
// handler's work; the shares below it keep one sender, or a crowd of fresh keys, from using it
// all: an app the node has already answered with success keeps at least
// (node - strangers) requests a second, whatever strangers send. Pure: the caller passes "now".
//
//   per second   node-wide 64   one sender 16   all senders never answered with success 32
//                replies sent again from the cache: 64 of their own (they cost no handler call)
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace vemo::control {

inline constexpr std::uint16_t control_requests_per_second = 64;
inline constexpr std::uint16_t requests_per_sender_per_second = 16;
inline constexpr std::uint16_t stranger_requests_per_second = 32;
inline constexpr std::uint16_t replays_per_second = 64;
// Senders answered with success that are remembered; beyond this the longest idle is forgotten.
inline constexpr std::size_t remembered_senders = 1024;

class RequestLimits {
public:
    // A request from `sender` (its signature verified) at wall-clock second `now`: counts it
    // and returns whether it may go on to decryption and the handler.
    bool admit(std::string_view sender, std::uint64_t now);
    // A repeated request that the reply cache answers.
    bool admit_replay(std::uint64_t now);
    // The handler answered `sender` with a 2xx status: from now on it draws on the known
    // senders' share instead of the strangers'.
    void answered(std::string_view sender, std::uint64_t now);
    bool known(std::string_view sender) const { return known_.contains(sender); }

private:
    void roll(std::uint64_t now);

    std::uint64_t second_ = 0;
    std::uint16_t node_count_ = 0;
    std::uint16_t stranger_count_ = 0;
    std::uint16_t replay_count_ = 0;
    // This second's admitted requests per sender: at most control_requests_per_second entries.
    std::map<std::string, std::uint16_t, std::less<>> sender_counts_;
    // Sender -> the second of its latest success.
    std::map<std::string, std::uint64_t, std::less<>> known_;
};

}  // namespace vemo::control
