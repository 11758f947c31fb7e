#pragma once
// What the probe needs from the desktop's window server: one look at one window. Each platform
// has its own implementation (X11 on Linux, CoreGraphics on macOS); the tests script a fake.
#include <cstdint>
#include <memory>

namespace vemo::bounds_probe {

// A window's rectangle in the window server's global coordinates (origin and size).
struct WindowRect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
};

struct WindowSample {
    enum class State {
        Gone,     // the window list could not be read, the window is not in it, or its rectangle is unreadable
        Hidden,   // the window exists with a rectangle but is not on screen (minimised, unmapped)
        OnScreen  // the window exists, is on screen, and `bounds` holds its rectangle
    };
    State state = State::Gone;
    WindowRect bounds{};
};

class WindowServer {
public:
    virtual ~WindowServer() = default;
    // One fresh look at the window with this number; nothing is kept between calls.
    virtual WindowSample sample(std::uint64_t window_number) = 0;
};

// The window server of the platform this program is built for. It connects lazily, so making
// it never fails; a server that cannot be reached answers every sample with Gone.
std::unique_ptr<WindowServer> make_system_window_server();

}  // namespace vemo::bounds_probe
