#pragma once
// The series of states that the save-loop program writes: state n holds 16 pairings created
// at n, a number of grants and members that changes with n, and the endpoint "gen-n". A file
// that holds anything but one whole state of the series was torn.
#include <optional>
#include <string>

#include "access/store.hpp"

namespace vemo::test {

AccessStore save_loop_store(const std::string& state_path);

// Replaces the pairings, grants and endpoint of the store by state n.
void fill_generation(AccessStore& store, std::uint64_t n);

// 0 for an empty store, n when the store holds exactly state n, nullopt for anything else.
std::optional<std::uint64_t> generation_of(const AccessStore& store);

}  // namespace vemo::test
