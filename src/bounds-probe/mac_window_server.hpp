#pragma once
// The window server on macOS: the CoreGraphics window list. The window number is the window
// server's kCGWindowNumber; the bounds are kCGWindowBounds in global display coordinates; a
// window is on screen when kCGWindowIsOnscreen is true. Built on macOS only.
#include "bounds-probe/window_server.hpp"

namespace vemo::bounds_probe {

class MacWindowServer final : public WindowServer {
public:
    WindowSample sample(std::uint64_t window_number) override;
};

}  // namespace vemo::bounds_probe
