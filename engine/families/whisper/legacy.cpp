#include "engine/families/whisper/legacy.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <numbers>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "engine/core/host_pages.h"
#include "engine/core/legacy_whisper.h"
#include "engine/core/log.h"
#include "engine/core/registry.h"
#include "engine/families/whisper/model.h"

namespace transcribe::whisper {

const std::array<std::string_view, 100> k_whisper_lang_codes = {
    "en", "zh", "de", "es", "ru", "ko", "fr", "ja", "pt", "tr", "pl", "ca", "nl",  "ar", "sv", "it", "id",
    "hi", "fi", "vi", "he", "uk", "el", "ms", "cs", "ro", "da", "hu", "ta", "no",  "th", "ur", "hr", "bg",
    "lt", "la", "mi", "ml", "cy", "sk", "te", "fa", "lv", "bn", "sr", "az", "sl",  "kn", "et", "mk", "br",
    "eu", "is", "hy", "ne", "mn", "bs", "kk", "sq", "sw", "gl", "mr", "pa", "si",  "km", "sn", "yo", "so",
    "af", "oc", "ka", "be", "tg", "sd", "gu", "am", "yi", "lo", "uz", "fo", "ht",  "ps", "tk", "nn", "mt",
    "sa", "lb", "my", "bo", "tl", "mg", "as", "tt", "haw", "ln", "ha", "ba", "jw", "su", "yue"};

const std::array<int32_t, 88> k_whisper_suppress_tokens = {
    1,     2,     7,     8,     9,     10,    14,    25,    26,    27,    28,    29,    31,    58,    59,
    60,    61,    62,    63,    90,    91,    92,    93,    359,   503,   522,   542,   873,   893,   902,
    918,   922,   931,   1350,  1853,  1982,  2460,  2627,  3246,  3253,  3268,  3536,  3846,  3961,  4183,
    4667,  6585,  6647,  7273,  9061,  9383,  10428, 10929, 11938, 12033, 12331, 12562, 13793, 14157, 14635,
    15265, 15618, 16553, 16604, 18362, 18956, 20075, 21675, 22520, 26130, 26161, 26435, 28279, 29464, 31650,
    32302, 32470, 36865, 42863, 47425, 49870, 50254, 50258, 50358, 50359, 50360, 50361, 50362};

const std::array<StaticRename, 11> k_static_renames = {{
    {"encoder.positional_embedding", "enc.pos_emb.weight", false},
    {"encoder.conv1.weight", "enc.conv.0.weight", false},
    {"encoder.conv1.bias", "enc.conv.0.bias", true},
    {"encoder.conv2.weight", "enc.conv.1.weight", false},
    {"encoder.conv2.bias", "enc.conv.1.bias", true},
    {"encoder.ln_post.weight", "enc.final_norm.weight", false},
    {"encoder.ln_post.bias", "enc.final_norm.bias", false},
    {"decoder.positional_embedding", "dec.pos_emb.weight", false},
    {"decoder.token_embedding.weight", "dec.token_embd.weight", false},
    {"decoder.ln.weight", "dec.final_norm.weight", false},
    {"decoder.ln.bias", "dec.final_norm.bias", false},
}};

const std::array<LayeredRename, 15> k_encoder_layer_renames = {{
    {"encoder.blocks.%d.attn_ln.weight", "enc.blocks.%d.norm_attn.weight"},
    {"encoder.blocks.%d.attn_ln.bias", "enc.blocks.%d.norm_attn.bias"},
    {"encoder.blocks.%d.attn.query.weight", "enc.blocks.%d.attn.q.weight"},
    {"encoder.blocks.%d.attn.query.bias", "enc.blocks.%d.attn.q.bias"},
    {"encoder.blocks.%d.attn.key.weight", "enc.blocks.%d.attn.k.weight"},
    {"encoder.blocks.%d.attn.value.weight", "enc.blocks.%d.attn.v.weight"},
    {"encoder.blocks.%d.attn.value.bias", "enc.blocks.%d.attn.v.bias"},
    {"encoder.blocks.%d.attn.out.weight", "enc.blocks.%d.attn.out.weight"},
    {"encoder.blocks.%d.attn.out.bias", "enc.blocks.%d.attn.out.bias"},
    {"encoder.blocks.%d.mlp_ln.weight", "enc.blocks.%d.norm_ffn.weight"},
    {"encoder.blocks.%d.mlp_ln.bias", "enc.blocks.%d.norm_ffn.bias"},
    {"encoder.blocks.%d.mlp.0.weight", "enc.blocks.%d.ffn.fc1.weight"},
    {"encoder.blocks.%d.mlp.0.bias", "enc.blocks.%d.ffn.fc1.bias"},
    {"encoder.blocks.%d.mlp.2.weight", "enc.blocks.%d.ffn.fc2.weight"},
    {"encoder.blocks.%d.mlp.2.bias", "enc.blocks.%d.ffn.fc2.bias"},
}};

const std::array<LayeredRename, 24> k_decoder_layer_renames = {{
    {"decoder.blocks.%d.attn_ln.weight", "dec.blocks.%d.norm_self.weight"},
    {"decoder.blocks.%d.attn_ln.bias", "dec.blocks.%d.norm_self.bias"},
    {"decoder.blocks.%d.attn.query.weight", "dec.blocks.%d.self_attn.q.weight"},
    {"decoder.blocks.%d.attn.query.bias", "dec.blocks.%d.self_attn.q.bias"},
    {"decoder.blocks.%d.attn.key.weight", "dec.blocks.%d.self_attn.k.weight"},
    {"decoder.blocks.%d.attn.value.weight", "dec.blocks.%d.self_attn.v.weight"},
    {"decoder.blocks.%d.attn.value.bias", "dec.blocks.%d.self_attn.v.bias"},
    {"decoder.blocks.%d.attn.out.weight", "dec.blocks.%d.self_attn.out.weight"},
    {"decoder.blocks.%d.attn.out.bias", "dec.blocks.%d.self_attn.out.bias"},
    {"decoder.blocks.%d.cross_attn_ln.weight", "dec.blocks.%d.norm_cross.weight"},
    {"decoder.blocks.%d.cross_attn_ln.bias", "dec.blocks.%d.norm_cross.bias"},
    {"decoder.blocks.%d.cross_attn.query.weight", "dec.blocks.%d.cross_attn.q.weight"},
    {"decoder.blocks.%d.cross_attn.query.bias", "dec.blocks.%d.cross_attn.q.bias"},
    {"decoder.blocks.%d.cross_attn.key.weight", "dec.blocks.%d.cross_attn.k.weight"},
    {"decoder.blocks.%d.cross_attn.value.weight", "dec.blocks.%d.cross_attn.v.weight"},
    {"decoder.blocks.%d.cross_attn.value.bias", "dec.blocks.%d.cross_attn.v.bias"},
    {"decoder.blocks.%d.cross_attn.out.weight", "dec.blocks.%d.cross_attn.out.weight"},
    {"decoder.blocks.%d.cross_attn.out.bias", "dec.blocks.%d.cross_attn.out.bias"},
    {"decoder.blocks.%d.mlp_ln.weight", "dec.blocks.%d.norm_ffn.weight"},
    {"decoder.blocks.%d.mlp_ln.bias", "dec.blocks.%d.norm_ffn.bias"},
    {"decoder.blocks.%d.mlp.0.weight", "dec.blocks.%d.ffn.fc1.weight"},
    {"decoder.blocks.%d.mlp.0.bias", "dec.blocks.%d.ffn.fc1.bias"},
    {"decoder.blocks.%d.mlp.2.weight", "dec.blocks.%d.ffn.fc2.weight"},
    {"decoder.blocks.%d.mlp.2.bias", "dec.blocks.%d.ffn.fc2.bias"},
}};

std::vector<float> hann_periodic(int n) {
  std::vector<float> w(static_cast<size_t>(std::max(n, 0)));
  for (int i = 0; i < n; ++i) {
    w[static_cast<size_t>(i)] =
        static_cast<float>(0.5 * (1.0 - std::cos(2.0 * std::numbers::pi * static_cast<double>(i) / n)));
  }
  return w;
}

namespace {

constexpr const char* kBin = "whisper-bin";

// Special ids laid out by the vocabulary size.
struct SpecialIds {
  int32_t eot, sot, translate, transcribe, prev, nospeech, no_timestamps, first_timestamp;
};

SpecialIds special_ids(int32_t n_vocab, bool multilingual) {
  if (!multilingual) return {50256, 50257, 50357, 50358, 50360, 50361, 50362, 50363};
  return {50257, 50258, n_vocab - 1507, n_vocab - 1506, n_vocab - 1504, n_vocab - 1503, n_vocab - 1502,
          n_vocab - 1501};
}

std::string variant_of(const bin_loader::WhisperBinModel& f) {
  std::string v;
  switch (f.n_audio_layer) {
    case 4: v = "whisper-tiny"; break;
    case 6: v = "whisper-base"; break;
    case 12: v = "whisper-small"; break;
    case 24: v = "whisper-medium"; break;
    case 32:
      v = f.n_text_layer == 4 ? "whisper-large-v3-turbo" : f.n_mels == 128 ? "whisper-large-v3" : "whisper-large";
      break;
    default: v = k_default_variant; break;
  }
  if (!f.multilingual) v += ".en";
  return v;
}

// The legacy file stores a stack's depth, width and heads only: every Whisper stack's
// feed-forward is four times its width, through GELU.
StackHParams whisper_stack(int32_t layers, int32_t width, int32_t heads) {
  return {.n_layers = layers, .d_model = width, .n_heads = heads, .ffn_dim = 4 * width, .activation = "gelu"};
}

void fill_hparams(const bin_loader::WhisperBinModel& f, const SpecialIds& ids, WhisperHParams& h) {
  h.enc = whisper_stack(f.n_audio_layer, f.n_audio_state, f.n_audio_head);
  h.enc_n_mels = f.n_mels;
  h.enc_max_positions = f.n_audio_ctx;
  h.dec = whisper_stack(f.n_text_layer, f.n_text_state, f.n_text_head);
  h.dec_max_positions = f.n_text_ctx;
  h.vocab_size = f.n_vocab;
  h.tie_word_embeddings = true;
  h.scale_embedding = false;
  h.decoder_start_token_id = ids.sot;
  h.sot_token_id = ids.sot;
  h.no_timestamps_token_id = ids.no_timestamps;
  h.prev_sot_token_id = ids.prev;
  h.transcribe_token_id = f.multilingual ? ids.transcribe : -1;
  h.translate_token_id = f.multilingual ? ids.translate : -1;
  h.suppress_tokens.assign(k_whisper_suppress_tokens.begin(), k_whisper_suppress_tokens.end());
  h.begin_suppress_tokens = {220, ids.eot};
  h.fe_type = "mel";
  h.fe_num_mels = f.n_mels;
  h.fe_sample_rate = 16000;
  h.fe_n_fft = 400;
  h.fe_win_length = 400;
  h.fe_hop_length = 160;
  h.fe_window = "hann_periodic";
  h.fe_normalize = "whisper_logmel";
  h.fe_dither = 0.0f;
  h.fe_pre_emphasis = 0.0f;
  h.fe_f_min = 0.0f;
  h.fe_f_max = 8000.0f;
  h.fe_pad_mode = "reflect";
  h.fe_center = true;
  h.fe_mel_norm = "slaney";
  h.fe_chunk_length = 30;
  h.fe_n_samples = 480000;
  h.fe_nb_max_frames = 3000;
  h.cap_lang_detect = f.multilingual;
  h.cap_translate = f.multilingual;
  h.cap_timestamps = true;
}

transcribe_status install_tokenizer(WhisperModel& m, const bin_loader::WhisperBinModel& f, const SpecialIds& ids,
                                    int32_t n_langs) {
  Tokenizer::DecodeOnlySpecials specials{-1, ids.eot, ids.eot, -1};
  if (auto s = m.vocab.load_decode_only_raw_bytes(f.vocab, specials)) return s;
  m.vocab.add_special_piece("<|endoftext|>", ids.eot);
  m.vocab.add_special_piece("<|startoftranscript|>", ids.sot);
  m.vocab.add_special_piece("<|startofprev|>", ids.prev);
  m.vocab.add_special_piece("<|nospeech|>", ids.nospeech);
  m.vocab.add_special_piece("<|notimestamps|>", ids.no_timestamps);
  if (f.multilingual) {
    m.vocab.add_special_piece("<|translate|>", ids.translate);
    m.vocab.add_special_piece("<|transcribe|>", ids.transcribe);
    for (int32_t i = 0; i < n_langs; ++i) {
      m.vocab.add_special_piece("<|" + std::string(k_whisper_lang_codes[static_cast<size_t>(i)]) + "|>",
                                ids.sot + 1 + i);
    }
  }
  char piece[32];
  for (int i = 0; i <= 1500; ++i) {
    std::snprintf(piece, sizeof piece, "<|%.2f|>", i * 0.02);
    m.vocab.add_special_piece(piece, ids.first_timestamp + i);
  }
  return TRANSCRIBE_OK;
}

// Resolves the renames into tensors of the weight context and the slots that fill them.
class Resolver {
 public:
  Resolver(const bin_loader::WhisperBinModel& f, ggml_context* ctx) : f_(f), ctx_(ctx) {}

  transcribe_status index() {
    for (size_t i = 0; i < f_.tensors.size(); ++i) {
      if (!by_name_.emplace(f_.tensors[i].name, i).second) {
        return log_error(TRANSCRIBE_ERR_GGUF, "%s: duplicate tensor \"%s\" in .bin", kBin, f_.tensors[i].name.c_str());
      }
    }
    return TRANSCRIBE_OK;
  }

  transcribe_status resolve(const StaticRename& r) {
    const auto it = by_name_.find(r.legacy);
    if (it == by_name_.end()) {
      log_msg(TRANSCRIBE_LOG_ERROR, "%s: missing tensor \"%s\" (canonical \"%s\") — .bin is incomplete or not a whisper model",
              kBin, r.legacy, r.canonical);
      return TRANSCRIBE_ERR_GGUF;
    }
    const bin_loader::BinTensorEntry& e = f_.tensors[it->second];
    ggml_tensor* t = nullptr;
    if (r.flatten) {
      int64_t n = 1;
      for (int64_t d : e.ne) n *= d;
      t = ggml_new_tensor_1d(ctx_, static_cast<ggml_type>(e.type), n);
    } else {
      t = ggml_new_tensor(ctx_, static_cast<ggml_type>(e.type), GGML_MAX_DIMS, e.ne.data());
    }
    if (t == nullptr) return log_error(TRANSCRIBE_ERR_GGUF, "%s: ggml_new_tensor failed for \"%s\"", kBin, r.canonical);
    ggml_set_name(t, r.canonical);
    slots_.push_back({t, static_cast<uint64_t>(e.offset), static_cast<uint64_t>(e.nbytes)});
    consumed_.insert(e.name);
    return TRANSCRIBE_OK;
  }

  transcribe_status resolve(const LayeredRename& r, int layer) {
    char legacy[160], canonical[160];
    std::snprintf(legacy, sizeof legacy, r.legacy, layer);
    std::snprintf(canonical, sizeof canonical, r.canonical, layer);
    return resolve(StaticRename{legacy, canonical, false});
  }

  // 4 after naming every tensor of the file that no rename took.
  transcribe_status check_all_consumed() const {
    if (consumed_.size() == f_.tensors.size()) return TRANSCRIBE_OK;
    for (const auto& e : f_.tensors) {
      if (!consumed_.contains(e.name)) {
        log_msg(TRANSCRIBE_LOG_INFO, "%s: unconsumed .bin tensor \"%s\" — this loader does not yet support it", kBin,
                e.name.c_str());
      }
    }
    return TRANSCRIBE_ERR_GGUF;
  }

  const std::vector<bin_loader::BinStreamSlot>& slots() const { return slots_; }

 private:
  const bin_loader::WhisperBinModel& f_;
  ggml_context* ctx_;
  std::unordered_map<std::string, size_t> by_name_;
  std::unordered_set<std::string> consumed_;
  std::vector<bin_loader::BinStreamSlot> slots_;
};

// Copies host floats into a weight tensor whose byte size must match.
transcribe_status upload(ggml_tensor* t, const std::vector<float>& v, const char* what) {
  if (t == nullptr) return TRANSCRIBE_OK;
  const size_t have = ggml_nbytes(t), want = v.size() * sizeof(float);
  if (have != want) {
    log_msg(TRANSCRIBE_LOG_ERROR, "%s: %s size mismatch (have %zu bytes, expected %zu)", kBin, what, have, want);
    return TRANSCRIBE_ERR_GGUF;
  }
  ggml_backend_tensor_set(t, v.data(), 0, want);
  return TRANSCRIBE_OK;
}

transcribe_status load_into(WhisperModel& m, const char* path, const transcribe_model_load_params& params) {
  const int64_t t0 = ggml_time_us();
  bin_loader::WhisperBinModel f;
  if (auto s = bin_loader::parse_whisper_bin(path, f)) return s;
  // The parser checks each side's geometry but not that they meet: cross-attention
  // multiplies audio states by text-width weights.
  if (f.n_audio_state != f.n_text_state) {
    log_msg(TRANSCRIBE_LOG_ERROR, "%s: n_audio_state (%d) != n_text_state (%d); cross-attention would mismatch", kBin,
            f.n_audio_state, f.n_text_state);
    return TRANSCRIBE_ERR_GGUF;
  }
  m.arch = &arch;
  m.variant = variant_of(f);
  const SpecialIds ids = special_ids(f.n_vocab, f.multilingual);
  {
    WhisperHParams h;
    fill_hparams(f, ids, h);
    m.hp = std::move(h);
  }
  const int32_t n_langs = std::min(f.n_languages, 100);
  if (auto s = install_tokenizer(m, f, ids, n_langs)) return s;

  apply_family_invariants(m);
  if (!f.multilingual) {
    m.caps.supports_language_detect = 0;
    m.caps.supports_translate = 0;
  }
  m.lang_codes.clear();
  m.lang_tokens.clear();
  if (f.multilingual) {
    for (int32_t i = 0; i < n_langs; ++i) {
      m.lang_codes.emplace_back(k_whisper_lang_codes[static_cast<size_t>(i)]);
      m.lang_tokens.push_back(50259 + i);
    }
  } else {
    m.lang_codes = {"en"};
  }
  m.set_languages(m.lang_codes);

  const size_t n_tensors = 24 * static_cast<size_t>(f.n_text_layer) + 15 * static_cast<size_t>(f.n_audio_layer) + 111;
  ggml_init_params ip{n_tensors * ggml_tensor_overhead(), nullptr, true};
  m.weights_ctx = ggml_init(ip);
  if (m.weights_ctx == nullptr) {
    return log_error(TRANSCRIBE_ERR_GGUF, "%s: ggml_init for the weight context failed", kBin);
  }
  Resolver resolver(f, m.weights_ctx);
  if (auto s = resolver.index()) return s;
  const WhisperHParams& h = m.hp;
  ggml_tensor* fb = ggml_new_tensor_2d(m.weights_ctx, GGML_TYPE_F32, h.fe_n_fft / 2 + 1, h.fe_num_mels);
  ggml_tensor* win = ggml_new_tensor_1d(m.weights_ctx, GGML_TYPE_F32, h.fe_n_fft);
  if (fb == nullptr || win == nullptr) return TRANSCRIBE_ERR_GGUF;
  ggml_set_name(fb, "frontend.mel_filterbank");
  ggml_set_name(win, "frontend.window");
  for (const StaticRename& r : k_static_renames) {
    if (auto s = resolver.resolve(r)) return s;
  }
  for (int l = 0; l < f.n_audio_layer; ++l) {
    for (const LayeredRename& r : k_encoder_layer_renames) {
      if (auto s = resolver.resolve(r, l)) return s;
    }
  }
  for (int l = 0; l < f.n_text_layer; ++l) {
    for (const LayeredRename& r : k_decoder_layer_renames) {
      if (auto s = resolver.resolve(r, l)) return s;
    }
  }
  if (auto s = resolver.check_all_consumed()) return s;
  if (auto s = build_whisper_weights(m.weights_ctx, h, m.w)) return s;

  if (auto s = load_common::init_backends(params.backend, params.gpu_device, kFamily, m.plan)) return s;
  m.primary_backend = m.plan.primary;
  m.backend_name = ggml_backend_name(m.plan.primary);
  m.weights_buffer = host_pages::alloc_tensors(m.weights_ctx, m.plan.primary);
  if (m.weights_buffer == nullptr) {
    return log_error(TRANSCRIBE_ERR_GGUF, "%s: ggml_backend_alloc_ctx_tensors failed", kBin);
  }
  ggml_backend_buffer_set_usage(m.weights_buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
  if (auto s = bin_loader::stream_tensor_data_from_bin(path, resolver.slots(), kFamily)) return s;

  std::vector<float> window = hann_periodic(h.fe_n_fft);
  std::vector<float> filters = f.mel_filters;
  if (auto s = upload(m.w.mel_filterbank, filters, "mel filterbank")) return s;
  if (auto s = upload(m.w.window, window, "hann window")) return s;
  if (auto s = install_mel_from_buffers(m, std::move(filters), std::move(window))) return s;
  m.load_time_us = ggml_time_us() - t0;
  return TRANSCRIBE_OK;
}

}  // namespace

transcribe_status load_from_bin(const char* path, const transcribe_model_load_params* params,
                                transcribe_model** out) {
  if (path == nullptr || params == nullptr || out == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  *out = nullptr;
  auto m = std::make_unique<WhisperModel>();
  if (auto s = load_into(*m, path, *params)) return s;
  *out = m.release();
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::whisper
