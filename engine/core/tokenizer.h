#pragma once
// The vocabulary every model family embeds: ids to text for byte-level BPE, raw-byte and
// sentencepiece-style pieces, and text to ids for the vocabularies that can encode
// (byte-level BPE with merges, raw bytes). Immutable after loading except for
// add_special_piece, so the const operations may run on several threads at once.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "transcribe.h"

struct gguf_context;

namespace transcribe {

class Tokenizer {
 public:
  enum Kind : int32_t { kind_sentencepiece = 0, kind_byte_bpe = 1, kind_raw_bytes = 2 };

  struct DecodeOnlySpecials {
    int32_t unknown_id = -1;
    int32_t bos_id = -1;
    int32_t eos_id = -1;
    int32_t blank_id = -1;
  };

  // Fills the vocabulary from the `tokenizer.ggml.*` keys: 0, 1 (null context),
  // 2 (unknown model name) or 4 (missing or malformed keys). A failed load leaves the
  // tokenizer partly filled; the owning model is discarded.
  transcribe_status load(const gguf_context* ctx);

  // Installs a raw-byte vocabulary with no file behind it; 1 for an empty list (the
  // tokenizer is left as it was).
  transcribe_status load_decode_only_raw_bytes(std::vector<std::string> pieces, DecodeOnlySpecials specials);
  // The same for SentencePiece pieces ("\xE2\x96\x81" starts a word); the pieces
  // "<unk>", "<s>", "</s>" and "<pad>" are control pieces.
  transcribe_status load_decode_only_sentencepiece(std::vector<std::string> pieces, DecodeOnlySpecials specials);

  // Text to ids, appended to a cleared `out`. Special pieces are never matched in the
  // text; callers splice their ids in. Malformed UTF-8 throws std::invalid_argument.
  // On a failure the ids of the pieces before the failing one stay in `out`.
  transcribe_status encode(std::string_view text, std::vector<int32_t>& out) const;

  // Ids to text; ids out of range are skipped, control and special pieces rendered.
  std::string decode(const int32_t* ids, int32_t n) const;

  // The piece of an id, or an empty string for an id out of range.
  const std::string& token(int32_t id) const;
  bool is_control(int32_t id) const;
  // The id of a regular piece, else of a special piece, else -1.
  int32_t find(std::string_view piece) const;
  void add_special_piece(const std::string& piece, int32_t id);
  // Replaces the pre-tokenizer name read from the file (families whose files may name
  // another one than their vocabulary was trained with).
  void set_pre_name(std::string name) { pre_name_ = std::move(name); }
  bool has_encoder() const;

  const std::string& model_name() const { return model_name_; }
  const std::string& pre_name() const { return pre_name_; }
  Kind kind() const { return kind_; }
  size_t size() const { return pieces_.size(); }
  const std::vector<float>& scores() const { return scores_; }
  const std::vector<int32_t>& token_types() const { return token_types_; }
  int32_t unknown_id() const { return unknown_id_; }
  int32_t bos_id() const { return bos_id_; }
  int32_t eos_id() const { return eos_id_; }
  int32_t blank_id() const { return blank_id_; }

 private:
  struct StringHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  using StringMap = std::unordered_map<std::string, int32_t, StringHash, std::equal_to<>>;

  void index_pieces();
  int32_t piece_id(std::string_view piece) const;
  transcribe_status encode_raw_bytes(std::string_view text, std::vector<int32_t>& out) const;
  transcribe_status encode_byte_bpe(std::string_view text, std::vector<int32_t>& out) const;
  // Merges each word's units (bytes, or UTF-8 characters when `by_char`) by
  // rank_of(left, right) and appends the pieces' ids.
  template <class RankFn>
  transcribe_status encode_words(const std::vector<std::string>& words, bool by_char, RankFn rank_of,
                                 std::vector<int32_t>& out) const;

  std::string model_name_;
  std::string pre_name_;
  Kind kind_ = kind_sentencepiece;
  std::vector<std::string> pieces_;
  std::vector<float> scores_;
  std::vector<int32_t> token_types_;
  StringMap piece_ids_;
  StringMap special_ids_;
  StringMap merge_ranks_;  // left, 0x1F, right → rank
  int32_t unknown_id_ = -1;
  int32_t bos_id_ = -1;
  int32_t eos_id_ = -1;
  int32_t blank_id_ = -1;
};

}  // namespace transcribe
