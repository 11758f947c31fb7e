#include "bounds-probe/x11_window_server.hpp"

#include <X11/Xlib.h>

namespace vemo::bounds_probe {
namespace {

// X reports a failed request (a window id nobody has, a window destroyed between two
// requests) asynchronously through a process-wide handler whose default prints and exits.
// Ours only counts, so that a sample can see that one of its requests failed.
unsigned long x_errors = 0;

int count_x_error(Display*, XErrorEvent*) {
    ++x_errors;
    return 0;
}

// A broken connection (the X server ended) would print and exit the process: the process-wide
// handler stays silent and the display's exit handler only marks it lost, so Xlib's later calls
// on it fail and the next sample reports Gone.
int ignore_io_error(Display*) { return 0; }

void mark_lost(Display*, void* lost) { *static_cast<bool*>(lost) = true; }

}  // namespace

X11WindowServer::~X11WindowServer() {
    // Also after a broken connection: Xlib then only frees the display's memory.
    if (display_) XCloseDisplay(display_);
}

bool X11WindowServer::connect() {
    if (tried_) return display_ != nullptr && !lost_;
    tried_ = true;
    XSetErrorHandler(count_x_error);
    XSetIOErrorHandler(ignore_io_error);
    display_ = XOpenDisplay(nullptr);
    if (!display_) return false;
    XSetIOErrorExitHandler(display_, mark_lost, &lost_);
    return true;
}

WindowSample X11WindowServer::sample(std::uint64_t window_number) {
    WindowSample gone;
    if (!connect()) return gone;
    // X ids are 32-bit on the wire; a larger number would be cut to another window's id.
    if (window_number > 0xFFFFFFFFu) return gone;
    Display* dpy = display_;
    Window window = static_cast<Window>(window_number);

    unsigned long errors_before = x_errors;
    XWindowAttributes attributes{};
    Status have_attributes = XGetWindowAttributes(dpy, window, &attributes);
    if (lost_ || !have_attributes || x_errors != errors_before) return gone;

    int root_x = 0;
    int root_y = 0;
    Window child = 0;
    Bool same_screen = XTranslateCoordinates(dpy, window, attributes.root, 0, 0, &root_x, &root_y, &child);
    // The translation's reply comes after any error of its own request, so the count is current.
    if (lost_ || !same_screen || x_errors != errors_before) return gone;

    WindowSample s;
    s.state = attributes.map_state == IsViewable ? WindowSample::State::OnScreen : WindowSample::State::Hidden;
    s.bounds = {static_cast<double>(root_x), static_cast<double>(root_y), static_cast<double>(attributes.width),
                static_cast<double>(attributes.height)};
    return s;
}

std::unique_ptr<WindowServer> make_system_window_server() { return std::make_unique<X11WindowServer>(); }

}  // namespace vemo::bounds_probe
