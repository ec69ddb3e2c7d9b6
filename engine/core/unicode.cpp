#include "engine/core/unicode.h"

#include <algorithm>
#include <array>
#include <stdexcept>
#include <unordered_map>

#include "engine/core/transcribe_unicode_data.h"

namespace transcribe::unicode {
namespace {

constexpr uint32_t kMaxCodePoint = 0x10FFFF;
constexpr uint32_t kBmpSize = 0x10000;

constexpr std::array<uint32_t, 25> kWhitespace = {
    0x0009, 0x000A, 0x000B, 0x000C, 0x000D, 0x0020, 0x0085, 0x00A0, 0x1680,
    0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
    0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};

bool in_whitespace_set(uint32_t cpt) {
  return std::binary_search(kWhitespace.begin(), kWhitespace.end(), cpt);
}

// The Basic Multilingual Plane is looked up with one array read; the rest by binary
// search over the runs.
struct FlagsTable {
  std::array<uint16_t, kBmpSize> bmp{};

  FlagsTable() {
    for (size_t i = 0; i + 1 < kCategoryRangeCount; ++i) {
      const CategoryRange& r = kCategoryRanges[i];
      if (r.first >= kBmpSize) break;
      const uint32_t end = std::min<uint32_t>(kCategoryRanges[i + 1].first, kBmpSize);
      std::fill(bmp.begin() + r.first, bmp.begin() + end, r.flags);
    }
    for (uint32_t cpt : kWhitespace) {
      if (cpt < kBmpSize) bmp[cpt] |= FLAG_WHITESPACE;
    }
  }
};

const FlagsTable& flags_table() {
  static const FlagsTable table;
  return table;
}

// Byte-level BPE's table: printable bytes stand for themselves, the other 68 for
// U+0100 upwards in byte order, so every byte has a visible character.
struct ByteMap {
  std::array<std::string, 256> utf8;
  std::array<uint32_t, 256> cpt{};
  std::unordered_map<uint32_t, uint8_t> to_byte;

  ByteMap() {
    uint32_t next = 0x100;
    for (uint32_t b = 0; b < 256; ++b) {
      const bool printable = (b >= 0x21 && b <= 0x7E) || (b >= 0xA1 && b <= 0xAC) || b >= 0xAE;
      cpt[b] = printable ? b : next++;
      utf8[b] = cpt_to_utf8(cpt[b]);
      to_byte.emplace(cpt[b], static_cast<uint8_t>(b));
    }
  }
};

const ByteMap& byte_map() {
  static const ByteMap map;
  return map;
}

[[noreturn]] void malformed(const char* what) {
  throw std::invalid_argument(std::string("transcribe::unicode: malformed UTF-8 ") + what);
}

bool is_continuation(std::string_view text, size_t at) {
  return at < text.size() && (static_cast<uint8_t>(text[at]) & 0xC0) == 0x80;
}

uint32_t continuation_bits(std::string_view text, size_t at) {
  return static_cast<uint8_t>(text[at]) & 0x3F;
}

// ---- splitting ------------------------------------------------------------------

constexpr uint32_t kApostrophe = 0x27;
constexpr uint32_t kSpace = 0x20;

struct Text {
  const std::vector<uint32_t>& cpts;
  std::vector<uint16_t> flags;

  explicit Text(const std::vector<uint32_t>& c) : cpts(c), flags(c.size()) {
    for (size_t i = 0; i < c.size(); ++i) flags[i] = flags_from_cpt(c[i]);
  }
  size_t size() const { return cpts.size(); }
  bool letter(size_t i) const { return flags[i] & FLAG_LETTER; }
  bool number(size_t i) const { return flags[i] & FLAG_NUMBER; }
  bool whitespace(size_t i) const { return flags[i] & FLAG_WHITESPACE; }
  bool other(size_t i) const { return !(flags[i] & (FLAG_WHITESPACE | FLAG_LETTER | FLAG_NUMBER)); }
  bool newline(size_t i) const { return cpts[i] == 0x0D || cpts[i] == 0x0A; }

  template <class Pred>
  size_t run_end(size_t from, Pred pred) const {
    while (from < size() && (this->*pred)(from)) ++from;
    return from;
  }
};

uint32_t ascii_lower(uint32_t c) { return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c; }

// Length of an English contraction ('s 't 'm 'd 're 've 'll) at p, or 0.
size_t contraction(const Text& t, size_t p, bool fold_case) {
  const size_t n = t.size();
  if (t.cpts[p] != kApostrophe || p + 1 >= n) return 0;
  auto at = [&](size_t i) { return fold_case ? ascii_lower(t.cpts[i]) : t.cpts[i]; };
  const uint32_t a = at(p + 1);
  if (a == 's' || a == 't' || a == 'm' || a == 'd') return 2;
  if (p + 2 < n) {
    const uint32_t b = at(p + 2);
    if ((a == 'r' && b == 'e') || (a == 'v' && b == 'e') || (a == 'l' && b == 'l')) return 3;
  }
  return 0;
}

// Cuts the text into pieces front to back: `piece_end(p, ends)` is where the piece that
// starts at p ends, or p itself when no rule takes it (it then stands alone as one code
// point). A rule may also cut pieces of its own into `ends` before returning.
template <class PieceEnd>
std::vector<size_t> split_offsets(const Text& t, PieceEnd piece_end) {
  std::vector<size_t> ends;
  for (size_t p = 0; p < t.size();) {
    size_t end = piece_end(p, ends);
    if (end == p) end = p + 1;
    ends.push_back(end);
    p = end;
  }
  return ends;
}

enum class Rules { qwen2, granite };

// Piece ends for the qwen2 family of rules (granite differs in digit grouping and in
// not gluing newlines to punctuation).
std::vector<size_t> qwen2_split_offsets(const Text& t, Rules rules) {
  const size_t n = t.size();
  return split_offsets(t, [&](size_t p, std::vector<size_t>&) {
    const uint32_t c = t.cpts[p];
    size_t end = p + contraction(t, p, /*fold_case=*/true);
    if (end == p && !t.newline(p) && !t.number(p) &&
        (t.letter(p) || (p + 1 < n && t.letter(p + 1)))) {
      end = t.run_end(p + 1, &Text::letter);
    }
    if (end == p && t.number(p)) {
      end = p + 1;
      if (rules == Rules::granite) {
        while (end < n && end < p + 3 && t.number(end)) ++end;
      }
    }
    if (end == p && ((c == kSpace && (p + 1 == n || t.other(p + 1))) || t.other(p))) {
      end = t.run_end(c == kSpace ? p + 1 : p, &Text::other);
      if (rules == Rules::qwen2) end = t.run_end(end, &Text::newline);
    }
    if (end == p && t.whitespace(p)) {
      const size_t w_end = t.run_end(p, &Text::whitespace);
      size_t last_newline = p;
      for (size_t i = p; i < w_end; ++i) {
        if (t.newline(i)) last_newline = i + 1;
      }
      if (last_newline > p) {
        end = last_newline;
      } else if (w_end - p >= 2 && w_end < n) {
        end = w_end - 1;
      } else {
        end = w_end;
      }
    }
    return end;
  });
}

std::vector<size_t> gpt2_split_offsets(const Text& t) {
  const size_t n = t.size();
  return split_offsets(t, [&](size_t p, std::vector<size_t>& ends) {
    size_t end = p + contraction(t, p, /*fold_case=*/false);
    const size_t s = t.cpts[p] == kSpace ? p + 1 : p;
    if (end == p && s < n) {
      if (t.letter(s)) {
        end = t.run_end(s, &Text::letter);
      } else if (t.number(s)) {
        end = t.run_end(s, &Text::number);
      } else if (t.other(s)) {
        end = t.run_end(s, &Text::other);
      }
    }
    if (end == p && t.whitespace(p)) {
      const size_t w_end = t.run_end(p, &Text::whitespace);
      if (w_end < n && w_end - p >= 2) {
        // All but the last whitespace become single pieces; the last one starts the
        // next piece so that it can join the word after it.
        for (size_t i = p + 1; i < w_end - 1; ++i) ends.push_back(i);
        end = w_end - 1;
      } else {
        end = w_end;
      }
    }
    return end;
  });
}

std::vector<std::string> emit(const std::vector<uint32_t>& cpts, const std::vector<size_t>& ends,
                              bool byte_level) {
  std::vector<std::string> pieces;
  pieces.reserve(ends.size());
  const ByteMap* map = byte_level ? &byte_map() : nullptr;
  size_t start = 0;
  for (size_t end : ends) {
    std::string piece;
    piece.reserve((end - start) * (byte_level ? 2 : 1));
    for (size_t i = start; i < end; ++i) {
      const std::string utf8 = cpt_to_utf8(cpts[i]);
      if (!map) {
        piece += utf8;
        continue;
      }
      for (char b : utf8) piece += map->utf8[static_cast<uint8_t>(b)];
    }
    pieces.push_back(std::move(piece));
    start = end;
  }
  return pieces;
}

std::vector<std::string> pretokenize_qwen_like(std::string_view text, Rules rules) {
  if (text.empty()) return {};
  const std::vector<uint32_t> cpts = cpts_from_utf8(text);
  return emit(cpts, qwen2_split_offsets(Text(cpts), rules), /*byte_level=*/true);
}

std::vector<std::string> pretokenize_gpt2_like(std::string_view text, bool byte_level) {
  if (text.empty()) return {};
  const std::vector<uint32_t> cpts = cpts_from_utf8(text);
  return emit(cpts, gpt2_split_offsets(Text(cpts)), byte_level);
}

}  // namespace

size_t len_utf8(uint8_t lead) {
  static constexpr uint8_t kLengths[16] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 3, 4};
  return kLengths[lead >> 4];
}

std::string cpt_to_utf8(uint32_t cpt) {
  std::string out;
  if (cpt < 0x80) {
    out += static_cast<char>(cpt);
  } else if (cpt < 0x800) {
    out += static_cast<char>(0xC0 | (cpt >> 6));
    out += static_cast<char>(0x80 | (cpt & 0x3F));
  } else if (cpt < 0x10000) {
    out += static_cast<char>(0xE0 | (cpt >> 12));
    out += static_cast<char>(0x80 | ((cpt >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cpt & 0x3F));
  } else if (cpt <= kMaxCodePoint) {
    out += static_cast<char>(0xF0 | (cpt >> 18));
    out += static_cast<char>(0x80 | ((cpt >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cpt >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cpt & 0x3F));
  } else {
    throw std::invalid_argument("transcribe::unicode: codepoint out of range");
  }
  return out;
}

uint32_t cpt_from_utf8(std::string_view text, size_t& offset) {
  if (offset >= text.size()) {
    throw std::invalid_argument("transcribe::unicode: offset past the end of the text");
  }
  const size_t o = offset;
  const uint8_t b = static_cast<uint8_t>(text[o]);
  if (b < 0x80) {
    offset += 1;
    return b;
  }
  if ((b & 0xE0) == 0xC0) {
    if (!is_continuation(text, o + 1)) malformed("(2-byte)");
    offset += 2;
    return ((b & 0x1Fu) << 6) | continuation_bits(text, o + 1);
  }
  if ((b & 0xF0) == 0xE0) {
    if (!is_continuation(text, o + 1) || !is_continuation(text, o + 2)) malformed("(3-byte)");
    offset += 3;
    return ((b & 0x0Fu) << 12) | (continuation_bits(text, o + 1) << 6) | continuation_bits(text, o + 2);
  }
  if ((b & 0xF8) == 0xF0) {
    if (!is_continuation(text, o + 1) || !is_continuation(text, o + 2) || !is_continuation(text, o + 3)) {
      malformed("(4-byte)");
    }
    offset += 4;
    return ((b & 0x07u) << 18) | (continuation_bits(text, o + 1) << 12) |
           (continuation_bits(text, o + 2) << 6) | continuation_bits(text, o + 3);
  }
  malformed("lead byte");
}

std::vector<uint32_t> cpts_from_utf8(std::string_view text) {
  std::vector<uint32_t> out;
  out.reserve(text.size());
  size_t offset = 0;
  while (offset < text.size()) out.push_back(cpt_from_utf8(text, offset));
  return out;
}

uint16_t flags_from_cpt(uint32_t cpt) {
  if (cpt < kBmpSize) return flags_table().bmp[cpt];
  if (cpt > kMaxCodePoint) return 0;
  // Last run whose first code point is not above cpt; the closing entry at U+110000
  // guarantees one exists past the BMP.
  const CategoryRange* end = kCategoryRanges + kCategoryRangeCount;
  const CategoryRange* it = std::upper_bound(
      kCategoryRanges, end, cpt, [](uint32_t c, const CategoryRange& r) { return c < r.first; });
  uint16_t flags = (it - 1)->flags;
  if (in_whitespace_set(cpt)) flags |= FLAG_WHITESPACE;
  return flags;
}

int unicode_to_byte(std::string_view text) {
  if (text.empty()) return -1;
  size_t offset = 0;
  uint32_t cpt;
  try {
    cpt = cpt_from_utf8(text, offset);
  } catch (const std::invalid_argument&) {
    return -1;
  }
  if (offset != text.size()) return -1;
  const ByteMap& map = byte_map();
  const auto it = map.to_byte.find(cpt);
  return it == map.to_byte.end() ? -1 : it->second;
}

std::vector<std::string> pretokenize_qwen2(std::string_view text) {
  return pretokenize_qwen_like(text, Rules::qwen2);
}

std::vector<std::string> pretokenize_granite(std::string_view text) {
  return pretokenize_qwen_like(text, Rules::granite);
}

std::vector<std::string> pretokenize_gpt2(std::string_view text) {
  return pretokenize_gpt2_like(text, /*byte_level=*/true);
}

std::vector<std::string> pretokenize_gpt2_raw_bytes(std::string_view text) {
  return pretokenize_gpt2_like(text, /*byte_level=*/false);
}

}  // namespace transcribe::unicode
