#pragma once
// Internal to the link library: the process's one libsecp256k1 context.
#include <secp256k1.h>

namespace vemo::link {

secp256k1_context* secp_context();

}  // namespace vemo::link
