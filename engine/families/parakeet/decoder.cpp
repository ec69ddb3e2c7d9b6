#include "engine/families/parakeet/decoder.h"

#include <cblas.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <utility>

#include "engine/core/backends.h"
#include "engine/core/f16_matvec.h"
#include "engine/core/host_pages.h"
#include "engine/core/log.h"
#include "engine/core/transcribe_debug.h"
#include "engine/families/parakeet/status.h"
#include "engine/families/parakeet/step_ops.h"
#include "ggml-cpu.h"

namespace transcribe::parakeet {

bool DecodeHooks::abort_requested() const { return abort != nullptr && abort(abort_user_data); }

void StepGraph::release() {
  safe_buffer_free(buffer);
  buffer = nullptr;
  if (ctx) ggml_free(ctx);
  ctx = nullptr;
  graph = nullptr;
}

PredGraph::~PredGraph() {
  // The graph's buffer and context go before the backend and pool that compute it.
  release();
  if (threadpool) ggml_threadpool_free(static_cast<ggml_threadpool_t>(threadpool));
  safe_backend_free(backend);
}

namespace {

ggml_context* graph_ctx(size_t n_tensors) {
  ggml_init_params ip{};
  ip.mem_size = ggml_graph_overhead() + n_tensors * ggml_tensor_overhead() + 1024;
  ip.no_alloc = true;
  return ggml_init(ip);
}

ggml_tensor* input(ggml_context* ctx, int64_t n) {
  ggml_tensor* t = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, n);
  ggml_set_input(t);
  return t;
}

void set_f32(ggml_tensor* t, const float* v) { ggml_backend_tensor_set(t, v, 0, ggml_nbytes(t)); }
void get_f32(const ggml_tensor* t, float* v) { ggml_backend_tensor_get(t, v, 0, ggml_nbytes(t)); }

// Elapsed milliseconds accumulated into a phase total.
class Phase {
 public:
  explicit Phase(double& total) : total_(total), start_(std::chrono::steady_clock::now()) {}
  ~Phase() {
    total_ += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start_).count();
  }
  Phase(const Phase&) = delete;
  Phase& operator=(const Phase&) = delete;

 private:
  double& total_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace

void build_pred_graph(PredGraph& g, const HostPredictor& pred, int n_threads) {
  g.ready = false;
  if (!pred.ready || pred.hidden == 0 || pred.layers.empty()) return;
  const int64_t hp = pred.hidden;
  bool fused = true;
  for (const HostLstmLayer& layer : pred.layers) fused = fused && step_ops::takes_lstm(layer.wx_t, layer.wh_t, layer.bias_t);
  // A step of our own operations is a handful of nodes over a few megabytes of matrices
  // and takes every thread; ggml's graph of it is some thirty small nodes, each ending at
  // a barrier, and runs faster on one.
  const int threads = fused ? std::max(1, n_threads) : 1;
  g.hidden = pred.hidden;
  g.n_layers = static_cast<int32_t>(pred.layers.size());
  g.backend = ggml_backend_cpu_init();
  if (g.backend == nullptr) return;
  ggml_backend_cpu_set_n_threads(g.backend, threads);
  // A pool that lives as long as the graph: a step is far too small to pay for
  // starting threads on every compute.
  ggml_threadpool_params tpp = ggml_threadpool_params_default(threads);
  if (ggml_threadpool_t pool = ggml_threadpool_new(&tpp)) {
    g.threadpool = pool;
    ggml_backend_cpu_set_threadpool(g.backend, pool);
  }
  g.ctx = graph_ctx(32 * pred.layers.size() + 16);
  if (g.ctx == nullptr) return;
  ggml_context* c = g.ctx;
  g.x = input(c, hp);
  ggml_tensor* x = g.x;
  for (const HostLstmLayer& layer : pred.layers) {
    ggml_tensor* h_prev = input(c, hp);
    ggml_tensor* c_prev = input(c, hp);
    g.h_in.push_back(h_prev);
    g.c_in.push_back(c_prev);
    if (fused) {
      // The new h and c side by side; the next layer reads the h.
      ggml_tensor* cell = step_ops::lstm_cell(c, layer.wx_t, layer.wh_t, layer.bias_t, x, h_prev, c_prev);
      ggml_set_output(cell);
      g.cells.push_back(cell);
      x = cell;
      continue;
    }
    ggml_tensor* gates =
        ggml_add(c, ggml_add(c, f16_matvec::product(c, layer.wx_t, x), f16_matvec::product(c, layer.wh_t, h_prev)),
                 layer.bias_t);
    auto gate = [&](int k) { return ggml_view_1d(c, gates, hp, static_cast<size_t>(k * hp) * sizeof(float)); };
    ggml_tensor* i = ggml_sigmoid(c, gate(0));
    ggml_tensor* f = ggml_sigmoid(c, gate(1));
    ggml_tensor* gg = ggml_tanh(c, gate(2));
    ggml_tensor* o = ggml_sigmoid(c, gate(3));
    ggml_tensor* c_new = ggml_add(c, ggml_mul(c, f, c_prev), ggml_mul(c, i, gg));
    ggml_tensor* h_new = ggml_mul(c, o, ggml_tanh(c, c_new));
    ggml_set_output(c_new);
    ggml_set_output(h_new);
    g.h_out.push_back(h_new);
    g.c_out.push_back(c_new);
    x = h_new;
  }
  g.buffer = host_pages::alloc_tensors(c, g.backend);
  if (g.buffer == nullptr) return;
  g.graph = ggml_new_graph(c);
  for (ggml_tensor* cell : g.cells) ggml_build_forward_expand(g.graph, cell);
  for (size_t l = 0; l < g.h_out.size(); ++l) {
    ggml_build_forward_expand(g.graph, g.h_out[l]);
    ggml_build_forward_expand(g.graph, g.c_out[l]);
  }
  g.ready = true;
}

void build_joint_graph(JointGraph& g, const HostJoint& joint, ggml_backend_t backend) {
  g.ready = false;
  if (backend == nullptr || !joint.ready || joint.out_t.w == nullptr || joint.out_t.b == nullptr ||
      joint.pred_t.w == nullptr || joint.pred_t.b == nullptr) {
    return;
  }
  g.backend = backend;
  g.ctx = graph_ctx(16);
  if (g.ctx == nullptr) return;
  ggml_context* c = g.ctx;
  g.p = input(c, joint.pred_dim);
  g.e = input(c, joint.joint_hidden);
  if (step_ops::takes_joint_hidden(joint.pred_t.w, joint.pred_t.b) &&
      step_ops::takes_affine(joint.out_t.w, joint.out_t.b)) {
    const step_ops::Activation a = joint.activation == "relu"      ? step_ops::Activation::relu
                                   : joint.activation == "sigmoid" ? step_ops::Activation::sigmoid
                                                                   : step_ops::Activation::tanh;
    ggml_tensor* act = step_ops::joint_hidden(c, joint.pred_t.w, joint.pred_t.b, g.p, g.e, a);
    g.logits = step_ops::affine(c, joint.out_t.w, joint.out_t.b, act);
  } else {
    ggml_tensor* z = ggml_add(c, g.e, ggml_add(c, ggml_mul_mat(c, joint.pred_t.w, g.p), joint.pred_t.b));
    ggml_tensor* act = joint.activation == "relu"      ? ggml_relu(c, z)
                       : joint.activation == "sigmoid" ? ggml_sigmoid(c, z)
                                                       : ggml_tanh(c, z);
    g.logits = ggml_add(c, f16_matvec::product(c, joint.out_t.w, act), joint.out_t.b);
  }
  ggml_set_output(g.logits);
  g.buffer = host_pages::alloc_tensors(c, backend);
  if (g.buffer == nullptr) return;
  g.graph = ggml_new_graph(c);
  ggml_build_forward_expand(g.graph, g.logits);
  g.ready = true;
}

bool precompute_enc_proj_ggml(const HostJoint& joint, ggml_backend_t backend, const float* frames, int t_enc,
                              int d_enc, std::vector<float>& out) {
  if (backend == nullptr || joint.enc_t.w == nullptr || joint.enc_t.b == nullptr || frames == nullptr || t_enc < 1 ||
      d_enc != joint.enc_dim) {
    return false;
  }
  ggml_context* c = graph_ctx(8);
  if (c == nullptr) return false;
  ggml_tensor* x = ggml_new_tensor_2d(c, GGML_TYPE_F32, d_enc, t_enc);
  ggml_set_input(x);
  ggml_tensor* proj = ggml_add(c, ggml_mul_mat(c, joint.enc_t.w, x), joint.enc_t.b);
  ggml_set_output(proj);
  ggml_backend_buffer_t buf = host_pages::alloc_tensors(c, backend);
  bool ok = buf != nullptr;
  if (ok) {
    ggml_cgraph* graph = ggml_new_graph(c);
    ggml_build_forward_expand(graph, proj);
    set_f32(x, frames);
    ok = ggml_backend_graph_compute(backend, graph) == GGML_STATUS_SUCCESS;
    if (ok) {
      out.resize(static_cast<size_t>(t_enc) * static_cast<size_t>(joint.joint_hidden));
      get_f32(proj, out.data());
    }
  }
  safe_buffer_free(buf);
  ggml_free(c);
  return ok;
}

const float* predictor_step_ggml(const HostPredictor& pred, PredGraph& g, int32_t token, const LstmState& in,
                                 LstmState& out, std::vector<float>& scratch) {
  const size_t hp = static_cast<size_t>(pred.hidden);
  scratch.assign(hp, 0.0f);
  if (token >= 0) std::memcpy(scratch.data(), pred.embed.data() + static_cast<size_t>(token) * hp, hp * sizeof(float));
  set_f32(g.x, scratch.data());
  for (size_t l = 0; l < g.h_in.size(); ++l) {
    set_f32(g.h_in[l], in.h[l].data());
    set_f32(g.c_in[l], in.c[l].data());
  }
  ggml_backend_graph_compute(g.backend, g.graph);
  for (size_t l = 0; l < g.cells.size(); ++l) {
    ggml_backend_tensor_get(g.cells[l], out.h[l].data(), 0, hp * sizeof(float));
    ggml_backend_tensor_get(g.cells[l], out.c[l].data(), hp * sizeof(float), hp * sizeof(float));
  }
  for (size_t l = 0; l < g.h_out.size(); ++l) {
    get_f32(g.h_out[l], out.h[l].data());
    get_f32(g.c_out[l], out.c[l].data());
  }
  return out.h.back().data();
}

void joint_step(const HostJoint& joint, JointGraph& g, const float* enc_proj_row, const float* pred_out,
                std::vector<float>& logits) {
  logits.resize(static_cast<size_t>(joint.n_out));
  set_f32(g.p, pred_out);
  set_f32(g.e, enc_proj_row);
  ggml_backend_graph_compute(g.backend, g.graph);
  get_f32(g.logits, logits.data());
  // Dumps compare log-probabilities; neither the argmax nor the confidence changes.
  if (debug::enabled()) ctc::log_softmax_rows(logits.data(), 1, joint.n_out);
}

float entropy_confidence(const float* logits, int32_t v) {
  const double ln_v = std::log(static_cast<double>(v));
  if (!(ln_v > 0.0)) return 1.0f;
  const float m = *std::max_element(logits, logits + v);
  // With e_i = exp(l_i - m) and S their sum, p_i = e_i / S and log p_i = (l_i - m) - log S,
  // so H = log S - sum(e_i (l_i - m)) / S: one pass and one logarithm instead of one per
  // token.
  double sum = 0.0, weighted = 0.0;
  for (int32_t i = 0; i < v; ++i) {
    const float d = logits[i] - m;
    const float e = std::exp(d);
    sum += e;
    // A token of no probability adds nothing (and a logit of -inf would add 0 · -inf).
    if (e > 0.0f) weighted += static_cast<double>(e) * d;
  }
  const double h = std::log(sum) - weighted / sum;
  return static_cast<float>(1.0 - h / ln_v);
}

namespace {

double since_ms(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// The state both transducer searches share: graphs, the committed (S) and candidate
// (S') predictor states, the frame projection and the loop counters.
struct TransducerRun {
  TransducerRun(const HostDecoderWeights& weights, int frames, const DecodeHooks& h, std::vector<TdtToken>& tokens)
      : w(weights), hooks(h), out(tokens), t_enc(frames), cap(16 * static_cast<int64_t>(frames) + 1024) {}

  const HostDecoderWeights& w;
  const DecodeHooks& hooks;
  std::vector<TdtToken>& out;
  const int t_enc;
  const int64_t cap;
  const std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  const size_t first_out = out.size();
  DecodeStats local_stats;
  DecodeStats& stats = hooks.stats ? *hooks.stats : local_stats;

  PredGraph pred;
  JointGraph joint;
  LstmState committed;
  LstmState candidate;
  std::vector<float> enc_proj;
  std::vector<float> logits;
  std::vector<float> scratch;
  double ms_proj = 0, ms_pred = 0, ms_joint = 0, ms_conf = 0;

  int t = 0;            // frame
  int64_t k = 0;        // iterations
  int32_t s = 0;        // symbols emitted on the current frame
  int32_t last_token = -1;
  bool need_pred = true;

  int32_t vocab() const { return w.predictor.vocab; }
  bool running() const { return t < t_enc && k < cap; }
  int emitted() const { return static_cast<int>(out.size() - first_out); }
};

transcribe_status prepare(const float* frames, int d_enc, int n_threads, const char* tag, TransducerRun& r) {
  const HostDecoderWeights& w = r.w;
  if (frames == nullptr || r.t_enc < 1 || d_enc < 1) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (d_enc != w.joint.enc_dim) {
    return PK_FAIL(TRANSCRIBE_ERR_INVALID_ARGUMENT, "parakeet decoder%s: enc d_model mismatch (got %d, expected %d)",
                   tag, d_enc, w.joint.enc_dim);
  }
  r.stats = {};
  const int threads = n_threads < 1 ? default_n_threads(8) : n_threads;
  build_pred_graph(r.pred, w.predictor, threads);
  if (r.pred.ready) build_joint_graph(r.joint, w.joint, r.pred.backend);
  if (!r.pred.ready || !r.joint.ready) {
    return PK_FAIL(TRANSCRIBE_ERR_BACKEND, "parakeet decoder: ggml decode graph build failed");
  }
  const int32_t layers = static_cast<int32_t>(w.predictor.layers.size());
  r.committed.reset(layers, w.predictor.hidden);
  r.candidate.reset(layers, w.predictor.hidden);
  Phase phase(r.ms_proj);
  if (!precompute_enc_proj_ggml(w.joint, r.pred.backend, frames, r.t_enc, d_enc, r.enc_proj)) {
    return PK_FAIL(TRANSCRIBE_ERR_BACKEND, "parakeet decoder: enc_proj graph failed");
  }
  return TRANSCRIBE_OK;
}

// The predictor input, every layer's new state and the joint's output of the first step.
void dump_first_step(const TransducerRun& r) {
  const int64_t hp = r.w.predictor.hidden;
  debug::dump_host_f32("dec.embed.0", r.scratch.data(), hp, &hp, 1, "decoder.embed");
  char name[64];
  for (size_t l = 0; l < r.candidate.h.size(); ++l) {
    std::snprintf(name, sizeof name, "dec.lstm.%zu.h.0", l);
    debug::dump_host_f32(name, r.candidate.h[l].data(), hp, &hp, 1, "decoder.lstm");
    std::snprintf(name, sizeof name, "dec.lstm.%zu.c.0", l);
    debug::dump_host_f32(name, r.candidate.c[l].data(), hp, &hp, 1, "decoder.lstm");
  }
  const int64_t n = static_cast<int64_t>(r.logits.size());
  debug::dump_host_f32("dec.joint.0", r.logits.data(), n, &n, 1, "decoder.joint");
}

// One iteration's evaluation at frame t, giving the best token; false when the abort
// callback asks to stop. The predictor runs only when the committed state or the last
// token changed since its last run; otherwise S' still holds its output.
bool evaluate(TransducerRun& r, int32_t& token) {
  if (r.hooks.abort_requested()) return false;
  const HostDecoderWeights& w = r.w;
  const float* g = nullptr;
  if (r.need_pred) {
    Phase phase(r.ms_pred);
    g = predictor_step_ggml(w.predictor, r.pred, r.last_token, r.committed, r.candidate, r.scratch);
    ++r.stats.predictor_steps;
  } else {
    g = r.candidate.h.back().data();
  }
  {
    Phase phase(r.ms_joint);
    const size_t j = static_cast<size_t>(w.joint.joint_hidden);
    joint_step(w.joint, r.joint, r.enc_proj.data() + static_cast<size_t>(r.t) * j, g, r.logits);
    ++r.stats.joint_evals;
  }
  token = r.vocab() < 2 ? 0 : argmax_first(r.logits.data(), r.vocab());
  if (r.k == 0 && debug::enabled()) dump_first_step(r);
  return true;
}

// Appends the token and commits the candidate state.
void emit(TransducerRun& r, int32_t token, int32_t duration) {
  float conf = 0.0f;
  {
    Phase phase(r.ms_conf);
    conf = entropy_confidence(r.logits.data(), r.vocab());
  }
  r.out.push_back({token, conf, r.t, duration});
  std::swap(r.committed, r.candidate);
  r.last_token = token;
}

// After a loop that was not aborted: the iteration cap is a failure.
transcribe_status finish(TransducerRun& r, const char* tag) {
  r.stats.iterations = r.k;
  if (r.k < r.cap) return TRANSCRIBE_OK;
  return PK_FAIL(TRANSCRIBE_ERR_BACKEND, "parakeet decoder%s: hit iteration cap (%d) — pathological logits or loop bug",
                 tag, static_cast<int>(r.cap));
}

transcribe_status aborted(TransducerRun& r) {
  r.stats.iterations = r.k;
  return TRANSCRIBE_ERR_ABORTED;
}

}  // namespace

transcribe_status decode_tdt_greedy(const HostDecoderWeights& w, const float* frames, int t_enc, int d_enc,
                                    int n_threads, std::vector<TdtToken>& out, const DecodeHooks& hooks) {
  TransducerRun r(w, t_enc, hooks, out);
  PK_TRY(prepare(frames, d_enc, n_threads, "", r));
  const int32_t vocab = r.vocab();
  const int32_t blank = w.blank_id;
  const int32_t n_dur = static_cast<int32_t>(w.durations.size());
  while (r.running()) {
    int32_t token = 0;
    if (!evaluate(r, token)) return aborted(r);
    int32_t duration = 0;
    if (n_dur >= 2) {
      duration = w.durations[static_cast<size_t>(argmax_first(r.logits.data() + vocab, n_dur))];
    } else if (n_dur == 1) {
      duration = w.durations[0];
    }
    r.need_pred = token != blank;
    if (token != blank) emit(r, token, duration);
    if (duration > 0) {
      r.t += duration;
      r.s = 0;
    } else if (w.max_symbols > 0 && r.s + 1 >= w.max_symbols) {
      r.t += 1;
      r.s = 0;
    } else if (token == blank && w.max_symbols >= 1) {
      // Neither the state nor the frame changes, so the iterations up to the per-frame
      // limit would all see these logits again: count them without running them.
      const int64_t rest = w.max_symbols - (r.s + 1);
      if (r.k + 1 + rest < r.cap) {
        r.k += rest;
        r.t += 1;
        r.s = 0;
      } else {
        r.s += 1;
      }
    } else {
      r.s += 1;
    }
    r.k += 1;
  }
  const double total = since_ms(r.start);
  log_msg(TRANSCRIBE_LOG_DEBUG,
          "decoder: %d iters, %d tokens, T_enc=%d  enc_proj=%.1f ms  pred=%.1f ms  joint=%.1f ms  conf=%.1f ms  "
          "total=%.1f ms  per_iter=%.0f us",
          static_cast<int>(r.k), r.emitted(), t_enc, r.ms_proj, r.ms_pred, r.ms_joint, r.ms_conf, total,
          r.k > 0 ? total * 1000.0 / static_cast<double>(r.k) : 0.0);
  return finish(r, "");
}

namespace {

// The greedy RNN-T loop from wherever r's state and last token stand; false when the
// abort callback asked to stop.
bool rnnt_loop(TransducerRun& r) {
  const HostDecoderWeights& w = r.w;
  while (r.running()) {
    int32_t token = 0;
    if (!evaluate(r, token)) return false;
    if (token == w.blank_id) {
      r.s = 0;
      r.t += 1;
      r.need_pred = false;
    } else {
      emit(r, token, 1);
      r.need_pred = true;
      if (w.max_symbols > 0 && r.s + 1 >= w.max_symbols) {
        r.t += 1;
        r.s = 0;
      } else {
        r.s += 1;
      }
    }
    r.k += 1;
  }
  return true;
}

}  // namespace

transcribe_status decode_rnnt_greedy_streaming(const HostDecoderWeights& w, const float* frames, int t_enc,
                                               int d_enc, LstmState& state, int32_t& last_token,
                                               int64_t frame_offset, int n_threads, std::vector<TdtToken>& out) {
  if (frames == nullptr || t_enc < 1 || d_enc < 1) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (w.kind != head_rnnt) {
    return PK_FAIL(TRANSCRIBE_ERR_NOT_IMPLEMENTED,
                   "parakeet decoder (rnnt-stream): streaming decode requires an RNN-T head; this model's head is "
                   "not RNN-T");
  }
  const DecodeHooks hooks;
  TransducerRun r(w, t_enc, hooks, out);
  PK_TRY(prepare(frames, d_enc, n_threads, " (rnnt-stream)", r));
  // A state of another shape belongs to no stream of this model: start afresh.
  const size_t layers = w.predictor.layers.size();
  const size_t hidden = static_cast<size_t>(std::max(w.predictor.hidden, 0));
  bool shaped = state.h.size() == layers && state.c.size() == layers;
  for (size_t l = 0; shaped && l < layers; ++l) shaped = state.h[l].size() == hidden && state.c[l].size() == hidden;
  if (!shaped) {
    state.reset(static_cast<int32_t>(layers), w.predictor.hidden);
    last_token = -1;
  }
  r.committed = state;
  r.last_token = last_token;
  const bool finished = rnnt_loop(r);
  for (size_t i = r.first_out; i < out.size(); ++i) out[i].frame = static_cast<int32_t>(out[i].frame + frame_offset);
  if (!finished || r.k >= r.cap) {
    return PK_FAIL(TRANSCRIBE_ERR_BACKEND, "parakeet decoder (rnnt-stream): hit iteration cap (%d)",
                   static_cast<int>(r.cap));
  }
  state = std::move(r.committed);
  last_token = r.last_token;
  return TRANSCRIBE_OK;
}

transcribe_status decode_rnnt_greedy(const HostDecoderWeights& w, const float* frames, int t_enc, int d_enc,
                                     int n_threads, std::vector<TdtToken>& out, const DecodeHooks& hooks) {
  TransducerRun r(w, t_enc, hooks, out);
  PK_TRY(prepare(frames, d_enc, n_threads, " (rnnt)", r));
  if (!rnnt_loop(r)) return aborted(r);
  log_msg(TRANSCRIBE_LOG_DEBUG,
          "decoder (rnnt): %d iters, %d tokens, T_enc=%d  enc_proj=%.1f ms  pred=%.1f ms  joint=%.1f ms  "
          "conf=%.1f ms  total=%.1f ms",
          static_cast<int>(r.k), r.emitted(), t_enc, r.ms_proj, r.ms_pred, r.ms_joint, r.ms_conf, since_ms(r.start));
  return finish(r, " (rnnt)");
}

transcribe_status decode_ctc_greedy(const HostDecoderWeights& w, const float* frames, int t_enc, int d_enc,
                                    int /*n_threads*/, std::vector<TdtToken>& out, const DecodeHooks& hooks) {
  if (frames == nullptr || t_enc < 1 || d_enc < 1) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (d_enc != w.ctc_d_enc) {
    return PK_FAIL(TRANSCRIBE_ERR_INVALID_ARGUMENT,
                   "parakeet decoder (ctc): enc d_model mismatch (got %d, expected %d)", d_enc, w.ctc_d_enc);
  }
  const int32_t n = w.ctc_n_classes;
  const int32_t blank = n - 1;
  const size_t cols = static_cast<size_t>(n);
  std::vector<float> lp(static_cast<size_t>(t_enc) * cols);
  double ms_proj = 0;
  {
    Phase phase(ms_proj);
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, t_enc, n, d_enc, 1.0f, frames, d_enc, w.ctc_w.data(), d_enc,
                0.0f, lp.data(), n);
    for (int j = 0; j < t_enc; ++j) {
      float* row = lp.data() + static_cast<size_t>(j) * cols;
      for (size_t c = 0; c < cols; ++c) row[c] += w.ctc_b[c];
    }
  }
  ctc::log_softmax_rows(lp.data(), t_enc, n);
  if (debug::enabled()) {
    const int64_t first = n;
    debug::dump_host_f32("dec.ctc.logprobs.0", lp.data(), first, &first, 1, "decoder.ctc.logprobs.0");
    const int64_t shape[2] = {t_enc, n};
    debug::dump_host_f32("dec.ctc.logprobs", lp.data(), static_cast<int64_t>(lp.size()), shape, 2,
                         "decoder.ctc.logprobs");
  }
  const size_t first_out = out.size();
  int32_t previous = -1;
  for (int j = 0; j < t_enc; ++j) {
    if (hooks.abort_requested()) return TRANSCRIBE_ERR_ABORTED;
    const float* row = lp.data() + static_cast<size_t>(j) * cols;
    const int32_t c = n < 2 ? 0 : argmax_first(row, n);
    if (c != previous && c != blank) out.push_back({c, std::exp(row[c]), j, 1});
    previous = c;
  }
  if (hooks.stats) *hooks.stats = {t_enc, 0, 0};
  log_msg(TRANSCRIBE_LOG_DEBUG, "decoder (ctc): T_enc=%d  proj=%.1f ms  emitted=%d", t_enc, ms_proj,
          static_cast<int>(out.size() - first_out));
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::parakeet
