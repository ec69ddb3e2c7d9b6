#pragma once
// The sensevoice family: Kaldi filterbank features stacked at a low frame rate and
// normalised with the file's CMVN vectors, four learned prefix rows (language, event and
// emotion, text normalisation) before the frames, a SAN-M encoder in two stacks and a
// linear CTC head decoded greedily on the host. This header holds what the family's
// parts share: hyper-parameters, weight handles, the model and the session.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/affine.h"
#include "engine/core/engine.h"
#include "engine/core/family_entries.h"
#include "engine/core/family_model.h"
#include "engine/core/find_sanm_block.h"
#include "engine/core/kaldi_fbank.h"
#include "engine/core/lfr_sanm_keys.h"
#include "engine/core/registry.h"
#include "engine/core/sanm.h"
#include "ggml.h"

struct gguf_context;

namespace transcribe::sensevoice {

inline constexpr const char* k_family = "sensevoice";
// Rows of the prefix embedding table; every prefix key must name one of them.
inline constexpr int32_t k_prefix_rows = 16;
// The encoder was trained on windows of about this length.
inline constexpr int32_t k_trained_seconds = 30;

// The front-end keys are the Kaldi-fbank family's (LfrFrontendKeys), the encoder's those
// of the SAN-M families (sanm::EncoderKeys).
struct SenseZuzezHParams : LfrFrontendKeys, sanm::EncoderKeys {
  int32_t vocab_size = 0;
  int32_t lang_auto = 0;
  int32_t lang_zh = 0;
  int32_t lang_en = 0;
  int32_t lang_yue = 0;
  int32_t lang_ja = 0;
  int32_t lang_ko = 0;
  int32_t lang_nospeech = 0;
  int32_t withitn = 0;
  int32_t woitn = 0;
};

// One SAN-M layer: the core's view of its thirteen handles.
using SenseZuzezBlock = sanm::SanmBlockView;

struct SenseZuzezWeights : sanm::EncoderWeights {
  ggml_tensor* cmvn_shift = nullptr;
  ggml_tensor* cmvn_scale = nullptr;
  ggml_tensor* embed = nullptr;  // (d_input, 16): the prefix rows
  weights::Affine head;
};

struct SenseZuzezModel : GgmlModel {
  SenseZuzezHParams hp;
  SenseZuzezWeights w;
  std::unique_ptr<KaldiFbankFrontend> frontend;
};

struct SenseZuzezSession : GraphSession {
  using GraphSession::GraphSession;
  ~SenseZuzezSession() override;

  std::vector<float> feats;      // LFR rows of the last run
  std::vector<float> pe;         // position table
  std::vector<float> log_probs;  // P rows of vocab_size
  std::vector<int32_t> ids;      // emitted ids of the last decode
};

// 0, 1 for a null context, 4 for a missing or mistyped key or a failed check.
transcribe_status read_sensevoice_hparams(const gguf_context* ctx, SenseZuzezHParams& hp);
// 0, 1 for a null context, 4 for a missing or mismatched tensor or no vocabulary.
transcribe_status build_sensevoice_weights(ggml_context* ctx, const SenseZuzezHParams& hp, SenseZuzezWeights& w);
void apply_family_invariants(SenseZuzezModel& m);

// The family's load steps, run on a new model by its load entry.
transcribe_status load_into(SenseZuzezModel& m, Loader& loader, const transcribe_model_load_params* params);
// The record's load and init_context slots.
using Entries = FamilyEntries<SenseZuzezModel, SenseZuzezSession, &load_into, arch>;
inline constexpr auto init_context = &Entries::init_context;

}  // namespace transcribe::sensevoice
