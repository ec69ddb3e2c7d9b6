#pragma once

#include "ggml.h"

namespace transcribe::moonshine {

// The stem's one-group norm of an F32 matrix [c, t] in host memory, then its weight and
// bias per column: ggml_add(ggml_mul(ggml_group_norm(x as [c, t, 1, 1], 1, eps), weight),
// bias), float for float. ggml normalises a group on one thread; here the rows' sums are
// split over the threads and added in ggml's order, in three nodes (the last in place);
// the result is a view. Any other operands take ggml's operations.
ggml_tensor* group_norm_affine(ggml_context* ctx, ggml_tensor* x, ggml_tensor* weight, ggml_tensor* bias, float eps);

}  // namespace transcribe::moonshine
