#pragma once
// The words and segments of a session's last run as plain values, read through the C
// interface, for comparing with what a test expects (tokens_of in session_testutil.h
// does the same for its tokens); and the ids of tokens as the engine holds them.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "engine/core/engine.h"
#include "transcribe.h"

namespace transcribe::testutil {

struct WordView {
  std::string text;
  int64_t t0, t1;
  int32_t first, count;  // the word's first token and how many it spans
  bool operator==(const WordView&) const = default;
};

inline std::vector<WordView> words_of(transcribe_session* s) {
  std::vector<WordView> v;
  for (int32_t i = 0; i < transcribe_n_words(s); ++i) {
    transcribe_word w;
    transcribe_word_init(&w);
    EXPECT_EQ(transcribe_get_word(s, i, &w), TRANSCRIBE_OK);
    v.push_back({w.text, w.t0_ms, w.t1_ms, w.first_token, w.n_tokens});
  }
  return v;
}

struct SegmentView {
  std::string text;
  int64_t t0, t1;
  bool operator==(const SegmentView&) const = default;
};

inline std::vector<SegmentView> segments_of(transcribe_session* s) {
  std::vector<SegmentView> v;
  for (int32_t i = 0; i < transcribe_n_segments(s); ++i) {
    transcribe_segment seg;
    transcribe_segment_init(&seg);
    EXPECT_EQ(transcribe_get_segment(s, i, &seg), TRANSCRIBE_OK);
    v.push_back({seg.text, seg.t0_ms, seg.t1_ms});
  }
  return v;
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
