#pragma once
// The program's own operating-system threads (the relay's, the port mapper's, the standard-input
// watch): a name the system shows (cut to the 15 bytes Linux keeps) and a 2 MiB stack.
#include <pthread.h>

#include <functional>
#include <string_view>
#include <system_error>

#include "common/result.hpp"

namespace vemo {

inline constexpr std::size_t named_thread_stack = 2 * 1024 * 1024;
inline constexpr std::size_t max_thread_name = 15;

// Starts body on a new thread, already named when this returns; the error of the start
// otherwise, with nothing started and body dropped. The caller joins or detaches the thread.
Result<pthread_t, std::error_code> start_named_thread(std::string_view name, std::function<void()> body);

}  // namespace vemo
