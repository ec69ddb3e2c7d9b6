#include "engine/families/moonshine_streaming/model.h"

#include <cstdio>
#include <memory>
#include <utility>

#include "engine/core/family_entries.h"
#include "engine/core/gguf_keys.h"
#include "engine/core/hparams_read.h"
#include "engine/core/log.h"
#include "engine/core/model_loader.h"
#include "gguf.h"

namespace transcribe::moonshine_streaming {

namespace {

using load_common::fail;

transcribe_status check_hparams(const MoonshineStreamingHParams& h) {
  if (h.enc.n_layers < 1 || h.enc.d_model < 1 || h.enc.n_heads < 1 || h.enc.head_dim < 1 || h.enc.ffn_dim < 1) {
    return fail("moonshine_streaming: encoder hparams must be positive");
  }
  const uint32_t attn = static_cast<uint32_t>(h.enc.n_heads) * static_cast<uint32_t>(h.enc.head_dim);
  if (static_cast<uint32_t>(h.enc.d_model) < attn) {
    return fail("moonshine_streaming: encoder d_model (%d) < n_heads (%d) * head_dim (%d)", h.enc.d_model,
                h.enc.n_heads, h.enc.head_dim);
  }
  if (h.dec.n_layers < 1 || h.dec.d_model < 1 || h.dec.n_heads < 1 || h.dec.head_dim < 1 || h.dec.ffn_dim < 1 ||
      h.max_position_embeddings < 1 || h.vocab_size < 1) {
    return fail("moonshine_streaming: decoder hparams must be positive");
  }
  if (int64_t{h.dec.d_model} != int64_t{h.dec.n_heads} * h.dec.head_dim) {
    return fail("moonshine_streaming: decoder d_model (%d) != n_heads (%d) * head_dim (%d)", h.dec.d_model,
                h.dec.n_heads, h.dec.head_dim);
  }
  if (h.tie_word_embeddings) {
    return fail(
        "moonshine_streaming: tie_word_embeddings=true is not supported (reference always carries a separate "
        "proj_out.weight)");
  }
  if (h.attention_bias) return fail("moonshine_streaming: attention_bias=true is not supported");
  if (h.frame_len < 1) return fail("moonshine_streaming: invalid encoder frame_len=%d", h.frame_len);
  if (h.sliding_windows.size() != 2 * static_cast<size_t>(h.enc.n_layers)) {
    return fail("moonshine_streaming: encoder.sliding_windows length %zu != 2 * n_layers (%d)",
                h.sliding_windows.size(), h.enc.n_layers);
  }
  // A window below 1 hides a frame from itself, and then a query may see no key at all:
  // its attention would be undefined, so such a file is refused.
  for (size_t i = 0; i < h.sliding_windows.size(); ++i) {
    if (h.sliding_windows[i] < 1) {
      return fail("moonshine_streaming: encoder.sliding_windows[%zu]=%d must be at least 1", i,
                  h.sliding_windows[i]);
    }
  }
  if (h.encoder_hidden_size != h.enc.d_model) {
    return fail("moonshine_streaming: encoder_hidden_size (%d) disagrees with encoder.d_model (%d)",
                h.encoder_hidden_size, h.enc.d_model);
  }
  return moonshine::check_shared_hparams(h, "moonshine_streaming");
}

// Every key is read before any check; the first failing key is the one reported.
transcribe_status read_keys(const gguf_context* /*ctx*/, KvReader& r, MoonshineStreamingHParams& h) {
  moonshine::read_stack_keys(r, "stt.moonshine_streaming.encoder.", h.enc, true);
  r.f32("stt.moonshine_streaming.encoder.frame_ms", h.frame_ms);
  r.u32("stt.moonshine_streaming.encoder.frame_len", h.frame_len);
  r.int_array("stt.moonshine_streaming.encoder.sliding_windows", h.sliding_windows);
  moonshine::read_stack_keys(r, "stt.moonshine_streaming.decoder.", h.dec, true);
  r.u32("stt.moonshine_streaming.decoder.vocab_size", h.vocab_size);
  r.u32("stt.moonshine_streaming.decoder.max_position_embeddings", h.max_position_embeddings);
  r.flag("stt.moonshine_streaming.decoder.tie_word_embeddings", h.tie_word_embeddings, false);
  moonshine::read_token_and_rotary_keys(r, "stt.moonshine_streaming.", h, 0.8f);
  r.opt_f32("stt.moonshine_streaming.cmvn_eps", 1e-6f, h.cmvn_eps);
  r.opt_u32("stt.moonshine_streaming.encoder_hidden_size", h.enc.d_model, h.encoder_hidden_size);
  r.flag("stt.moonshine_streaming.adapter_has_proj", h.adapter_has_proj, false);
  moonshine::read_frontend_and_capability_keys(r, h);
  r.flag("stt.capability.streaming", h.cap_streaming);
  if (!r.ok()) return TRANSCRIBE_ERR_GGUF;
  return check_hparams(h) != TRANSCRIBE_OK ? TRANSCRIBE_ERR_GGUF : TRANSCRIBE_OK;
}

}  // namespace

transcribe_status read_moonshine_streaming_hparams(const gguf_context* ctx, MoonshineStreamingHParams& hp) {
  return load_common::read_hparams(ctx, kFamily, hp, &read_keys);
}

transcribe_status build_moonshine_streaming_weights(ggml_context* ctx, const MoonshineStreamingHParams& hp,
                                                    MoonshineStreamingWeights& w) {
  if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  weights::Finder find(ctx, kFamily);
  const auto& kConv = weights::conv_types();
  const auto& kNorm = weights::f32_types();
  const auto& kLinear = weights::matrix_types();
  const int64_t e = hp.enc.d_model, a = int64_t{hp.enc.n_heads} * hp.enc.head_dim, fe = hp.enc.ffn_dim;
  find.get(w.comp_log_k, "enc.embedder.comp.log_k", kNorm, {1});
  find.get(w.linear_w, "enc.embedder.linear.weight", kLinear, {hp.frame_len, e});
  find.get(w.conv1.w, "enc.embedder.conv1.weight", kConv, {5, e, 2 * e});
  find.vec(w.conv1.b, "enc.embedder.conv1.bias", 2 * e);
  find.get(w.conv2.w, "enc.embedder.conv2.weight", kConv, {5, 2 * e, e});
  find.vec(w.conv2.b, "enc.embedder.conv2.bias", e);
  find.get(w.enc_final_norm, "enc.final_norm.weight", kNorm, {e});
  w.enc.assign(static_cast<size_t>(hp.enc.n_layers), {});
  for (int l = 0; l < hp.enc.n_layers; ++l) {
    moonshine::find_encoder_block(find, w.enc[static_cast<size_t>(l)], l, e, a, fe);
  }
  find.get(w.pos_emb, "adapter.pos_emb.weight", kLinear, {e, hp.max_position_embeddings});
  if (hp.adapter_has_proj) find.get(w.adapter_proj, "adapter.proj.weight", kLinear, {e, hp.dec.d_model});
  moonshine::find_decoder(find, hp.dec, hp.vocab_size, true, w.dec);
  return find.ok() ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF;
}

const MoonshineStreamingModel* model_of(const transcribe_session* session) { return model_as<MoonshineStreamingModel>(session, arch); }

ggml_backend_sched_t ensure_sched(MoonshineStreamingSession& s) {
  const auto* m = moonshine_streaming::model_of(&s);
  if (lazy_sched(s.sched, m != nullptr ? &m->plan : nullptr) == nullptr)
    log_msg(TRANSCRIBE_LOG_ERROR, "moonshine_streaming: ggml_backend_sched_new failed");
  return s.sched;
}

namespace {

// The decoder's shape in the shared layer's terms (d = heads × head_dim is enforced).
moonshine::MoonshineHParams decoder_hparams(const MoonshineStreamingHParams& h) {
  moonshine::MoonshineHParams d;
  static_cast<moonshine::SharedHParams&>(d) = h;
  return d;
}

transcribe_status load_into(MoonshineStreamingModel& m, Loader& loader, const transcribe_model_load_params* params) {
  m.caps.supports_streaming = 1;
  return moonshine::load_steps(
      m, loader, params, arch, "moonshine-streaming",
      [&] {
        if (read_moonshine_streaming_hparams(loader.gguf, m.hp) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_GGUF;
        m.dec_hp = decoder_hparams(m.hp);
        // The longest clip a run accepts: each adapter position (one row of its table) is
        // one encoder frame, which covers four input frames of frame_len samples at 16 kHz.
        m.caps.max_audio_ms = int64_t{m.hp.max_position_embeddings} * 4 * m.hp.frame_len * 1000 / 16000;
        return TRANSCRIBE_OK;
      },
      [&](ggml_context* ctx) { return build_moonshine_streaming_weights(ctx, m.hp, m.w); });
}

transcribe_status setup_session(MoonshineStreamingSession& s, const MoonshineStreamingModel&,
                                const transcribe_session_params*) {
  moonshine::choose_flash(s, true);
  return TRANSCRIBE_OK;
}

using Entries = FamilyEntries<MoonshineStreamingModel, MoonshineStreamingSession, &load_into, arch, &setup_session>;

}  // namespace

const Arch arch{kFamily,          &Entries::load,   &Entries::init_context, &run,
                &run_batch,       &stream_validate, &stream_begin,          &stream_feed,
                &stream_finalize, &stream_reset,    &accepts_ext_kind,      nullptr};

}  // namespace transcribe::moonshine_streaming
