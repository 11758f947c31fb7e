/*
 * Hands out transaction ids as slices of a pooled random block, refilling the whole pool from the
 * source once too few bytes remain.
 */
#include "relay/random_ids.hpp"

#include <cstring>

namespace vemo::relay {

bool RandomIds::next(TransactionId& out) {
    if (used_ + out.size() > pool_.size()) {
        if (!source_(pool_)) return false;
        used_ = 0;
    }
    std::memcpy(out.data(), pool_.data() + used_, out.size());
    // Each id is handed out once.
    std::memset(pool_.data() + used_, 0, out.size());
    used_ += out.size();
    return true;
}

}  // namespace vemo::relay
