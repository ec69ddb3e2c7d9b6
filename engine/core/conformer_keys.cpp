#include "engine/core/conformer_keys.h"

#include <string>

#include "engine/core/gguf_keys.h"
#include "engine/core/log.h"
#include "engine/core/mel_frontend.h"
#include "engine/core/model_loader.h"

namespace transcribe::conformer {

using load_common::fail;

void read_encoder_keys(KvReader& r, const char* prefix, EncoderKeys& k, bool channels) {
  const std::string p = prefix;
  r.u32(p + "n_layers", k.enc_n_layers);
  r.u32(p + "d_model", k.enc_d_model);
  r.u32(p + "n_heads", k.enc_n_heads);
  r.u32(p + "d_ff", k.enc_d_ff);
  r.u32(p + "conv_kernel", k.conv_kernel);
  r.u32(p + "subsampling_factor", k.subsampling_factor);
  if (channels) r.u32(p + "subsampling_channels", k.subsampling_channels);
  r.u32(p + "pos_emb_max_len", k.pos_emb_max_len);
}

transcribe_status check_encoder_keys(const EncoderKeys& k, const char* family) {
  if (k.enc_n_layers < 1 || k.enc_d_model < 1 || k.enc_n_heads < 1 || k.enc_d_ff < 1 || k.conv_kernel < 1 ||
      k.subsampling_factor < 1 || k.subsampling_channels < 1) {
    return fail("%s: encoder hparams must be positive", family);
  }
  if (k.enc_d_model % k.enc_n_heads != 0) {
    return fail("%s: encoder d_model (%d) not divisible by n_heads (%d)", family, k.enc_d_model, k.enc_n_heads);
  }
  return TRANSCRIBE_OK;
}

int64_t encoder_max_audio_ms(const EncoderKeys& k, int32_t hop_length, int32_t sample_rate) {
  if (k.pos_emb_max_len < 1 || k.subsampling_factor < 1 || hop_length < 1 || sample_rate < 1) return 0;
  const uint64_t ms = static_cast<uint64_t>(k.pos_emb_max_len) * static_cast<uint64_t>(k.subsampling_factor) *
                      static_cast<uint64_t>(hop_length) * 1000u / static_cast<uint64_t>(sample_rate);
  return static_cast<int64_t>(ms);
}

transcribe_status install_mel_frontend(const Loader& loader, const FrontendKeys& fe, const char* family,
                                       std::optional<MelFrontend>& frontend) {
  MelConfig c = load_common::mel_config(fe);
  c.window = "hann_symmetric";
  c.normalize = "per_feature";
  if (auto s = load_common::read_mel_tables(loader, family, c)) return s;
  frontend.emplace(c);
  return TRANSCRIBE_OK;
}

transcribe_status check_mel_frontend_base(const FrontendKeys& h, const char* family) {
  if (h.fe_num_mels < 1 || h.fe_sample_rate < 1 || h.fe_n_fft < 1 || h.fe_win_length < 1 || h.fe_hop_length < 1) {
    return fail("%s: frontend dimensions must be positive", family);
  }
  if (h.fe_win_length > h.fe_n_fft) {
    return fail("%s: frontend win_length (%d) > n_fft (%d)", family, h.fe_win_length, h.fe_n_fft);
  }
  if (!(h.fe_f_min >= 0.0f) || !(h.fe_f_min < h.fe_f_max)) {
    return fail("%s: frontend mel band invalid: f_min=%f f_max=%f", family, static_cast<double>(h.fe_f_min),
                static_cast<double>(h.fe_f_max));
  }
  if (h.fe_type != "mel") return fail("%s: unsupported frontend type \"%s\" (only \"mel\")", family, h.fe_type.c_str());
  if (h.fe_window != "hann") {
    return fail("%s: unsupported frontend window \"%s\" (only \"hann\" is implemented)", family, h.fe_window.c_str());
  }
  return TRANSCRIBE_OK;
}

transcribe_status check_mel_frontend_keys(const FrontendKeys& h, const char* family) {
  if (auto s = check_mel_frontend_base(h, family)) return s;
  if (h.fe_normalize != "per_feature") {
    return fail("%s: unsupported frontend normalize \"%s\" (only \"per_feature\" is implemented)", family,
                h.fe_normalize.c_str());
  }
  if ((h.fe_n_fft & (h.fe_n_fft - 1)) != 0) {
    return fail("%s: frontend n_fft (%d) must be a power of 2", family, h.fe_n_fft);
  }
  if (h.fe_pad_mode != "reflect" && h.fe_pad_mode != "constant") {
    return fail("%s: unsupported frontend pad_mode \"%s\" (only \"reflect\" and \"constant\" are implemented)", family,
                h.fe_pad_mode.c_str());
  }
  return TRANSCRIBE_OK;
}

transcribe_status check_decoder_activation(const std::string& a, const char* family) {
  if (a == "relu" || a == "silu" || a == "swish") return TRANSCRIBE_OK;
  return fail("%s: unsupported decoder activation \"%s\" (only relu, silu, swish are implemented)", family, a.c_str());
}

}  // namespace transcribe::conformer
