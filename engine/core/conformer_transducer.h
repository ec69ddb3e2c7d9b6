#pragma once
// The transducer head of the conformer families: a predictor (a token embedding and
// LSTM layers over the tokens emitted so far) and a joint network that combines an
// encoder frame with the predictor's state. The files of these families name and shape
// its tensors alike.
#include <cstdint>
#include <vector>

#include "ggml.h"

namespace transcribe {
namespace weights {
class Finder;
}
}  // namespace transcribe

namespace transcribe::conformer {

// Handles into the model's weight context; owns nothing.
struct TransducerWeights {
  struct LstmLayer {
    ggml_tensor* wx = nullptr;    // [H, 4H]: gates input, forget, cell candidate, output
    ggml_tensor* wh = nullptr;    // [H, 4H]
    ggml_tensor* bias = nullptr;  // [4H]
  };
  ggml_tensor* embed = nullptr;  // [H, vocab]
  std::vector<LstmLayer> layers;
  ggml_tensor* joint_enc_w = nullptr;  // [d, J]
  ggml_tensor* joint_enc_b = nullptr;
  ggml_tensor* joint_pred_w = nullptr;  // [H, J]
  ggml_tensor* joint_pred_b = nullptr;
  ggml_tensor* joint_out_w = nullptr;  // [J, outputs]
  ggml_tensor* joint_out_b = nullptr;
};

// Looks up "pred.embed.weight", "pred.lstm.<l>.Wx", ".Wh" and ".bias" for n_layers layers
// of width pred_hidden over pred_vocab tokens, and "joint.enc", "joint.pred" and
// "joint.out" (weight and bias) from encoder width d_model through joint_hidden to
// joint_outputs.
void find_transducer(weights::Finder& f, int64_t d_model, int64_t pred_hidden, int64_t pred_vocab, int n_layers,
                     int64_t joint_hidden, int64_t joint_outputs, TransducerWeights& w);

}  // namespace transcribe::conformer
