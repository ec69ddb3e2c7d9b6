#include "transcription/larynx/cancel.h"

namespace transcription::larynx {

bool abort_trampoline(void* user_data) {
  if (!user_data) return false;
  return static_cast<const std::atomic<bool>*>(user_data)->load(std::memory_order_seq_cst);
}

}  // namespace transcription::larynx
