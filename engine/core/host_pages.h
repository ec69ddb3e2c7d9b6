#pragma once
// Large host buffers (a model's weights, a decoder's caches) on 2 MiB pages.
//
// A decoder step streams every matrix, the token table and the cached audio once per
// token; on 4 KiB pages that is one address translation every 4 KiB, and the core's
// translation cache covers a few megabytes of the hundred a step reads. Asking the
// kernel for transparent huge pages before the first write (the pages are taken at the
// first fault) lets those reads stream nearer the memory's rate.
//
// The advice is a hint: a kernel without transparent huge pages, or one that finds no
// free 2 MiB page, keeps 4 KiB pages and the buffer works the same.

#include <cstddef>

#include "ggml-backend.h"

namespace transcribe::host_pages {

// Advises the whole 2 MiB pages inside a host buffer nothing has written yet. Returns the
// bytes advised: 0 for a device's buffer, a buffer under 2 MiB, or a kernel that refuses.
size_t prefer_large_pages(ggml_backend_buffer_t buffer);

// ggml_backend_alloc_ctx_tensors, with the buffer advised before anything is written to it.
ggml_backend_buffer_t alloc_tensors(ggml_context* ctx, ggml_backend_t backend);

}  // namespace transcribe::host_pages
