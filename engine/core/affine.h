#pragma once
// One layer's weight and bias: a linear layer's matrix and its bias, or a norm's scale
// and shift. Either handle may be null where a model has no such tensor.
struct ggml_tensor;

namespace transcribe::weights {

struct Affine {
  ggml_tensor* w = nullptr;
  ggml_tensor* b = nullptr;
};

}  // namespace transcribe::weights
