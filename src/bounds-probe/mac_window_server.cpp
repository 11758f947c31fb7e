#include "bounds-probe/mac_window_server.hpp"

#include <CoreFoundation/CoreFoundation.h>
#include <CoreGraphics/CoreGraphics.h>

namespace vemo::bounds_probe {
namespace {

// The value under `key` when it is there and of the expected Core Foundation type; anything
// else in a window's entry is treated as missing rather than handed to the wrong accessor.
const void* typed_value(CFDictionaryRef entry, CFStringRef key, CFTypeID type) {
    const void* value = CFDictionaryGetValue(entry, key);
    if (value == nullptr || CFGetTypeID(static_cast<CFTypeRef>(value)) != type) return nullptr;
    return value;
}

// What one entry of the window list says about the window it describes.
WindowSample read_entry(CFDictionaryRef entry) {
    WindowSample s;  // Gone: the rectangle could not be read
    auto bounds = static_cast<CFDictionaryRef>(typed_value(entry, kCGWindowBounds, CFDictionaryGetTypeID()));
    CGRect rect = CGRectZero;
    if (bounds == nullptr || !CGRectMakeWithDictionaryRepresentation(bounds, &rect)) return s;
    // Only the shared true object counts as on screen.
    bool on_screen = CFDictionaryGetValue(entry, kCGWindowIsOnscreen) == kCFBooleanTrue;
    s.state = on_screen ? WindowSample::State::OnScreen : WindowSample::State::Hidden;
    s.bounds = {static_cast<double>(rect.origin.x), static_cast<double>(rect.origin.y),
                static_cast<double>(rect.size.width), static_cast<double>(rect.size.height)};
    return s;
}

}  // namespace

WindowSample MacWindowServer::sample(std::uint64_t window_number) {
    // Every window, relative to none; the list is ours to release.
    CFArrayRef list = CGWindowListCopyWindowInfo(kCGWindowListOptionAll, kCGNullWindowID);
    if (list == nullptr) return WindowSample{};

    WindowSample result;  // Gone: not in the list
    CFIndex count = CFArrayGetCount(list);
    for (CFIndex i = 0; i < count; ++i) {
        const void* item = CFArrayGetValueAtIndex(list, i);
        if (item == nullptr || CFGetTypeID(static_cast<CFTypeRef>(item)) != CFDictionaryGetTypeID()) continue;
        auto entry = static_cast<CFDictionaryRef>(item);
        auto number = static_cast<CFNumberRef>(typed_value(entry, kCGWindowNumber, CFNumberGetTypeID()));
        SInt64 value = 0;
        if (number == nullptr || !CFNumberGetValue(number, kCFNumberSInt64Type, &value)) continue;
        if (static_cast<std::uint64_t>(value) != window_number) continue;
        result = read_entry(entry);  // the first entry with the number decides
        break;
    }
    CFRelease(list);
    return result;
}

std::unique_ptr<WindowServer> make_system_window_server() { return std::make_unique<MacWindowServer>(); }

}  // namespace vemo::bounds_probe
