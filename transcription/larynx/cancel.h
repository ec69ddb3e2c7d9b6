#pragma once
// A shared cancel flag that the engine polls during a run. Clones share the flag; any
// thread may set it while another thread's run reads it.
#include <atomic>
#include <memory>

namespace transcription::larynx {

class CancelToken {
 public:
  CancelToken() : flag_(std::make_shared<std::atomic<bool>>(false)) {}
  void cancel() const { flag_->store(true, std::memory_order_seq_cst); }
  void reset() const { flag_->store(false, std::memory_order_seq_cst); }
  bool is_cancelled() const { return flag_->load(std::memory_order_seq_cst); }
  // The flag's address, handed to the engine as the abort callback's user data. It
  // stays valid as long as some clone of this token lives.
  std::atomic<bool>* flag() const { return flag_.get(); }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

// The engine's abort callback: the value of the flag `user_data` points to; false for null.
bool abort_trampoline(void* user_data);

}  // namespace transcription::larynx
