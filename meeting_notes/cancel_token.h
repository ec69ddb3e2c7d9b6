#pragma once
// The cancel flag of one notes job: shared by its clones, set from any thread, never
// cleared. A job gets a fresh token for every run.
#include <atomic>
#include <memory>

namespace meeting_notes {

class CancelToken {
 public:
  CancelToken() : flag_(std::make_shared<std::atomic<bool>>(false)) {}
  void cancel() const { flag_->store(true, std::memory_order_seq_cst); }
  bool is_cancelled() const { return flag_->load(std::memory_order_seq_cst); }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

}  // namespace meeting_notes
