#pragma once
// The tensor set of a parakeet model file and the transforms load applies once the
// data is in backend memory: batch-norm folding, F32 copies of F16 point-wise
// convolutions on the CPU, and the F32 host-side copies the decoders run on.
#include <cstdint>
#include <vector>

#include "engine/families/parakeet/model.h"

namespace transcribe::parakeet {

// Frequency bins after the three stride-2 subsampling stages (causal for chunked_limited).
int64_t subsampled_freq_bins(const ParakeetHParams& hp);

// Finds and checks every tensor the hyper-parameters call for; sets hp.ctc_n_classes
// for a CTC head. 4 after one error naming the first faulty tensor.
transcribe_status lookup_weights(ggml_context* ctx, ParakeetHParams& hp, ParakeetWeights& w);

// Per layer: scale = γ / sqrt(σ² + 1e-5), shift = β − μ · scale, as two F32 vectors on
// the plan's CPU backend (the last of its list). 8 on an allocation failure.
transcribe_status fold_batch_norms(ParakeetModel& m);

// Replaces F16 point-wise convolution weights with F32 copies when the primary backend
// is the CPU.
transcribe_status promote_pointwise(ParakeetModel& m);

// A backend tensor of any type with a to-float routine, in ggml element order. 4 on failure.
transcribe_status read_tensor_to_f32(const ggml_tensor* t, std::vector<float>& out);

// The decoder weights of the head the hyper-parameters name.
transcribe_status build_host_decoder(const ParakeetHParams& hp, const ParakeetWeights& w, HostDecoderWeights& out);

// Moves the host lists into F32 tensors on an own CPU backend and sets `ready`; on
// failure releases what was made and returns false. The joint's output weight comes
// separately ([J, V + E] as V + E rows of J) because it is never kept on the host.
bool upload_predictor(HostPredictor& pred);
bool upload_joint(HostJoint& joint, const std::vector<float>& out_w);

}  // namespace transcribe::parakeet
