#pragma once
// Thread names. Linux keeps only 15 bytes of a thread's name, so the full name is
// kept in our own registry for logs and diagnostics.
#include <string>
#include <thread>
#include <utility>

namespace base {

// Names the calling thread (the kernel gets the first 15 bytes).
void set_current_thread_name(const std::string& name);
// The full name given to the calling thread, or "" when it has none.
std::string current_thread_name();

// Starts a thread that names itself before running `fn`.
template <typename Fn>
std::thread spawn_named(std::string name, Fn&& fn) {
  return std::thread([name = std::move(name), fn = std::forward<Fn>(fn)]() mutable {
    set_current_thread_name(name);
    fn();
  });
}

}  // namespace base
