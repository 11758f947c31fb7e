#pragma once
// What the probe programs run inside the router tests' namespaces have in common: their output
// lines, their argument words, and mapping one port and waiting for traffic to reach it.
#include <cstdint>
#include <functional>
#include <string>

#include "portmap/mapper.hpp"

namespace vemo::portmap::probe {

// One output line, flushed at once so that the test reads it while the probe still runs.
void say(const std::string& line);

std::string endpoint_text(const SocketAddress& e);

// "pcp", "natpmp", anything else UPnP IGD.
PortMapMethod method_from_word(const std::string& word);

std::uint16_t port_argument(const char* text);

// A router entry's lease as the time left rounded up to ten seconds: the router counts it down,
// so a read a moment after the grant is a second short when its clock ticks in between.
std::string lease_left_text(std::uint32_t seconds);

// Listens on PORT of every address, binds to it, and returns the descriptor (-1 on failure).
int open_listener(bool tcp, std::uint16_t port);

// The text of the first datagram or connection within 15 s (empty when none came).
std::string wait_for_text(int fd, bool tcp);

// Listens on PORT, asks for a mapping of it with CONFIG's methods and prints the lease with
// PRINT_LEASE (or "failed TEXT"); then prints "received TEXT" for the first traffic, releases
// and prints "released" (or "release-failed TEXT"). Returns the exit status.
int map_and_wait(MapperConfig config, const std::string& protocol_word, std::uint16_t port, unsigned lifetime,
                 const std::function<void(Mapper&, const Lease&)>& print_lease);

}  // namespace vemo::portmap::probe
