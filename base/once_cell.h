#pragma once
// A cell filled at most once, for process-wide handles that hooks on any thread read
// without waiting.
#include <atomic>
#include <mutex>
#include <optional>
#include <utility>

namespace base {

// Reading never blocks: an empty cell reads as nullptr and the reader skips its work.
// A second fill is refused and its value released.
template <class T>
class OnceCell {
 public:
  OnceCell() = default;
  OnceCell(const OnceCell&) = delete;
  OnceCell& operator=(const OnceCell&) = delete;

  // True when this call filled the cell.
  bool set(T value) {
    {
      std::lock_guard lock(mu_);
      if (!filled_.load(std::memory_order_relaxed)) {
        value_.emplace(std::move(value));
        filled_.store(true, std::memory_order_release);
        return true;
      }
    }
    return false;  // `value` is released here, outside the lock
  }
  const T* get() const noexcept {
    return filled_.load(std::memory_order_acquire) ? &*value_ : nullptr;
  }

 private:
  std::mutex mu_;
  std::atomic<bool> filled_{false};
  std::optional<T> value_;
};

}  // namespace base
