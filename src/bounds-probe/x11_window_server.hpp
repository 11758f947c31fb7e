#pragma once
// The window server on Linux: an X display (from DISPLAY). The window number is the X window
// id; the bounds are the window's inside area translated to the root window's coordinates; a
// window is on screen when it and all its ancestors are mapped (viewable).
#include "bounds-probe/window_server.hpp"

struct _XDisplay;

namespace vemo::bounds_probe {

class X11WindowServer final : public WindowServer {
public:
    X11WindowServer() = default;
    ~X11WindowServer() override;
    X11WindowServer(const X11WindowServer&) = delete;
    X11WindowServer& operator=(const X11WindowServer&) = delete;

    WindowSample sample(std::uint64_t window_number) override;

private:
    bool connect();

    _XDisplay* display_ = nullptr;
    bool tried_ = false;  // the display is opened once; a failed open is not retried
    bool lost_ = false;   // the connection broke; the window server is gone for good
};

}  // namespace vemo::bounds_probe
