#include "helpers.hpp"

#include <unistd.h>

#include <cstdlib>

namespace vemo::link::test_support {}  // namespace vemo::link::test_support
