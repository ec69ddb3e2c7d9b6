#pragma once
// The check a graph builder starts with: that it was given a context and a positive
// length, before it makes any tensor.

struct ggml_context;

namespace transcribe {

// False, after logging "<who>: invalid arg (ctx=<pointer>, <length_name>=<n>)", when ctx
// is null or n is not positive.
bool graph_args_ok(const ggml_context* ctx, const char* who, const char* length_name, int n);

}  // namespace transcribe
