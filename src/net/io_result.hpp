#pragma once
// What one non-blocking read or write on a socket came to.
#include <cstddef>

namespace vemo::net {

enum class IoStatus { Ok, WouldBlock, Closed, Failed };

struct IoResult {
    IoStatus status = IoStatus::Ok;
    std::size_t bytes = 0;
    int error = 0;  // errno when Failed
};

}  // namespace vemo::net
