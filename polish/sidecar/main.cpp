// murmel-polish: the local language-model sidecar. Started as `murmel-polish --model
// <file.gguf>`, it prints one ready line, then answers each request line on standard
// input with exactly one response line carrying the request's id, and exits when its
// input closes. Dictated text never reaches standard error.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "base/openmp_waiting.h"
#include "llama.h"
#include "polish/polish_protocol.h"
#include "polish/sidecar/engine.h"
#include "polish/sidecar/prompts.h"

namespace {

constexpr const char* kVersion = "1";

void quiet_log(ggml_log_level level, const char* text, void*) {
  // The library's own messages name files and sizes, never prompts; keep only errors.
  if (level == GGML_LOG_LEVEL_ERROR) std::fputs(text, stderr);
}

void send(const polish::polish_protocol::PolishResponse& r) {
  std::fputs((r.to_json() + "\n").c_str(), stdout);
  std::fflush(stdout);
}

polish::polish_protocol::PolishResponse failure(std::uint64_t id, std::string err) {
  polish::polish_protocol::PolishResponse r;
  r.id = id;
  r.ok = false;
  r.err = std::move(err);
  return r;
}

polish::polish_protocol::PolishResponse answer(polish::polish_sidecar::Engine& engine,
                                               const polish::polish_protocol::PolishRequest& req) {
  const auto start = std::chrono::steady_clock::now();
  const auto ms = [&] {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
  };
  if (req.kind == "count_tokens") {
    const auto n = engine.count_tokens(req.text);
    if (!n) return failure(req.id, "count_failed");
    polish::polish_protocol::PolishResponse r;
    r.id = req.id;
    r.ok = true;
    r.tokens = *n;
    r.text = std::to_string(*n);
    r.ms = ms();
    return r;
  }
  const auto prompt = polish::polish_sidecar::prompt_for(req);
  if (!prompt) return failure(req.id, "unknown_kind");
  const auto deadline = start + std::chrono::milliseconds(std::max<std::uint64_t>(req.deadline_ms, 1));
  auto g = engine.generate(*prompt, req.grammar, req.max_out, deadline);
  if (!g) return failure(req.id, g.error());
  if (g->deadline) return failure(req.id, "deadline");
  polish::polish_protocol::PolishResponse r;
  r.id = req.id;
  r.out_tokens = g->out_tokens;
  r.ms = ms();
  if (g->truncated) r.truncated = true;
  if (g->capped) r.out_capped = true;
  // A rewrite cut at its budget is not a rewrite; a notes pass keeps what it has.
  if (g->capped && req.kind != "summarize") {
    r.ok = false;
    r.err = "max_out";
    return r;
  }
  r.ok = true;
  r.text = std::move(g->text);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  // The model's CPU threads come from OpenMP, whose idle workers spin before they sleep;
  // on a busy machine spinning workers of a one-token graph starve each other (a token
  // took hundreds of times longer). The policy is read when OpenMP starts, so restart
  // with it unless the caller chose one.
  if (std::getenv("OMP_WAIT_POLICY") == nullptr) {
    setenv("OMP_WAIT_POLICY", "PASSIVE", 1);
    base::openmp_waiting::restart(argv);
  }
  std::string model;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--model") model = argv[i + 1];
  if (model.empty()) {
    std::fputs("usage: murmel-polish --model <file.gguf>\n", stderr);
    return 2;
  }
  llama_log_set(quiet_log, nullptr);
  llama_backend_init();
  auto engine = polish::polish_sidecar::Engine::load(model);

  polish::polish_protocol::PolishReady ready{kVersion, engine.has_value()};
  std::printf("{\"type\":\"ready\",\"version\":\"%s\",\"model_loaded\":%s}\n", ready.version.c_str(),
              ready.model_loaded ? "true" : "false");
  std::fflush(stdout);
  if (!engine) std::fputs("the model file did not load\n", stderr);

  std::string line;
  while (std::getline(std::cin, line)) {
    auto req = polish::polish_protocol::parse_request(line);
    if (!req) {
      // Without a readable id there is no request to answer.
      if (req.error().id) send(failure(*req.error().id, "bad_request"));
      continue;
    }
    if (!engine) {
      send(failure(req->id, "not_loaded"));
      continue;
    }
    send(answer(*engine, *req));
  }
  llama_backend_free();
  return 0;
}
