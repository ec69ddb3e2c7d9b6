#include "polish/polish_planner.h"

#include <algorithm>
#include <optional>

#include "base/text.h"

namespace polish {

namespace {

struct Piece {
  std::string_view prefix;
  std::string_view body;
};

struct Pending {
  PolishChunk chunk;
  std::size_t words = 0;
};

std::size_t words_in(std::string_view s) {
  return base::text::words(s).size();
}

// A white-space run of `text` starting at `i`: its end.
std::size_t space_run_end(std::string_view text, std::size_t i) {
  while (i < text.size()) {
    std::size_t next = i;
    if (!base::text::is_space(base::text::next(text, next))) break;
    i = next;
  }
  return i;
}

bool is_terminator(std::int32_t c) { return c == '.' || c == '!' || c == '?'; }

bool is_closing_mark(std::int32_t c) {
  switch (c) {
    case '"': case '\'': case ')': case ']': case '}': case 0x00BB: case 0x2019: case 0x201D: return true;
    default: return false;
  }
}

// Paragraphs: white-space runs holding two or more line feeds separate them.
std::vector<Piece> paragraphs(std::string_view text) {
  std::vector<Piece> out;
  if (text.empty()) return out;
  const std::size_t first = space_run_end(text, 0);
  if (first == text.size()) return {{text, {}}};
  std::size_t last = base::text::trim_end(text).size();  // one past the last non-white-space byte
  std::string_view prefix = text.substr(0, first);
  std::size_t body_start = first;
  for (std::size_t i = first; i < last;) {
    std::size_t next = i;
    if (!base::text::is_space(base::text::next(text, next))) {
      i = next;
      continue;
    }
    const std::size_t run_end = space_run_end(text, i);
    const auto run = text.substr(i, run_end - i);
    if (std::count(run.begin(), run.end(), '\n') >= 2) {
      out.push_back({prefix, text.substr(body_start, i - body_start)});
      prefix = run;
      body_start = run_end;
    }
    i = run_end;
  }
  out.push_back({prefix, text.substr(body_start, last - body_start)});
  if (last < text.size()) out.push_back({text.substr(last), {}});
  return out;
}

// Sentences of a body: a white-space run after a terminator (and any closing marks) ends one.
std::vector<Piece> sentences(std::string_view body) {
  std::vector<Piece> out;
  std::string_view prefix;
  std::size_t start = 0;
  bool terminated = false;
  for (std::size_t i = 0; i < body.size();) {
    std::size_t next = i;
    const auto c = base::text::next(body, next);
    if (!base::text::is_space(c)) {
      if (is_terminator(c))
        terminated = true;
      else if (!is_closing_mark(c))
        terminated = false;
      i = next;
      continue;
    }
    const std::size_t run_end = space_run_end(body, i);
    if (terminated && run_end < body.size()) {
      out.push_back({prefix, body.substr(start, i - start)});
      prefix = body.substr(i, run_end - i);
      start = run_end;
    }
    terminated = false;
    i = run_end;
  }
  out.push_back({prefix, body.substr(start)});
  return out;
}

// A sentence of more than n words cut before words n+1, 2n+1, ...; the run at each cut
// becomes the next piece's prefix.
void cut_into(std::vector<Piece>& out, Piece sentence, std::size_t n) {
  const auto body = sentence.body;
  std::size_t words = 0, start = 0;
  std::string_view prefix = sentence.prefix;
  for (std::size_t i = 0; i < body.size();) {
    std::size_t next = i;
    if (base::text::is_space(base::text::next(body, next))) {
      const std::size_t run_end = space_run_end(body, i);
      if (run_end < body.size() && ++words % n == 0) {
        out.push_back({prefix, body.substr(start, i - start)});
        prefix = body.substr(i, run_end - i);
        start = run_end;
      }
      i = run_end;
    } else {
      i = next;
    }
  }
  out.push_back({prefix, body.substr(start)});
}

}  // namespace

std::vector<PolishChunk> plan_polish_chunks_with(std::string_view text, std::size_t max_words) {
  const std::size_t n = max_words < 1 ? 1 : max_words;
  std::vector<PolishChunk> out;
  std::optional<Pending> pending;
  const auto flush = [&] {
    if (pending) out.push_back(std::move(pending->chunk));
    pending.reset();
  };

  for (const auto& para : paragraphs(text)) {
    if (para.body.empty()) {
      flush();
      out.push_back({std::string(para.prefix), {}});
      continue;
    }
    const std::size_t words = words_in(para.body);
    if (words <= n) {
      if (!pending) {
        pending = Pending{{std::string(para.prefix), std::string(para.body)}, words};
      } else if (pending->words + words > n) {
        flush();
        pending = Pending{{std::string(para.prefix), std::string(para.body)}, words};
      } else {
        pending->chunk.body.append(para.prefix).append(para.body);
        pending->words += words;
      }
      continue;
    }

    flush();
    std::vector<Piece> pieces;
    for (const auto& s : sentences(para.body)) {
      if (words_in(s.body) > n)
        cut_into(pieces, s, n);
      else
        pieces.push_back(s);
    }
    std::vector<Pending> packed;
    for (const auto& p : pieces) {
      const std::size_t w = words_in(p.body);
      if (packed.empty() || (packed.back().words > 0 && packed.back().words + w > n)) {
        packed.push_back({{std::string(p.prefix), std::string(p.body)}, w});
      } else {
        packed.back().chunk.body.append(p.prefix).append(p.body);
        packed.back().words += w;
      }
    }
    packed.front().chunk.prefix.insert(0, para.prefix);
    for (std::size_t i = 0; i + 1 < packed.size(); ++i) out.push_back(std::move(packed[i].chunk));
    pending = std::move(packed.back());
  }
  flush();
  return out;
}

}  // namespace polish
