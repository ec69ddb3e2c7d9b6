// Reference Whisper on raw f32 audio: encoder output (patched library dump), the first
// step's raw logits after the prompt [sot, en, transcribe, notimestamps], then
// whisper_full greedy without timestamps (steps dumped by the patched sampler).
#include "whisper.h"
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>
#include <chrono>
int main(int argc, char** argv) {
  if (argc < 3) return 2;
  int threads = argc > 3 ? atoi(argv[3]) : 2;
  const char* dd = getenv("WHISPER_DUMP_DIR");
  FILE* f = fopen(argv[2], "rb"); std::vector<float> a; float x;
  while (fread(&x, 4, 1, f) == 1) a.push_back(x);
  fclose(f);
  auto t0 = std::chrono::steady_clock::now();
  whisper_context_params cp = whisper_context_default_params(); cp.use_gpu = false;
  whisper_context* ctx = whisper_init_from_file_with_params(argv[1], cp);
  if (!ctx) { fprintf(stderr, "load failed\n"); return 1; }
  auto t1 = std::chrono::steady_clock::now();
  if (dd) {
    if (const char* mf = getenv("MEL_FILE")) {
      FILE* g = fopen(mf, "rb"); std::vector<float> mel; float y;
      while (fread(&y, 4, 1, g) == 1) mel.push_back(y);
      fclose(g);
      int n_mel = atoi(getenv("MEL_N"));
      whisper_set_mel(ctx, mel.data(), (int)(mel.size() / n_mel), n_mel);
    } else {
      whisper_pcm_to_mel(ctx, a.data(), (int)a.size(), threads);
    }
    whisper_encode(ctx, 0, threads);
    if (getenv("STOP_AFTER_ENCODE")) return 0;
    std::vector<whisper_token> prompt = {whisper_token_sot(ctx)};
    if (whisper_is_multilingual(ctx)) { prompt.push_back(whisper_token_lang(ctx, 0)); prompt.push_back(whisper_token_transcribe(ctx)); }
    prompt.push_back(whisper_token_not(ctx));
    whisper_decode(ctx, prompt.data(), (int)prompt.size(), 0, threads);
    const float* lg = whisper_get_logits(ctx);
    FILE* g = fopen((std::string(dd) + "/first_logits.f32").c_str(), "wb");
    fwrite(lg + (size_t)(prompt.size() - 1) * whisper_n_vocab(ctx), sizeof(float), whisper_n_vocab(ctx), g);
    fclose(g);
    remove((std::string(dd) + "/steps.txt").c_str());
  }
  auto t2 = std::chrono::steady_clock::now();
  whisper_full_params p = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
  p.n_threads = threads; p.language = "en"; p.no_timestamps = true; p.temperature_inc = 0.0f;
  p.print_progress = false; p.print_realtime = false; p.print_timestamps = false; p.no_context = true; p.single_segment = true;
  if (whisper_full(ctx, p, a.data(), (int)a.size()) != 0) { fprintf(stderr, "run failed\n"); return 1; }
  auto t3 = std::chrono::steady_clock::now();
  double load_ms = std::chrono::duration<double, std::milli>(t1 - t0).count();
  double run_ms = std::chrono::duration<double, std::milli>(t3 - t2).count();
  printf("load_ms %.1f run_ms %.1f audio_s %.2f rtf %.4f\n", load_ms, run_ms, a.size() / 16000.0, run_ms / 1000.0 / (a.size() / 16000.0));
  printf("tokens");
  for (int s = 0; s < whisper_full_n_segments(ctx); ++s)
    for (int i = 0; i < whisper_full_n_tokens(ctx, s); ++i) printf(" %d", whisper_full_get_token_id(ctx, s, i));
  printf("\n");
  whisper_free(ctx);
  return 0;
}
