#include "engine/core/prefill_taps.h"

#include <cstdio>

namespace transcribe::audio_lm {

void dump_prefill_taps(const PrefillGraph& pf, int32_t n_layers, const std::array<const char*, 6>& stages) {
  char mid[64], last[64];
  std::snprintf(mid, sizeof mid, "dec.block.%d.out", n_layers / 2);
  std::snprintf(last, sizeof last, "dec.block.%d.out", n_layers - 1);
  dump("dec.token_emb", pf.token_emb, stages[0]);
  dump("dec.audio_injected", pf.audio_injected, stages[1]);
  dump("dec.block.0.out", pf.block0_out, stages[2]);
  dump(mid, pf.block_mid_out, stages[3]);
  dump(last, pf.block_last_out, stages[4]);
  dump("dec.out_before_head", pf.out_before_head, stages[5]);
}

}  // namespace transcribe::audio_lm
