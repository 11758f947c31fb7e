#pragma once
// Fresh random transaction ids for Data indications, drawn from the entropy source in blocks
// of 64 so that a relayed datagram seldom pays for a draw.
#include <array>
#include <cstdint>

#include "common/random.hpp"
#include "relay/wire.hpp"

namespace vemo::relay {

class RandomIds {
public:
    explicit RandomIds(RandomSource source) : source_(std::move(source)) {}
    // False when the entropy source fails.
    bool next(TransactionId& out);

private:
    RandomSource source_;
    std::array<std::uint8_t, 12 * 64> pool_{};
    std::size_t used_ = sizeof(pool_);
};

}  // namespace vemo::relay
