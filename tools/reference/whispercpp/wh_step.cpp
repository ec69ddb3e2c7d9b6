// Reference Whisper on raw f32 audio: whisper_full greedy, no fallback, no timestamps,
// run ROUNDS times after one warm-up; prints the per-token decode time of each round.
#include "whisper.h"
#include <cstdio>
#include <cstdlib>
#include <vector>
#include <chrono>
static void quiet(enum ggml_log_level, const char*, void*) {}
int main(int argc, char** argv) {
  if (argc < 3) return 2;
  int threads = argc > 3 ? atoi(argv[3]) : 2;
  int rounds = argc > 4 ? atoi(argv[4]) : 2;
  whisper_log_set(quiet, nullptr);
  FILE* f = fopen(argv[2], "rb"); std::vector<float> a; float x;
  while (fread(&x, 4, 1, f) == 1) a.push_back(x);
  fclose(f);
  whisper_context_params cp = whisper_context_default_params(); cp.use_gpu = false;
  whisper_context* ctx = whisper_init_from_file_with_params(argv[1], cp);
  if (!ctx) { fprintf(stderr, "load failed\n"); return 1; }
  whisper_full_params p = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
  p.n_threads = threads; p.language = "en"; p.no_timestamps = true; p.temperature_inc = 0.0f;
  p.print_progress = false; p.print_realtime = false; p.print_timestamps = false; p.no_context = true; p.single_segment = true;
  for (int r = 0; r <= rounds; ++r) {
    whisper_reset_timings(ctx);
    auto t0 = std::chrono::steady_clock::now();
    if (whisper_full(ctx, p, a.data(), (int)a.size()) != 0) { fprintf(stderr, "run failed\n"); return 1; }
    double run_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    whisper_timings* t = whisper_get_timings(ctx);
    int n = 0;
    for (int s = 0; s < whisper_full_n_segments(ctx); ++s) n += whisper_full_n_tokens(ctx, s);
    if (r > 0) printf("ref round %d run_ms %.1f encode_ms %.1f decode_ms_per_token %.3f tokens %d\n", r, run_ms, t->encode_ms, t->decode_ms, n);
  }
  whisper_free(ctx);
  return 0;
}
