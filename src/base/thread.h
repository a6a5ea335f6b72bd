// Starts a detached thread with a small stack. The relay's threads mostly wait in system calls
// and keep their buffers on the heap, so 256 KiB of stack is ample and keeps 128 connections'
// worth of pumps cheap.
#pragma once

#include <cstddef>
#include <functional>

#include "base/error.h"

namespace ptyrelay {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr std::size_t threadStackSize = 2 << 20;  // bytes; sanitizers need the room
#else
inline constexpr std::size_t threadStackSize = 128 << 10;  // bytes
#endif

// Runs fn on a new detached thread. Fails only when the system cannot create a thread.
Error spawnDetached(std::function<void()> fn);

}  // namespace ptyrelay
