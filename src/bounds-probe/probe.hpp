#pragma once
// The probe itself: its command line, its line format and its sampling loop, over any window
// server, any output and any sleep, so that the loop is tested without a desktop or a clock.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "bounds-probe/window_server.hpp"

namespace vemo::bounds_probe {

// Pause between two samples.
inline constexpr std::chrono::microseconds sample_interval{50000};

// Exit statuses: 0 when the window is gone, 2 for a bad command line, 1 when a line could not be
// written (nobody is reading any more, so there is no point in sampling on).
inline constexpr int exit_window_gone = 0;
inline constexpr int exit_write_failed = 1;
inline constexpr int exit_bad_arguments = 2;

// Writes one whole line (with its newline) and flushes it; false when that failed.
using LineWriter = std::function<bool(std::string_view line)>;
using Sleeper = std::function<void(std::chrono::microseconds)>;

// The window number from the command line (arguments after the program name): exactly one
// argument, read as strtoull reads base 10 (leading white space and a sign allowed), nothing
// after the digits, no overflow, not 0.
std::optional<std::uint64_t> parse_window_number(int argc, const char* const* argv);

// {"x":…,"y":…,"width":…,"height":…} with three decimals each, and its newline.
std::string format_bounds(const WindowRect& rect);

// Samples the window every `sample_interval` until it is gone; returns the exit status.
int run_probe(WindowServer& server, std::uint64_t window_number, const LineWriter& write_line, const Sleeper& sleep);

// The whole program: arguments checked first (status 2 with nothing written), then the loop.
int probe_main(int argc, const char* const* argv, WindowServer& server, const LineWriter& write_line,
               const Sleeper& sleep);

}  // namespace vemo::bounds_probe
