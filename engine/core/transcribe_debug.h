#pragma once
// Tensor dumps for comparing the engine's intermediate values with a reference: off
// unless TRANZODEZO_DUMP_DIR names a directory. Each dump is a raw ".f32" file and a
// small ".json" description. Problems go to standard error only, never to the log
// callback, and never affect a run.
#include <cstdint>
#include <span>

struct ggml_tensor;

namespace transcribe::debug {

// Reads the switch on the first call; later calls return the stored answer.
bool init();
bool enabled();
// Marks the tensor as a graph output while dumping, so its data survives the compute.
ggml_tensor* mark_tensor_for_dump(ggml_tensor* t);
// An F32 graph tensor after its graph was computed; stage may be null or empty.
void dump_tensor(const char* name, const ggml_tensor* t, const char* stage);
// Each block's output as "{side}.block.{i}.out" at the stage "{stage_side}.block{i}.out"
// (side "enc" or "dec", stage_side "encoder" or "decoder").
void dump_blocks(const char* side, const char* stage_side, std::span<ggml_tensor* const> blocks);
// A host array with its shape listed outermost first.
void dump_host_f32(const char* name, const float* values, int64_t n_elem, const int64_t* shape, int shape_len,
                   const char* stage);
void push_name_prefix(const char* prefix);
void pop_name_prefix();
// Per-block dump selection is not offered: families dump their fixed set.
bool dump_all_blocks_requested();
const char* dump_sub_blocks_spec();

}  // namespace transcribe::debug
