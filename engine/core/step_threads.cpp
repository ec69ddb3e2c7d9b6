#include "engine/core/step_threads.h"

#include <sys/resource.h>

#include <algorithm>

#include "ggml.h"

namespace transcribe::step_threads {

StepThreads start(int n, bool split) {
  StepThreads s;
  if (!split || n < 2) {
    s.counts[0] = std::max(n, 1);
    return s;
  }
  s.counts = {1, 2, n};
  s.n_counts = n > 2 ? 3 : 2;
  return s;
}

void begin_pass(StepThreads& s, int n, bool split) {
  const StepThreads fresh = start(n, split);
  if (fresh.counts != s.counts || fresh.n_counts != s.n_counts) s = fresh;
  s.warm = false;
}

void record(StepThreads& s, int64_t us, bool preempted) {
  if (s.n_counts < 2) return;
  if (!s.warm) {
    s.warm = true;
    return;
  }
  const auto at = [](int i) { return static_cast<size_t>(i); };
  // A count's time is the mean of its latest timing and the ones before it, their weight
  // halving at each new one, so that one step the system let run whole or held up does
  // not decide alone.
  int64_t& mean = s.us[at(s.current)];
  if (preempted && threads(s) > 1) {
    mean = kLost;
  } else {
    mean = mean < 0 || mean == kLost ? us : (mean + us) / 2;
  }
  int fastest = s.best;
  for (int i = 0; i < s.n_counts; ++i) {
    if (s.us[at(i)] >= 0 && s.us[at(i)] < s.us[at(fastest)]) fastest = i;
  }
  const bool probed = s.current != s.best;
  if (probed) {
    s.interval = fastest == s.current ? kFirstProbeInterval : std::min(2 * s.interval, kMaxProbeInterval);
  }
  // A chosen count whose own steps came out slower than another's time gives way at
  // once: the machine's load has changed.
  s.best = fastest;
  s.current = fastest;
  // Another count is timed only after `interval` steps in a row that the system let run
  // whole: on a busy machine the several threads' steps, which it would hold up many
  // times over, are not tried at all.
  s.since_probe = preempted || probed ? 0 : s.since_probe + 1;
  if (s.since_probe < s.interval) return;
  s.since_probe = 0;
  int untimed = -1;
  for (int i = 0; i < s.n_counts && untimed < 0; ++i) {
    if (s.us[at(i)] < 0) untimed = i;
  }
  if (untimed >= 0) {
    s.current = untimed;
    return;
  }
  do {
    s.next_probe = (s.next_probe + 1) % s.n_counts;
  } while (s.next_probe == s.best);
  s.current = s.next_probe;
}

int64_t preemptions() {
  rusage u{};
  if (getrusage(RUSAGE_SELF, &u) != 0) return 0;
  return u.ru_nivcsw;
}

bool same_floats_on_any_threads(const ggml_cgraph* graph) {
  if (graph == nullptr) return true;
  auto* g = const_cast<ggml_cgraph*>(graph);
  for (int i = 0; i < ggml_graph_n_nodes(g); ++i) {
    const ggml_tensor* node = ggml_graph_node(g, i);
    if (node->op != GGML_OP_FLASH_ATTN_EXT) continue;
    const ggml_tensor* q = node->src[0];
    const ggml_tensor* k = node->src[1];
    if (q != nullptr && k != nullptr && q->ne[1] == 1 && k->ne[1] >= 512) return false;
  }
  return true;
}

}  // namespace transcribe::step_threads
