// Runs the reference Parakeet engine on a raw f32 audio file; dumps come from the
// patched library (PARAKEET_DUMP_DIR). Prints load time, run time and tokens.
#include "parakeet.h"
#include "ggml.h"
#include <cstdio>
#include <cstdlib>
#include <vector>
#include <chrono>
int main(int argc, char** argv) {
  if (argc < 3) return 2;
  int threads = argc > 3 ? atoi(argv[3]) : 2;
  FILE* f = fopen(argv[2], "rb"); std::vector<float> a; float x;
  while (fread(&x, 4, 1, f) == 1) a.push_back(x);
  fclose(f);
  auto t0 = std::chrono::steady_clock::now();
  parakeet_context_params cp = parakeet_context_default_params(); cp.use_gpu = false;
  parakeet_context* ctx = parakeet_init_from_file_with_params(argv[1], cp);
  if (!ctx) { fprintf(stderr, "load failed\n"); return 1; }
  auto t1 = std::chrono::steady_clock::now();
  parakeet_full_params p = parakeet_full_default_params(PARAKEET_SAMPLING_GREEDY);
  p.n_threads = threads;
  if (parakeet_full(ctx, p, a.data(), (int)a.size()) != 0) { fprintf(stderr, "run failed\n"); return 1; }
  auto t2 = std::chrono::steady_clock::now();
  double load_ms = std::chrono::duration<double, std::milli>(t1 - t0).count();
  double run_ms = std::chrono::duration<double, std::milli>(t2 - t1).count();
  printf("load_ms %.1f run_ms %.1f audio_s %.2f rtf %.4f\n", load_ms, run_ms, a.size() / 16000.0, run_ms / 1000.0 / (a.size() / 16000.0));
  printf("tokens");
  for (int s = 0; s < parakeet_full_n_segments(ctx); ++s)
    for (int i = 0; i < parakeet_full_n_tokens(ctx, s); ++i) {
      parakeet_token_data d = parakeet_full_get_token_data(ctx, s, i);
      printf(" %d@%d", d.id, d.frame_index);
    }
  printf("\n");
  parakeet_free(ctx);
  return 0;
}
