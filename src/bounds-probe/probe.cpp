/*
 * Parses the one window-number argument, then loops: it samples the window, writes either its
 * rectangle as one JSON object or the line null, returns status 0 right after the line for a Gone
 * sample, and otherwise sleeps one sample interval. A hidden window, or one whose rectangle is
 * empty or not finite, also gives null but keeps the loop going. A failed write ends the loop with
 * status 1. The window server, the writer and the sleeper all come from the caller.
 */
#include "bounds-probe/probe.hpp"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace vemo::bounds_probe {
namespace {

constexpr std::string_view null_line = "null\n";

// A rectangle worth reporting: positive size, and every value a finite number (printf writes
// "nan" and "inf", which are not JSON).
bool showable(const WindowRect& r) {
    return r.width > 0 && r.height > 0 && std::isfinite(r.x) && std::isfinite(r.y) && std::isfinite(r.width) &&
           std::isfinite(r.height);
}

}  // namespace

std::optional<std::uint64_t> parse_window_number(int argc, const char* const* argv) {
    if (argc != 2 || argv[1] == nullptr) return std::nullopt;
    const char* text = argv[1];
    char* end = nullptr;
    // errno must be cleared first, because strtoull only sets it (to ERANGE on overflow) and never
    // resets it.
    errno = 0;
    unsigned long long value = std::strtoull(text, &end, 10);
    // With no digits strtoull leaves end at the start of the text, so "abc" fails on *end, while
    // "" passes that check with value 0 and fails on value == 0.
    if (errno != 0 || end == nullptr || *end != '\0' || value == 0) return std::nullopt;
    return static_cast<std::uint64_t>(value);
}

std::string format_bounds(const WindowRect& rect) {
    // Four doubles of at most 309 integer digits each, plus keys: 2 KiB is always enough.
    char line[2048];
    int n = std::snprintf(line, sizeof line, "{\"x\":%.3f,\"y\":%.3f,\"width\":%.3f,\"height\":%.3f}\n", rect.x, rect.y,
                          rect.width, rect.height);
    // A negative count or a cut-off line falls back to null, so half a JSON object is never
    // written.
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof line) return std::string(null_line);
    return std::string(line, static_cast<std::size_t>(n));
}

int run_probe(WindowServer& server, std::uint64_t window_number, const LineWriter& write_line, const Sleeper& sleep) {
    for (;;) {
        WindowSample s = server.sample(window_number);
        bool shown = s.state == WindowSample::State::OnScreen && showable(s.bounds);
        // A Gone sample also writes its null before the loop ends, so the reader always sees a
        // last null line.
        if (!write_line(shown ? format_bounds(s.bounds) : std::string(null_line))) return exit_write_failed;
        if (s.state == WindowSample::State::Gone) return exit_window_gone;
        sleep(sample_interval);
    }
}

int probe_main(int argc, const char* const* argv, WindowServer& server, const LineWriter& write_line,
               const Sleeper& sleep) {
    auto number = parse_window_number(argc, argv);
    if (!number) return exit_bad_arguments;
    return run_probe(server, *number, write_line, sleep);
}

}  // namespace vemo::bounds_probe
