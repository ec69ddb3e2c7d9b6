#pragma once
// Hyper-parameters the conformer encoder-decoder families read alike: the encoder's
// geometry under "stt.<family>.encoder.", the checks it must pass, the audio length its
// position table covers, and the checks of the log-mel front end they share.
#include <cstdint>
#include <optional>
#include <string>

#include "transcribe.h"

namespace transcribe {
class KvReader;
class Loader;
struct FrontendKeys;
class MelFrontend;
}  // namespace transcribe

namespace transcribe::conformer {

struct EncoderKeys {
  int32_t enc_n_layers = 0;
  int32_t enc_d_model = 0;
  int32_t enc_n_heads = 0;
  int32_t enc_d_ff = 0;
  int32_t conv_kernel = 0;
  int32_t subsampling_factor = 0;
  int32_t subsampling_channels = 0;
  int32_t pos_emb_max_len = 0;  // 0 or less: no audio-length limit
};

// Reads the required keys "<prefix>n_layers", "d_model", "n_heads", "d_ff",
// "conv_kernel", "subsampling_factor", "subsampling_channels" and "pos_emb_max_len";
// without `channels` the file has no channel key and subsampling_channels is left as is.
void read_encoder_keys(KvReader& r, const char* prefix, EncoderKeys& k, bool channels = true);

// 0, or 4 after one error naming the family: a size that is not positive, or a width
// the heads do not divide.
transcribe_status check_encoder_keys(const EncoderKeys& k, const char* family);

// Audio the position table covers (positions x subsampling x hop / rate), in ms; 0 when
// any of them is unknown.
int64_t encoder_max_audio_ms(const EncoderKeys& k, int32_t hop_length, int32_t sample_rate);

// 0, or 4 after one error naming the family, unless the front end is a log-mel one these
// families can compute: positive sizes, a window no longer than the FFT, a mel band from
// f_min >= 0 up to a larger f_max, type "mel" and a "hann" window.
transcribe_status check_mel_frontend_base(const FrontendKeys& fe, const char* family);

// The same, unless the front end is also the one the encoder-decoder families implement:
// per-feature normalisation, a power-of-two FFT and reflect or constant padding.
transcribe_status check_mel_frontend_keys(const FrontendKeys& fe, const char* family);

// Makes `frontend` that front end: the file's sizes, band and padding, the symmetric Hann
// window the files call "hann", per-feature normalisation, and the file's own filterbank
// and window when it has them. 4 when one of those tables cannot be used.
transcribe_status install_mel_frontend(const Loader& loader, const FrontendKeys& fe, const char* family,
                                       std::optional<MelFrontend>& frontend);

// 0, or 4 after one error naming the family unless the decoder's feed-forward
// activation is relu, silu or swish.
transcribe_status check_decoder_activation(const std::string& activation, const char* family);

}  // namespace transcribe::conformer
