#pragma once
// The tokens, words and segments of a session's last run as plain values, read through
// the C interface, for comparing with what a test expects; and the ids of tokens as the
// engine holds them.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "engine/core/engine.h"
#include "transcribe.h"

namespace transcribe::testutil {

// Every entry of one of the session's result lists, read through the C interface's
// count, init and get calls and kept as `view` makes it.
template <class Entry, class View>
std::vector<View> read_results(transcribe_session* s, int32_t (*count)(const transcribe_session*), void (*init)(Entry*),
                               transcribe_status (*get)(const transcribe_session*, int32_t, Entry*),
                               View (*view)(const Entry&)) {
  std::vector<View> v;
  for (int32_t i = 0; i < count(s); ++i) {
    Entry e;
    init(&e);
    EXPECT_EQ(get(s, i, &e), TRANSCRIBE_OK);
    v.push_back(view(e));
  }
  return v;
}

// One token of a session's last run as plain values, for comparing with what a test
// expects.
struct TokenView {
  int32_t id;
  std::string text;
  int64_t t0, t1;
  int32_t word;
  bool operator==(const TokenView&) const = default;
};

inline std::vector<TokenView> tokens_of(transcribe_session* s) {
  return read_results<transcribe_token, TokenView>(
      s, &transcribe_n_tokens, &transcribe_token_init, &transcribe_get_token,
      [](const transcribe_token& t) { return TokenView{t.id, t.text, t.t0_ms, t.t1_ms, t.word}; });
}

struct WordView {
  std::string text;
  int64_t t0, t1;
  int32_t first, count;  // the word's first token and how many it spans
  bool operator==(const WordView&) const = default;
};

inline std::vector<WordView> words_of(transcribe_session* s) {
  return read_results<transcribe_word, WordView>(
      s, &transcribe_n_words, &transcribe_word_init, &transcribe_get_word,
      [](const transcribe_word& w) { return WordView{w.text, w.t0_ms, w.t1_ms, w.first_token, w.n_tokens}; });
}

struct SegmentView {
  std::string text;
  int64_t t0, t1;
  bool operator==(const SegmentView&) const = default;
};

inline std::vector<SegmentView> segments_of(transcribe_session* s) {
  return read_results<transcribe_segment, SegmentView>(
      s, &transcribe_n_segments, &transcribe_segment_init, &transcribe_get_segment,
      [](const transcribe_segment& g) { return SegmentView{g.text, g.t0_ms, g.t1_ms}; });
}

// The ids of a result's tokens (a session's last result or one of its batch results).
inline std::vector<int32_t> ids_of(const std::vector<TokenEntry>& tokens) {
  std::vector<int32_t> ids;
  for (const TokenEntry& t : tokens) ids.push_back(t.id);
  return ids;
}

inline void PrintTo(const SegmentView& s, std::ostream* os) {
  *os << "{\"" << s.text << "\", " << s.t0 << ", " << s.t1 << "}";
}

}  // namespace transcribe::testutil
