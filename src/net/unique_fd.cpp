/*
 * Closes a held descriptor and marks the owner empty, so later resets do nothing.
 */
#include "net/unique_fd.hpp"

#include <unistd.h>

namespace vemo::net {

void UniqueFd::reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

}  // namespace vemo::net
