#include "engine/families/parakeet/legacy.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "engine/core/backends.h"
#include "engine/core/host_pages.h"
#include "engine/core/log.h"
#include "engine/core/registry.h"
#include "engine/families/parakeet/model.h"
#include "engine/families/parakeet/status.h"
#include "engine/families/parakeet/weights.h"

namespace transcribe::parakeet {
namespace {

constexpr const char* kBin = "parakeet-bin";

#define bad(...) PK_FAIL(TRANSCRIBE_ERR_GGUF, __VA_ARGS__)

struct File {
  explicit File(const char* path) : f(std::fopen(path, "rb")) {}
  ~File() {
    if (f != nullptr) std::fclose(f);
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  template <class T>
  bool read(T& v) {
    return std::fread(&v, sizeof v, 1, f) == 1;
  }
  bool read(void* p, size_t n) { return n == 0 || std::fread(p, 1, n, f) == n; }

  FILE* f;
};

bool within(int32_t v, int32_t lo, int32_t hi) { return v >= lo && v <= hi; }

// The first of the header's sizes outside what the reader relies on, written as
// "name=value, expected lo..hi"; empty when all are plausible. A header outside them is
// another kind of file (5) rather than a damaged one.
std::string geometry_fault(const ParakeetBinModel& m) {
  const std::string fault = bin_loader::first_out_of_range({
      {"n_vocab", m.n_vocab, 2, 1 << 20},
      {"n_audio_ctx", m.n_audio_ctx, 1, 1 << 20},
      {"n_audio_state", m.n_audio_state, 1, 16384},
      {"n_audio_head", m.n_audio_head, 1, 256},
      {"n_audio_layer", m.n_audio_layer, 1, 128},
      {"n_mels", m.n_mels, 8, 512},
      {"file_type", m.file_type % 1000, 0, 30},
      {"n_fft", m.n_fft, 2, 8192},
      {"subsampling_factor", m.subsampling_factor, 1, 64},
      {"subsampling_channels", m.subsampling_channels, 1, 4096},
      {"conv_kernel", m.conv_kernel, 1, 255},
      {"pred_hidden", m.pred_hidden, 1, 8192},
      {"pred_layers", m.pred_layers, 1, 16},
      {"n_durations", m.n_durations, 1, 64},
      {"max_symbols", m.max_symbols, 0, 1000},
  });
  if (!fault.empty()) return fault;
  return bin_loader::not_a_multiple("n_audio_state", m.n_audio_state, "n_audio_head", m.n_audio_head);
}

// Why the file is not a Whisper one, for a refusal that names both layouts: only files
// whose vocabulary is not Whisper's come this way.
std::string not_whisper(const ParakeetBinModel& m) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "n_vocab=%d, expected 51864..51866", m.n_vocab);
  return buf;
}

transcribe_status read_tensors(File& in_file, int64_t file_size, ParakeetBinModel& out) {
  FILE* f = in_file.f;
  for (;;) {
    int32_t n_dims = 0;
    const size_t got = std::fread(&n_dims, 1, sizeof n_dims, f);
    if (got == 0 && std::feof(f)) break;
    int32_t name_len = 0, type = 0;
    if (got != sizeof n_dims || !in_file.read(name_len) || !in_file.read(type)) {
      return bad("%s: truncated tensor header (after %zu tensors)", kBin, out.tensors.size());
    }
    // A scalar (a batch norm's step counter) is written with no dimensions at all.
    if (n_dims < 0 || n_dims > 4) return bad("%s: tensor n_dims=%d out of range", kBin, n_dims);
    if (name_len < 1 || name_len > 256) return bad("%s: tensor name_len=%d out of range", kBin, name_len);
    if (type < 0 || type >= GGML_TYPE_COUNT || ggml_blck_size(static_cast<ggml_type>(type)) < 1 ||
        ggml_type_size(static_cast<ggml_type>(type)) == 0) {
      return bad("%s: unknown ttype %d", kBin, type);
    }
    bin_loader::BinTensorEntry e;
    e.type = type;
    e.n_dims = n_dims;
    for (int i = 0; i < n_dims; ++i) {
      int32_t d = 0;
      if (!in_file.read(d)) return bad("%s: truncated tensor dims", kBin);
      if (d < 1) return bad("%s: tensor dim ne[%d]=%d non-positive", kBin, i, d);
      e.ne[static_cast<size_t>(i)] = d;
    }
    e.name.resize(static_cast<size_t>(name_len));
    if (!in_file.read(e.name.data(), e.name.size())) return bad("%s: truncated tensor name", kBin);
    // Four 31-bit sizes could overflow their product; no tensor of a file comes near 2^40.
    int64_t elements = 1;
    for (int64_t n : e.ne) {
      elements *= n;
      if (elements > (int64_t{1} << 40)) {
        return bad("%s: tensor \"%s\" claims an implausible size", kBin, e.name.c_str());
      }
    }
    const auto t = static_cast<ggml_type>(type);
    const int64_t block = ggml_blck_size(t);
    e.nbytes = elements % block == 0 ? elements / block * static_cast<int64_t>(ggml_type_size(t)) : 0;
    if (e.nbytes == 0) {
      return bad("%s: tensor \"%s\" has 0 nbytes (type=%s, ne=[%lld,%lld,%lld,%lld] not a multiple of block size)",
                 kBin, e.name.c_str(), ggml_type_name(t), static_cast<long long>(e.ne[0]),
                 static_cast<long long>(e.ne[1]), static_cast<long long>(e.ne[2]), static_cast<long long>(e.ne[3]));
    }
    e.offset = ftello(f);
    if (e.offset < 0 || e.nbytes > file_size - e.offset || fseeko(f, static_cast<off_t>(e.nbytes), SEEK_CUR) != 0) {
      return bad("%s: tensor \"%s\" payload runs past end of file (offset=%lld nbytes=%lld) — file is truncated", kBin,
                 e.name.c_str(), static_cast<long long>(e.offset), static_cast<long long>(e.nbytes));
    }
    out.tensors.push_back(std::move(e));
  }
  if (out.tensors.empty()) return bad("%s: file declares no tensors", kBin);
  return TRANSCRIBE_OK;
}

}  // namespace

bool looks_like_parakeet_bin(const char* path) {
  if (path == nullptr) return false;
  File in(path);
  uint32_t magic = 0;
  int32_t n_vocab = 0;
  if (in.f == nullptr || !in.read(magic) || !in.read(n_vocab)) return false;
  // Whisper files have one of three vocabulary sizes; a Parakeet vocabulary is far smaller.
  return magic == bin_loader::kWhisperBinMagic && !(n_vocab >= 51864 && n_vocab <= 51866);
}

transcribe_status parse_parakeet_bin(const char* path, ParakeetBinModel& out) {
  out = ParakeetBinModel{};
  if (path == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return TRANSCRIBE_ERR_FILE_NOT_FOUND;
  const auto size = std::filesystem::file_size(path, ec);
  out.path = path;
  File in(path);
  if (in.f == nullptr || ec) return bad("%s: failed to open %s", kBin, path);
  uint32_t magic = 0;
  if (!in.read(magic)) return bad("%s: short read on magic", kBin);
  if (magic != bin_loader::kWhisperBinMagic) {
    return bad("%s: bad magic %08x (expected %08x)", kBin, magic, bin_loader::kWhisperBinMagic);
  }
  int32_t* const header[] = {&out.n_vocab,      &out.n_audio_ctx,          &out.n_audio_state, &out.n_audio_head,
                             &out.n_audio_layer, &out.n_mels,              &out.file_type,     &out.n_fft,
                             &out.subsampling_factor, &out.subsampling_channels, &out.conv_kernel,
                             &out.pred_hidden,  &out.pred_layers,          &out.n_durations,   &out.max_symbols};
  size_t header_read = 0;
  for (int32_t* v : header) {
    if (!in.read(*v))
      return bad("%s: the file matches neither legacy layout: not a Whisper file (%s), and it ends inside a "
                 "Parakeet TDT header (%zu of %zu values)",
                 kBin, not_whisper(out).c_str(), header_read, std::size(header));
    ++header_read;
  }
  if (const std::string fault = geometry_fault(out); !fault.empty()) {
    log_msg(TRANSCRIBE_LOG_ERROR,
            "%s: hparams match neither a Whisper geometry (%s) nor a Parakeet TDT geometry (%s) — refusing to load",
            kBin, not_whisper(out).c_str(), fault.c_str());
    return TRANSCRIBE_ERR_UNSUPPORTED_ARCH;
  }
  if (!in.read(out.filter_rows) || !in.read(out.filter_cols)) return bad("%s: short read on mel filter dims", kBin);
  if (out.filter_rows != out.n_mels || out.filter_cols != out.n_fft / 2 + 1) {
    return bad("%s: mel filter is %d x %d, expected %d x %d for n_mels=%d n_fft=%d", kBin, out.filter_rows,
               out.filter_cols, out.n_mels, out.n_fft / 2 + 1, out.n_mels, out.n_fft);
  }
  out.mel_filters.resize(static_cast<size_t>(out.filter_rows) * static_cast<size_t>(out.filter_cols));
  if (!in.read(out.mel_filters.data(), out.mel_filters.size() * sizeof(float))) {
    return bad("%s: short read on mel filterbank (%zu floats)", kBin, out.mel_filters.size());
  }
  int32_t n_window = 0;
  if (!in.read(n_window)) return bad("%s: short read on window length", kBin);
  if (!within(n_window, 1, out.n_fft)) return bad("%s: window length %d outside [1, n_fft=%d]", kBin, n_window, out.n_fft);
  out.window.resize(static_cast<size_t>(n_window));
  if (!in.read(out.window.data(), out.window.size() * sizeof(float))) return bad("%s: short read on window", kBin);
  out.durations.resize(static_cast<size_t>(out.n_durations));
  for (int32_t& d : out.durations) {
    uint32_t v = 0;
    if (!in.read(v)) return bad("%s: short read on TDT durations", kBin);
    if (v > 1000) return bad("%s: TDT duration %u is implausible", kBin, v);
    d = static_cast<int32_t>(v);
  }
  int32_t n_pieces = 0;
  if (!in.read(n_pieces)) return bad("%s: short read on vocab count", kBin);
  if (n_pieces != out.n_vocab) return bad("%s: vocab count %d disagrees with hparams n_vocab=%d", kBin, n_pieces, out.n_vocab);
  out.vocab.resize(static_cast<size_t>(n_pieces));
  for (int32_t i = 0; i < n_pieces; ++i) {
    uint32_t len = 0;
    if (!in.read(len)) return bad("%s: short read on vocab token %d length", kBin, i);
    if (len > 1024) return bad("%s: vocab token %d claims absurd length %u", kBin, i, len);
    std::string& piece = out.vocab[static_cast<size_t>(i)];
    piece.resize(len);
    if (!in.read(piece.data(), len)) return bad("%s: short read on vocab token %d body", kBin, i);
  }
  return read_tensors(in, static_cast<int64_t>(size), out);
}

namespace {

// How one file tensor becomes one of the family's: its name, its shape in the family's
// terms (empty: the file's own), and whether its rows are four LSTM gates in the file's
// input-forget-output-cell order.
struct Mapping {
  std::string canonical;
  std::vector<int64_t> ne;
  bool lstm_gates = false;
  bool conv = false;  // a convolution kernel, which the family takes in F32 or F16 only
};

// The file's names for tensors the family does not use: a batch norm's step counter.
bool ignored(const std::string& name) { return name.ends_with(".conv.batch_norm.num_batches_tracked"); }

std::unordered_map<std::string, Mapping> mappings(const ParakeetBinModel& f) {
  std::unordered_map<std::string, Mapping> m;
  const int64_t C = f.subsampling_channels, D = f.n_audio_state;
  for (const char* i : {"0", "2", "3", "5", "6"}) {
    const std::string from = std::string("encoder.pre_encode.conv.") + i, to = std::string("enc.pre_encode.conv.") + i;
    m[from + ".weight"] = {to + ".weight", {}};
    m[from + ".bias"] = {to + ".bias", {C}};  // stored as [1, 1, C, 1]
  }
  m["encoder.pre_encode.out.weight"] = {"enc.pre_encode.out.weight", {}};
  m["encoder.pre_encode.out.bias"] = {"enc.pre_encode.out.bias", {}};
  static const std::array<std::pair<const char*, const char*>, 24> kLayer = {{
      {"norm_feed_forward1.weight", "norm_ff1.weight"},
      {"norm_feed_forward1.bias", "norm_ff1.bias"},
      {"feed_forward1.linear1.weight", "ff1.linear1.weight"},
      {"feed_forward1.linear2.weight", "ff1.linear2.weight"},
      {"norm_self_att.weight", "norm_attn.weight"},
      {"norm_self_att.bias", "norm_attn.bias"},
      {"self_attn.linear_q.weight", "attn.linear_q.weight"},
      {"self_attn.linear_k.weight", "attn.linear_k.weight"},
      {"self_attn.linear_v.weight", "attn.linear_v.weight"},
      {"self_attn.linear_out.weight", "attn.linear_out.weight"},
      {"self_attn.linear_pos.weight", "attn.linear_pos.weight"},
      {"self_attn.pos_bias_u", "attn.pos_bias_u"},
      {"self_attn.pos_bias_v", "attn.pos_bias_v"},
      {"norm_conv.weight", "norm_conv.weight"},
      {"norm_conv.bias", "norm_conv.bias"},
      {"conv.batch_norm.weight", "conv.bn.weight"},
      {"conv.batch_norm.bias", "conv.bn.bias"},
      {"conv.batch_norm.running_mean", "conv.bn.running_mean"},
      {"conv.batch_norm.running_var", "conv.bn.running_var"},
      {"norm_feed_forward2.weight", "norm_ff2.weight"},
      {"norm_feed_forward2.bias", "norm_ff2.bias"},
      {"feed_forward2.linear1.weight", "ff2.linear1.weight"},
      {"feed_forward2.linear2.weight", "ff2.linear2.weight"},
      {"norm_out.weight", "norm_out.weight"},
  }};
  for (int l = 0; l < f.n_audio_layer; ++l) {
    const std::string from = "encoder.layers." + std::to_string(l) + ".";
    const std::string to = "enc.blocks." + std::to_string(l) + ".";
    for (const auto& [a, b] : kLayer) m[from + a] = {to + b, {}};
    m[from + "norm_out.bias"] = {to + "norm_out.bias", {}};
    // The file keeps the convolutions' kernels squeezed: [D, 2D] and [D, D] point-wise,
    // [K, D] depth-wise.
    m[from + "conv.pointwise_conv1.weight"] = {to + "conv.pointwise1.weight", {1, D, 2 * D}, false, true};
    m[from + "conv.depthwise_conv.weight"] = {to + "conv.depthwise.weight", {f.conv_kernel, 1, D}, false, true};
    m[from + "conv.pointwise_conv2.weight"] = {to + "conv.pointwise2.weight", {1, D, D}, false, true};
  }
  m["decoder.prediction.embed.weight"] = {"pred.embed.weight", {}};
  for (int l = 0; l < f.pred_layers; ++l) {
    const std::string from = "decoder.prediction.dec_rnn.lstm.", at = std::to_string(l);
    m[from + "weight_ih_l" + at] = {"pred.lstm." + at + ".Wx", {}, true};
    m[from + "weight_hh_l" + at] = {"pred.lstm." + at + ".Wh", {}, true};
    // Both input and hidden biases, summed by the converter.
    m[from + "bias_h_l" + at] = {"pred.lstm." + at + ".bias", {}, true};
  }
  for (const char* t : {"joint.pred.weight", "joint.pred.bias", "joint.enc.weight", "joint.enc.bias"}) m[t] = {t, {}};
  m["joint.joint_net.2.weight"] = {"joint.out.weight", {}};
  m["joint.joint_net.2.bias"] = {"joint.out.bias", {}};
  return m;
}

// The four gate blocks of each LSTM tensor, stored input, forget, output, cell (so the
// three sigmoid gates are adjacent), back into the input, forget, cell, output order the
// family's predictor runs in. Rows are whole, so this works on any element type.
transcribe_status reorder_gates(ggml_tensor* t) {
  // A bias is one row of four gates; a matrix has four gates of whole rows.
  const int64_t rows = ggml_nrows(t);
  const bool whole = rows == 1 ? t->type == GGML_TYPE_F32 && t->ne[0] % 4 == 0 : rows % 4 == 0;
  if (!whole) return bad("%s: LSTM tensor \"%s\" does not split into four gates", kBin, t->name);
  const size_t block = ggml_nbytes(t) / 4;
  std::vector<uint8_t> in(ggml_nbytes(t)), out(ggml_nbytes(t));
  ggml_backend_tensor_get(t, in.data(), 0, in.size());
  const int from[4] = {0, 1, 3, 2};  // i, f, g, o taken from the file's i, f, o, g
  for (int k = 0; k < 4; ++k) std::memcpy(out.data() + k * block, in.data() + from[k] * block, block);
  ggml_backend_tensor_set(t, out.data(), 0, out.size());
  return TRANSCRIBE_OK;
}

// The family's hyper-parameters for this file: what the header states, and the fixed
// choices of every Parakeet TDT model the converter writes (no linear biases, unlimited
// attention, batch-norm convolution module, ReLU joint, the training front end).
void fill_hparams(const ParakeetBinModel& f, int32_t joint_hidden, ParakeetHParams& hp) {
  hp.head_kind = head_tdt;
  hp.enc_n_layers = f.n_audio_layer;
  hp.enc_d_model = f.n_audio_state;
  hp.enc_n_heads = f.n_audio_head;
  hp.enc_d_ff = 4 * f.n_audio_state;
  hp.conv_kernel = f.conv_kernel;
  hp.subsampling_factor = f.subsampling_factor;
  hp.subsampling_channels = f.subsampling_channels;
  hp.pos_emb_max_len = f.n_audio_ctx;
  hp.use_bias = false;
  hp.xscaling = false;
  hp.att_context_left = -1;
  hp.att_context_right = -1;
  hp.att_context_size_choices = {{-1, -1}};
  hp.att_context_style = att_regular;
  hp.conv_norm_type = conv_norm_batch;
  hp.pred_hidden = f.pred_hidden;
  hp.pred_n_layers = f.pred_layers;
  hp.pred_vocab = f.n_vocab + 1;
  hp.joint_hidden = joint_hidden;
  hp.joint_num_extra_outputs = f.n_durations;
  hp.joint_activation = "relu";
  hp.tdt_durations = f.durations;
  hp.tdt_max_symbols = f.max_symbols;
  hp.fe_type = "mel";
  hp.fe_num_mels = f.n_mels;
  hp.fe_sample_rate = 16000;
  hp.fe_n_fft = f.n_fft;
  hp.fe_win_length = static_cast<int32_t>(f.window.size());
  hp.fe_hop_length = 160;
  hp.fe_window = "hann";
  hp.fe_normalize = "per_feature";
  hp.fe_dither = 0.0f;
  hp.fe_pre_emphasis = 0.97f;
  hp.fe_f_min = 0.0f;
  hp.fe_f_max = 8000.0f;
  hp.fe_pad_mode = "constant";
}

// The 25 languages of the multilingual 8192-piece model; the 1024-piece one is English.
const std::array<const char*, 25> kV3Languages = {"bg", "hr", "cs", "da", "nl", "en", "et", "fi", "fr",
                                                   "de", "el", "hu", "it", "lv", "lt", "mt", "pl", "pt",
                                                   "ro", "sk", "sl", "es", "sv", "ru", "uk"};

void set_identity(ParakeetModel& m, const ParakeetBinModel& f) {
  m.arch = &arch;
  std::vector<std::string> langs;
  if (f.n_vocab == 8192) {
    m.variant = "tdt-0.6b-v3";
    langs.assign(kV3Languages.begin(), kV3Languages.end());
  } else if (f.n_vocab == 1024) {
    m.variant = "tdt-0.6b-v2";
    langs = {"en"};
  } else {
    m.variant = "tdt";
  }
  m.set_languages(langs);
}

class Resolver {
 public:
  Resolver(const ParakeetBinModel& f, ggml_context* ctx) : f_(f), ctx_(ctx) {}

  transcribe_status resolve_all() {
    const auto table = mappings(f_);
    std::unordered_set<std::string> seen;
    for (const bin_loader::BinTensorEntry& e : f_.tensors) {
      if (!seen.insert(e.name).second) return bad("%s: duplicate tensor \"%s\" in .bin", kBin, e.name.c_str());
      if (ignored(e.name)) continue;
      const auto it = table.find(e.name);
      if (it == table.end()) return bad("%s: unknown tensor \"%s\" — not a Parakeet TDT tensor", kBin, e.name.c_str());
      const Mapping& map = it->second;
      std::array<int64_t, 4> ne = e.ne;
      if (!map.ne.empty()) {
        ne = {1, 1, 1, 1};
        for (size_t i = 0; i < map.ne.size(); ++i) ne[i] = map.ne[i];
        if (ne[0] * ne[1] * ne[2] * ne[3] != e.ne[0] * e.ne[1] * e.ne[2] * e.ne[3]) {
          return bad("%s: tensor \"%s\" has %lld elements, expected %lld", kBin, e.name.c_str(),
                     static_cast<long long>(e.ne[0] * e.ne[1] * e.ne[2] * e.ne[3]),
                     static_cast<long long>(ne[0] * ne[1] * ne[2] * ne[3]));
        }
      }
      // The quantiser quantises the point-wise kernels with the matrices; they are
      // widened to F32 here, the type the CPU runs them in anyway.
      const bool widen = map.conv && e.type != GGML_TYPE_F32 && e.type != GGML_TYPE_F16;
      const ggml_type type = widen ? GGML_TYPE_F32 : static_cast<ggml_type>(e.type);
      ggml_tensor* t = ggml_new_tensor(ctx_, type, GGML_MAX_DIMS, ne.data());
      if (t == nullptr) return bad("%s: ggml_new_tensor failed for \"%s\"", kBin, map.canonical.c_str());
      ggml_set_name(t, map.canonical.c_str());
      if (widen) {
        widened_.push_back({t, e});
      } else {
        slots_.push_back({t, static_cast<uint64_t>(e.offset), static_cast<uint64_t>(e.nbytes)});
      }
      if (map.lstm_gates) gates_.push_back(t);
    }
    return TRANSCRIBE_OK;
  }

  const std::vector<bin_loader::BinStreamSlot>& slots() const { return slots_; }
  const std::vector<ggml_tensor*>& gate_tensors() const { return gates_; }

  // Reads each widened tensor's payload and stores its values as F32.
  transcribe_status load_widened(const char* path) const {
    if (widened_.empty()) return TRANSCRIBE_OK;
    File in(path);
    if (in.f == nullptr) return bad("%s: failed to reopen %s for tensor data", kBin, path);
    std::vector<uint8_t> raw;
    std::vector<float> values;
    for (const auto& [t, e] : widened_) {
      const auto* traits = ggml_get_type_traits(static_cast<ggml_type>(e.type));
      if (traits->to_float == nullptr) {
        return bad("%s: tensor \"%s\" type %s cannot be read as floats", kBin, e.name.c_str(), traits->type_name);
      }
      raw.resize(static_cast<size_t>(e.nbytes));
      if (fseeko(in.f, static_cast<off_t>(e.offset), SEEK_SET) != 0 || !in.read(raw.data(), raw.size())) {
        return bad("%s: short read for tensor \"%s\"", kBin, e.name.c_str());
      }
      values.resize(static_cast<size_t>(ggml_nelements(t)));
      traits->to_float(raw.data(), values.data(), ggml_nelements(t));
      ggml_backend_tensor_set(t, values.data(), 0, values.size() * sizeof(float));
    }
    return TRANSCRIBE_OK;
  }

 private:
  const ParakeetBinModel& f_;
  ggml_context* ctx_;
  std::vector<bin_loader::BinStreamSlot> slots_;
  std::vector<ggml_tensor*> gates_;
  std::vector<std::pair<ggml_tensor*, bin_loader::BinTensorEntry>> widened_;
};

// The joint's hidden width: the rows of its encoder projection.
int32_t joint_hidden_of(const ParakeetBinModel& f) {
  for (const auto& e : f.tensors) {
    if (e.name == "joint.enc.weight") return static_cast<int32_t>(e.ne[1]);
  }
  return 0;
}

transcribe_status load_into(ParakeetModel& m, const char* path, const transcribe_model_load_params* params) {
  const auto start = std::chrono::steady_clock::now();
  ParakeetBinModel f;
  PK_TRY(parse_parakeet_bin(path, f));
  apply_family_invariants(m);
  set_identity(m, f);
  fill_hparams(f, joint_hidden_of(f), m.hparams);
  PK_TRY(validate_parakeet_hparams(m.hparams));

  int32_t unknown = -1;
  for (size_t i = 0; i < f.vocab.size(); ++i) {
    if (f.vocab[i] == "<unk>") {
      unknown = static_cast<int32_t>(i);
      break;
    }
  }
  PK_TRY(m.vocab.load_decode_only_sentencepiece(f.vocab, {unknown, -1, -1, f.n_vocab}));

  MelConfig mel = parakeet_mel_config(m.hparams);
  mel.mel_filterbank = f.mel_filters;
  mel.window_samples = f.window;
  m.frontend.emplace(mel);

  const size_t n_tensors = f.tensors.size() + 16;
  ggml_init_params ip{n_tensors * ggml_tensor_overhead(), nullptr, true};
  m.weights_ctx = ggml_init(ip);
  if (m.weights_ctx == nullptr) return bad("%s: ggml_init for the weight context failed", kBin);
  Resolver resolver(f, m.weights_ctx);
  PK_TRY(resolver.resolve_all());
  PK_TRY(lookup_weights(m.weights_ctx, m.hparams, m.weights));
  PK_TRY(check_special_ids(m));

  const int32_t request = params != nullptr ? params->backend : 0;
  const int32_t device = params != nullptr ? params->gpu_device : 0;
  PK_TRY(load_common::init_backends(request, device, kFamily, m.plan));
  m.primary_backend = m.plan.primary;
  m.backend_name = ggml_backend_name(m.plan.primary);
  m.weights_buffer = host_pages::alloc_tensors(m.weights_ctx, m.plan.primary);
  if (m.weights_buffer == nullptr) return bad("%s: ggml_backend_alloc_ctx_tensors failed", kBin);
  ggml_backend_buffer_set_usage(m.weights_buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
  PK_TRY(bin_loader::stream_tensor_data_from_bin(path, resolver.slots(), kFamily));
  PK_TRY(resolver.load_widened(path));
  for (ggml_tensor* t : resolver.gate_tensors()) PK_TRY(reorder_gates(t));

  PK_TRY(finish_weights(m));
  m.load_time_us =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
  return TRANSCRIBE_OK;
}

}  // namespace

transcribe_status load_from_bin(const char* path, const transcribe_model_load_params* params, transcribe_model** out) {
  if (path == nullptr || out == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  *out = nullptr;
  auto m = std::make_unique<ParakeetModel>();
  if (auto s = load_into(*m, path, params)) return s;
  *out = m.release();
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::parakeet
