#include "engine/core/conformer_transducer.h"

#include <algorithm>

#include "engine/core/model_loader.h"

namespace transcribe::conformer {

void find_transducer(weights::Finder& f, int64_t d_model, int64_t pred_hidden, int64_t pred_vocab, int n_layers,
                     int64_t joint_hidden, int64_t joint_outputs, TransducerWeights& w) {
  const int64_t H = pred_hidden, J = joint_hidden;
  const auto& F = weights::f32_types();
  const auto& L = weights::matrix_types();
  f.get(w.embed, "pred.embed.weight", L, {H, pred_vocab});
  w.layers.assign(static_cast<size_t>(std::max(n_layers, 0)), {});
  for (int l = 0; l < n_layers && f.ok(); ++l) {
    TransducerWeights::LstmLayer& layer = w.layers[static_cast<size_t>(l)];
    f.layer(layer.wx, "pred.lstm.%d.Wx", l, L, {H, 4 * H});
    f.layer(layer.wh, "pred.lstm.%d.Wh", l, L, {H, 4 * H});
    f.layer(layer.bias, "pred.lstm.%d.bias", l, F, {4 * H});
  }
  f.linear(w.joint_enc_w, w.joint_enc_b, "joint.enc", d_model, J);
  f.linear(w.joint_pred_w, w.joint_pred_b, "joint.pred", H, J);
  f.linear(w.joint_out_w, w.joint_out_b, "joint.out", J, joint_outputs);
}

}  // namespace transcribe::conformer
