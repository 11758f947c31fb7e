#pragma once
// The fuzz targets' assertion: a broken property stops the run, and libFuzzer keeps the input.
#include <cstdlib>

namespace vemo::fuzz {

inline void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace vemo::fuzz
