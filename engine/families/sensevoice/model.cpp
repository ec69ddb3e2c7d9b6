#include "engine/families/sensevoice/model.h"

#include <array>
#include <memory>
#include <string>
#include <utility>

#include "engine/core/conformer.h"
#include "engine/core/family_load.h"
#include "engine/core/find_sanm_block.h"
#include "engine/core/gguf_keys.h"
#include "engine/core/hparams_read.h"
#include "engine/core/log.h"
#include "engine/core/model_loader.h"
#include "engine/core/registry.h"
#include "gguf.h"

namespace transcribe::sensevoice {

namespace {

using load_common::fail;

constexpr const char* k_default_variant = "sensevoice-small";

// The special prefix rows by the name of their key under "stt.sensevoice.special.", as
// pointers into `h` (const ones for a const record).
template <class HParams>
auto special_rows(HParams& h) {
  return std::array{std::pair{"lang_auto", &h.lang_auto},         std::pair{"lang_zh", &h.lang_zh},
                    std::pair{"lang_en", &h.lang_en},             std::pair{"lang_yue", &h.lang_yue},
                    std::pair{"lang_ja", &h.lang_ja},             std::pair{"lang_ko", &h.lang_ko},
                    std::pair{"lang_nospeech", &h.lang_nospeech}, std::pair{"withitn", &h.withitn},
                    std::pair{"woitn", &h.woitn}};
}

transcribe_status check_hparams(const SenseZuzezHParams& h) {
  if (auto s = sanm::check_encoder_sizes(k_family, h)) return s;
  if (h.num_mels < 1 || h.sample_rate < 1 || h.n_fft < 1 || h.win_length < 1 || h.hop_length < 1 || h.lfr_m < 1 ||
      h.lfr_n < 1) {
    return fail("sensevoice: frontend dimensions must be positive");
  }
  const int64_t stacked = int64_t{h.num_mels} * h.lfr_m;
  if (h.d_input != stacked) {
    return fail("sensevoice: encoder d_input (%d) must equal num_mels (%d) × lfr_m (%d) = %lld", h.d_input, h.num_mels,
                h.lfr_m, static_cast<long long>(stacked));
  }
  // The one choice of each that is implemented.
  const struct {
    const char* what;
    const std::string& value;
    const char* implemented;
  } choices[] = {{"attention type", h.attention_type, "sanm"},
                 {"frontend type", h.frontend_type, "kaldi_fbank_lfr"},
                 {"frontend window", h.window, "hamming"},
                 {"frontend normalize", h.normalize, "per_feature"},
                 {"fbank_style", h.fbank_style, "kaldi_htk"}};
  for (const auto& c : choices) {
    if (c.value != c.implemented) {
      return fail("sensevoice: unsupported %s \"%s\" (only \"%s\" is implemented)", c.what, c.value.c_str(),
                  c.implemented);
    }
  }
  // The prefix rows are gathered from a table of 16; a larger index would read past it.
  for (const auto& [name, row] : special_rows(h)) {
    if (*row < 0 || *row >= k_prefix_rows) {
      return fail("sensevoice: special %s (%d) is not a row of enc.embed.weight (0..%d)", name, *row,
                  k_prefix_rows - 1);
    }
  }
  return TRANSCRIBE_OK;
}

using weights::conv_types;

using weights::Finder;

transcribe_status read_keys(const gguf_context* /*ctx*/, KvReader& r, SenseZuzezHParams& h) {
  sanm::read_encoder_keys(r, "stt.sensevoice.encoder.", h);
  for (const auto& [name, row] : special_rows(h)) r.u32(std::string("stt.sensevoice.special.") + name, *row);
  read_lfr_frontend_keys(r, h);
  if (!r.ok()) return r.status();
  return check_hparams(h);
}

}  // namespace

transcribe_status read_sensevoice_hparams(const gguf_context* ctx, SenseZuzezHParams& hp) {
  return load_common::read_hparams(ctx, k_family, hp, &read_keys);
}

transcribe_status build_sensevoice_weights(ggml_context* ctx, const SenseZuzezHParams& hp, SenseZuzezWeights& w) {
  if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (hp.vocab_size <= 0) {
    return fail("sensevoice: build_sensevoice_weights called before tokenizer load (vocab_size=%d)", hp.vocab_size);
  }
  const int64_t d = hp.d_model, in = hp.d_input;
  Finder f(ctx, k_family);
  f.vec(w.cmvn_shift, "frontend.cmvn.shift", in);
  f.vec(w.cmvn_scale, "frontend.cmvn.scale", in);
  f.get(w.embed, "enc.embed.weight", weights::f32_types(), {in, k_prefix_rows});
  if (!f.ok()) return TRANSCRIBE_ERR_GGUF;
  if (auto s = sanm::find_encoder(ctx, k_family, hp, w)) return s;
  f.linear(w.head, "ctc.head", d, hp.vocab_size);
  return f.ok() ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF;
}

void apply_family_invariants(SenseZuzezModel& m) {
  m.caps.native_sample_rate = 16000;
  m.caps.supports_translate = 0;
  m.caps.max_timestamp_kind = 0;
  m.features |= 0x20 | 0x08;
}

SenseZuzezSession::~SenseZuzezSession() = default;

transcribe_status load_into(SenseZuzezModel& m, Loader& loader, const transcribe_model_load_params* params) {
  const int64_t t0 = ggml_time_us();
  apply_family_invariants(m);
  if (auto s = load_common::begin_load(m, m.vocab, loader, arch, k_default_variant)) return s;
  if (auto s = read_sensevoice_hparams(loader.gguf, m.hp)) return s;
  SenseZuzezHParams& h = m.hp;
  h.vocab_size = static_cast<int32_t>(m.vocab.size());
  m.caps.max_audio_ms = int64_t{k_trained_seconds} * 1000;

  if (auto s = load_common::load_weights(loader, params, k_family, m,
                                         [&](ggml_context* ctx) { return build_sensevoice_weights(ctx, h, m.w); }))
    return s;

  KaldiFbankParams fp = fbank_params(h, h.d_input);
  fp.apply_cmvn = true;
  if (auto s = conformer::read_tensor_f32(m.w.cmvn_shift, fp.cmvn_shift, k_family)) return s;
  if (auto s = conformer::read_tensor_f32(m.w.cmvn_scale, fp.cmvn_scale, k_family)) return s;
  auto fe = KaldiFbankFrontend::create(std::move(fp));
  if (!fe) return fail("sensevoice: frontend refused: %s", fe.error().c_str());
  m.frontend = std::move(*fe);
  m.load_time_us = ggml_time_us() - t0;
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::sensevoice
