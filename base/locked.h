#pragma once
// A value behind its own lock, for state shared between threads where each field has a
// lock of its own and code holds one only while it copies or replaces that field.
#include <concepts>
#include <memory>
#include <mutex>
#include <utility>

namespace base {

// Readers get a copy and work on it after the lock is released; a replaced value is
// destroyed outside the lock.
template <class T>
class Locked {
 public:
  Locked() = default;
  explicit Locked(T value) : value_(std::move(value)) {}
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

  T get() const {
    std::lock_guard lock(mu_);
    return value_;
  }
  // Puts `value` in and hands back what was there.
  T replace(T value) {
    std::lock_guard lock(mu_);
    return std::exchange(value_, std::move(value));
  }
  void set(T value) { (void)replace(std::move(value)); }
  // Moves the value out, leaving an empty one.
  T take()
    requires std::default_initializable<T>
  {
    return replace(T{});
  }
  // Runs `fn` on the value under the lock, for read-modify-write steps.
  template <class Fn>
  decltype(auto) with(Fn&& fn) {
    std::lock_guard lock(mu_);
    return std::forward<Fn>(fn)(value_);
  }

 private:
  mutable std::mutex mu_;
  T value_{};
};

template <class T>
using Handle = Locked<std::shared_ptr<T>>;  // an optional shared handle behind a lock

}  // namespace base
