#pragma once
// The non-autoregressive run: a BPE CTC hypothesis pooled by importance, spread over
// insertion slots, corrected by one unmasked language-model pass, collapsed to text.
#include <cstdint>
#include <vector>

#include "engine/families/granite_nar/model.h"

namespace transcribe::granite_nar {

// Pools of `window` frames averaged with weights importance / (the pool's importance
// sum), then greedy CTC collapse: a pool's label is its first maximal class, column 0
// counting as the blank; labels that repeat or equal the blank are dropped; with blank
// 0 a class k is token k − 1, else token k. Pools whose importance sums to at most 1e-9
// count as blank.
void compute_bpe_ctc_initial_hypothesis(const std::vector<float>& importance, const std::vector<float>& logits,
                                        int32_t n_classes, int32_t t, int32_t window, int32_t blank,
                                        std::vector<int32_t>& out);

// The hypothesis at odd positions, `slot` everywhere else; at least 8 entries.
void add_insertion_slots(const std::vector<int32_t>& hypothesis, int32_t slot, std::vector<int32_t>& out);

// Per position the first maximal column; end-of-sequence ids are dropped and runs of one
// id collapse to one.
void argmax_collapse_drop_eos(const std::vector<float>& logits, int32_t n_vocab, int32_t n_positions, int32_t eos,
                              std::vector<int32_t>& out);

}  // namespace transcribe::granite_nar
