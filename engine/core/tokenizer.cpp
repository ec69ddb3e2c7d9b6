#include "engine/core/tokenizer.h"

#include <algorithm>
#include <queue>

#include "engine/core/gguf_keys.h"
#include "engine/core/log.h"
#include "engine/core/unicode.h"
#include "gguf.h"

namespace transcribe {
namespace {

constexpr int32_t kTokenTypeControl = 3;
constexpr char kMergeSeparator = '\x1F';

std::string merge_key(std::string_view left, std::string_view right) {
  std::string key;
  key.reserve(left.size() + 1 + right.size());
  key.append(left).push_back(kMergeSeparator);
  key.append(right);
  return key;
}

// Reads an id key into `id`, leaving it alone when absent; false on a wrong type.
bool read_optional_id(const gguf_context* ctx, const char* key, int32_t& id) {
  return read_token_id_kv(ctx, key, id) != kv_wrong_type;
}

// ---- merge loop, shared by the raw-byte and the byte-level BPE paths -------------

struct Symbol {
  const char* text;
  size_t len;  // 0 once merged into its left neighbour
  int32_t prev;
  int32_t next;
};

struct Bigram {
  int32_t left;
  int32_t right;
  std::string text;
  int32_t rank;
  size_t len;
};

// Lowest rank first; between equal ranks the leftmost pair, so equal merges resolve
// from the left.
struct BigramGreater {
  bool operator()(const Bigram& a, const Bigram& b) const {
    return a.rank > b.rank || (a.rank == b.rank && a.left > b.left);
  }
};

// Units of `piece` as the starting symbols: single bytes, or UTF-8 characters (length
// from the lead byte, clipped to what is left).
void split_symbols(std::string_view piece, bool by_char, std::vector<Symbol>& symbols) {
  symbols.clear();
  for (size_t at = 0; at < piece.size();) {
    const size_t len = by_char ? std::min(unicode::len_utf8(static_cast<uint8_t>(piece[at])), piece.size() - at) : 1;
    const auto index = static_cast<int32_t>(symbols.size());
    symbols.push_back({piece.data() + at, len, index - 1, -1});
    if (index > 0) symbols[index - 1].next = index;
    at += len;
  }
}

// Merges adjacent symbols by rank until no pair is left. rank_of(left, right) gives a
// pair's rank, or -1 when the pair does not merge.
template <class RankFn>
void merge_symbols(std::vector<Symbol>& symbols, RankFn rank_of) {
  std::priority_queue<Bigram, std::vector<Bigram>, BigramGreater> queue;
  auto offer = [&](int32_t left, int32_t right) {
    if (left < 0 || right < 0) return;
    const Symbol& l = symbols[left];
    const Symbol& r = symbols[right];
    const int32_t rank = rank_of(std::string_view(l.text, l.len), std::string_view(r.text, r.len));
    if (rank < 0) return;
    const size_t len = l.len + r.len;
    queue.push({left, right, std::string(l.text, len), rank, len});
  };
  for (size_t i = 1; i < symbols.size(); ++i) offer(static_cast<int32_t>(i - 1), static_cast<int32_t>(i));

  while (!queue.empty()) {
    const Bigram top = queue.top();
    queue.pop();
    Symbol& left = symbols[top.left];
    Symbol& right = symbols[top.right];
    // A pair queued before one of its symbols changed is stale.
    if (left.len == 0 || right.len == 0 || left.len + right.len != top.len ||
        std::string_view(left.text, top.len) != top.text) {
      continue;
    }
    left.len += right.len;
    right.len = 0;
    left.next = right.next;
    if (left.next >= 0) symbols[left.next].prev = top.left;
    offer(left.prev, top.left);
    offer(top.left, left.next);
  }
}

}  // namespace

transcribe_status Tokenizer::load(const gguf_context* ctx) {
  if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;

  if (read_string_kv(ctx, "tokenizer.ggml.model", model_name_) != kv_read) return TRANSCRIBE_ERR_GGUF;
  if (model_name_ == "gpt2") {
    kind_ = kind_byte_bpe;
  } else if (model_name_ == "char") {
    kind_ = kind_raw_bytes;
  } else if (model_name_ == "unigram" || model_name_ == "bpe") {
    kind_ = kind_sentencepiece;
  } else {
    return TRANSCRIBE_ERR_NOT_IMPLEMENTED;
  }

  pre_name_.clear();
  switch (read_string_kv(ctx, "tokenizer.ggml.pre", pre_name_)) {
    case kv_wrong_type: return TRANSCRIBE_ERR_GGUF;
    case kv_absent: pre_name_ = "qwen2"; break;
    default: break;
  }

  if (read_string_array_kv(ctx, "tokenizer.ggml.tokens", pieces_) != kv_read || pieces_.empty()) {
    return TRANSCRIBE_ERR_GGUF;
  }
  special_ids_.clear();
  index_pieces();

  scores_.clear();
  if (const int64_t id = gguf_find_key(ctx, "tokenizer.ggml.scores"); id >= 0) {
    if (gguf_get_kv_type(ctx, id) != GGUF_TYPE_ARRAY || gguf_get_arr_type(ctx, id) != GGUF_TYPE_FLOAT32) {
      return TRANSCRIBE_ERR_GGUF;
    }
    const size_t n = gguf_get_arr_n(ctx, id);
    const auto* data = n > 0 ? static_cast<const float*>(gguf_get_arr_data(ctx, id)) : nullptr;
    if (n > 0 && data == nullptr) return TRANSCRIBE_ERR_GGUF;
    if (n != pieces_.size()) return TRANSCRIBE_ERR_GGUF;
    scores_.assign(data, data + n);
  }

  token_types_.clear();
  switch (read_int32_array_kv(ctx, "tokenizer.ggml.token_type", token_types_)) {
    case kv_wrong_type: return TRANSCRIBE_ERR_GGUF;
    case kv_read:
      if (token_types_.size() != pieces_.size()) return TRANSCRIBE_ERR_GGUF;
      break;
    default: break;
  }

  merge_ranks_.clear();
  std::vector<std::string> merges;
  switch (read_string_array_kv(ctx, "tokenizer.ggml.merges", merges)) {
    case kv_wrong_type: return TRANSCRIBE_ERR_GGUF;
    case kv_read: {
      merge_ranks_.reserve(merges.size());
      for (size_t j = 0; j < merges.size(); ++j) {
        const std::string& entry = merges[j];
        // A left part is never empty, so the separator is looked for from the second byte.
        const size_t space = entry.empty() ? std::string::npos : entry.find(' ', 1);
        if (space == std::string::npos) {
          log_msg(TRANSCRIBE_LOG_ERROR, "tokenizer.load: merge %zu has no space separator: \"%s\"", j, entry.c_str());
          return TRANSCRIBE_ERR_GGUF;
        }
        merge_ranks_.emplace(merge_key(std::string_view(entry).substr(0, space),
                                       std::string_view(entry).substr(space + 1)),
                             static_cast<int32_t>(j));
      }
      break;
    }
    default: break;
  }

  if (!read_optional_id(ctx, "tokenizer.ggml.unknown_token_id", unknown_id_) ||
      !read_optional_id(ctx, "tokenizer.ggml.bos_token_id", bos_id_) ||
      !read_optional_id(ctx, "tokenizer.ggml.eos_token_id", eos_id_) ||
      !read_optional_id(ctx, "tokenizer.ggml.blank_token_id", blank_id_)) {
    return TRANSCRIBE_ERR_GGUF;
  }
  return TRANSCRIBE_OK;
}

transcribe_status Tokenizer::load_decode_only_raw_bytes(std::vector<std::string> pieces,
                                                        DecodeOnlySpecials specials) {
  if (pieces.empty()) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  pieces_ = std::move(pieces);
  index_pieces();
  kind_ = kind_raw_bytes;
  model_name_.clear();
  pre_name_.clear();
  scores_.clear();
  token_types_.clear();
  merge_ranks_.clear();
  special_ids_.clear();
  unknown_id_ = specials.unknown_id;
  bos_id_ = specials.bos_id;
  eos_id_ = specials.eos_id;
  blank_id_ = specials.blank_id;
  return TRANSCRIBE_OK;
}

transcribe_status Tokenizer::load_decode_only_sentencepiece(std::vector<std::string> pieces,
                                                           DecodeOnlySpecials specials) {
  if (auto s = load_decode_only_raw_bytes(std::move(pieces), specials)) return s;
  kind_ = kind_sentencepiece;
  token_types_.assign(pieces_.size(), 1);
  for (size_t i = 0; i < pieces_.size(); ++i) {
    const std::string& p = pieces_[i];
    if (p == "<unk>" || p == "<s>" || p == "</s>" || p == "<pad>") token_types_[i] = kTokenTypeControl;
  }
  return TRANSCRIBE_OK;
}

void Tokenizer::index_pieces() {
  piece_ids_.clear();
  piece_ids_.reserve(pieces_.size());
  // Insert-if-absent: when a piece occurs twice the lower id wins.
  for (size_t i = 0; i < pieces_.size(); ++i) piece_ids_.emplace(pieces_[i], static_cast<int32_t>(i));
}

int32_t Tokenizer::piece_id(std::string_view piece) const {
  const auto it = piece_ids_.find(piece);
  return it == piece_ids_.end() ? -1 : it->second;
}

transcribe_status Tokenizer::encode(std::string_view text, std::vector<int32_t>& out) const {
  out.clear();
  return kind_ == kind_raw_bytes ? encode_raw_bytes(text, out) : encode_byte_bpe(text, out);
}

transcribe_status Tokenizer::encode_raw_bytes(std::string_view text, std::vector<int32_t>& out) const {
  if (pieces_.empty()) return TRANSCRIBE_ERR_GGUF;
  if (text.empty()) return TRANSCRIBE_OK;
  if (!pre_name_.empty() && pre_name_ != "gpt2") {
    log_msg(TRANSCRIBE_LOG_ERROR, "tokenizer.encode: pretokenizer \"%s\" not supported with raw-bytes vocab",
            pre_name_.c_str());
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  const std::vector<std::string> words = unicode::pretokenize_gpt2_raw_bytes(text);
  // In a raw-byte vocabulary the id itself is the merge order.
  auto rank_of = [&](std::string_view l, std::string_view r) {
    return piece_id(std::string_view(l.data(), l.size() + r.size()));
  };
  return encode_words(words, /*by_char=*/false, rank_of, out);
}

transcribe_status Tokenizer::encode_byte_bpe(std::string_view text, std::vector<int32_t>& out) const {
  if (model_name_ != "gpt2") return TRANSCRIBE_ERR_NOT_IMPLEMENTED;
  if (merge_ranks_.empty()) {
    log_msg(TRANSCRIBE_LOG_ERROR,
            "tokenizer.encode: \"gpt2\" tokenizer loaded without tokenizer.ggml.merges; encode unavailable");
    return TRANSCRIBE_ERR_GGUF;
  }
  if (text.empty()) return TRANSCRIBE_OK;

  std::vector<std::string> words;
  if (pre_name_ == "gpt2") {
    words = unicode::pretokenize_gpt2(text);
  } else if (pre_name_ == "granite") {
    words = unicode::pretokenize_granite(text);
  } else {
    if (!pre_name_.empty() && pre_name_ != "qwen2") {
      log_msg(TRANSCRIBE_LOG_WARN, "tokenizer.encode: unknown tokenizer.ggml.pre \"%s\"; falling back to qwen2",
              pre_name_.c_str());
    }
    words = unicode::pretokenize_qwen2(text);
  }

  auto rank_of = [&](std::string_view l, std::string_view r) {
    const auto it = merge_ranks_.find(merge_key(l, r));
    return it == merge_ranks_.end() ? -1 : it->second;
  };
  return encode_words(words, /*by_char=*/true, rank_of, out);
}

template <class RankFn>
transcribe_status Tokenizer::encode_words(const std::vector<std::string>& words, bool by_char, RankFn rank_of,
                                          std::vector<int32_t>& out) const {
  out.reserve(out.size() + words.size() * 2);
  std::vector<Symbol> symbols;
  symbols.reserve(64);
  for (const std::string& word : words) {
    const size_t kept = out.size();
    split_symbols(word, by_char, symbols);
    merge_symbols(symbols, rank_of);
    for (int32_t i = symbols.empty() ? -1 : 0; i >= 0; i = symbols[i].next) {
      const std::string_view sym(symbols[i].text, symbols[i].len);
      if (const int32_t id = piece_id(sym); id >= 0) {
        out.push_back(id);
        continue;
      }
      // A symbol the vocabulary lacks falls back to the units it was merged from.
      for (size_t at = 0; at < sym.size();) {
        const size_t len = by_char ? std::min(unicode::len_utf8(static_cast<uint8_t>(sym[at])), sym.size() - at) : 1;
        const std::string_view unit = sym.substr(at, len);
        const int32_t id = piece_id(unit);
        if (id < 0) {
          if (by_char) {
            log_msg(TRANSCRIBE_LOG_ERROR, "tokenizer.encode: byte-fallback piece not in vocab (\"%s\")",
                    std::string(unit).c_str());
          } else {
            log_msg(TRANSCRIBE_LOG_ERROR, "tokenizer.encode: byte 0x%02X not in vocab", static_cast<uint8_t>(unit[0]));
          }
          out.resize(kept);
          return TRANSCRIBE_ERR_GGUF;
        }
        out.push_back(id);
        at += len;
      }
    }
  }
  return TRANSCRIBE_OK;
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// "<0xAB>" byte pieces of sentencepiece vocabularies; -1 for any other piece.
int byte_piece_value(std::string_view piece) {
  if (piece.size() != 6 || piece.substr(0, 3) != "<0x" || piece[5] != '>') return -1;
  const int hi = hex_value(piece[3]);
  const int lo = hex_value(piece[4]);
  return hi < 0 || lo < 0 ? -1 : hi * 16 + lo;
}

void append_sentencepiece(std::string& out, std::string_view piece) {
  if (const int byte = byte_piece_value(piece); byte >= 0) {
    out.push_back(static_cast<char>(byte));
    return;
  }
  // U+2581 is sentencepiece's visible stand-in for a space.
  static constexpr std::string_view kSpaceMark = "\xE2\x96\x81";
  for (size_t at = 0; at < piece.size();) {
    if (piece.substr(at, kSpaceMark.size()) == kSpaceMark) {
      out.push_back(' ');
      at += kSpaceMark.size();
    } else {
      out.push_back(piece[at++]);
    }
  }
}

void append_byte_level(std::string& out, std::string_view piece) {
  for (size_t at = 0; at < piece.size();) {
    const size_t len = std::min(unicode::len_utf8(static_cast<uint8_t>(piece[at])), piece.size() - at);
    const std::string_view ch = piece.substr(at, len);
    if (const int byte = unicode::unicode_to_byte(ch); byte >= 0) {
      out.push_back(static_cast<char>(byte));
    } else {
      out.append(ch);
    }
    at += len;
  }
}

}  // namespace

std::string Tokenizer::decode(const int32_t* ids, int32_t n) const {
  std::string out;
  if (ids == nullptr || n < 1) return out;
  out.reserve(static_cast<size_t>(n) * (kind_ == kind_sentencepiece ? 4 : 2));
  for (int32_t i = 0; i < n; ++i) {
    const int32_t id = ids[i];
    if (id < 0 || static_cast<size_t>(id) >= pieces_.size()) continue;
    const std::string& piece = pieces_[static_cast<size_t>(id)];
    switch (kind_) {
      case kind_raw_bytes: out += piece; break;
      case kind_byte_bpe: append_byte_level(out, piece); break;
      case kind_sentencepiece: append_sentencepiece(out, piece); break;
    }
  }
  return out;
}

const std::string& Tokenizer::token(int32_t id) const {
  static const std::string kEmpty;
  if (id < 0 || static_cast<size_t>(id) >= pieces_.size()) return kEmpty;
  return pieces_[static_cast<size_t>(id)];
}

bool Tokenizer::is_control(int32_t id) const {
  return id >= 0 && static_cast<size_t>(id) < token_types_.size() &&
         token_types_[static_cast<size_t>(id)] == kTokenTypeControl;
}

int32_t Tokenizer::find(std::string_view piece) const {
  if (const int32_t id = piece_id(piece); id >= 0) return id;
  const auto it = special_ids_.find(piece);
  return it == special_ids_.end() ? -1 : it->second;
}

void Tokenizer::add_special_piece(const std::string& piece, int32_t id) { special_ids_[piece] = id; }

bool Tokenizer::has_encoder() const {
  return (model_name_ == "gpt2" && !merge_ranks_.empty()) || (kind_ == kind_raw_bytes && !pieces_.empty());
}

}  // namespace transcribe
