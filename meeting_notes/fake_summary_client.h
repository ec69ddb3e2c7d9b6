#pragma once
// A scripted language model for the notes tests: answers queued per pass mode, token
// counts by whitespace-separated words, injectable failures and a cancel flag; and
// transcript segments.
#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/text.h"
#include "meeting_notes/summarize_records.h"

namespace meeting_notes::summarize::testing {

// A transcript segment with the fields the notes read.
inline storage::meetings::MeetingSegment segment(std::string text, double start = 0, std::int64_t track = 0) {
  storage::meetings::MeetingSegment s;
  s.text = std::move(text);
  s.start_seconds = start;
  s.track = track;
  return s;
}

class ScriptedClient : public SummaryClient {
 public:
  using Answer = std::expected<PassOutput, SummaryError>;

  // Queues an answer for the next pass of `mode` ("map", "headline", "reduce"); a mode
  // with nothing queued answers "protocol".
  void answer(const std::string& mode, Answer a) { answers_[mode].push_back(std::move(a)); }
  void answer_text(const std::string& mode, std::string text, bool truncated = false) {
    answer(mode, PassOutput{std::move(text), truncated});
  }

  std::expected<std::uint64_t, std::string> count_tokens(std::string_view text) override {
    ++counts;
    if (cancel) return std::unexpected(std::string(error_name(SummaryError::cancelled)));
    if (count_failure) return std::unexpected(*count_failure);
    if (token_override) return token_override(text);
    return base::text::words(text).size();
  }

  Answer generate(const polish::polish_protocol::PolishRequest& request) override {
    requests.push_back(request);
    if (cancel) return std::unexpected(SummaryError::cancelled);
    if (on_generate) on_generate(request);
    auto& queue = answers_[request.mode];
    if (queue.empty()) return std::unexpected(SummaryError::protocol);
    auto a = std::move(queue.front());
    queue.pop_front();
    return a;
  }

  std::string model_id() const override { return "scripted-model"; }
  bool cancelled() const override { return cancel.load(); }
  std::optional<std::uint64_t> model_load_ms() const override { return load_ms; }

  std::size_t sent(const std::string& mode) const {
    std::size_t n = 0;
    for (const auto& r : requests) n += r.mode == mode ? 1 : 0;
    return n;
  }

  std::vector<polish::polish_protocol::PolishRequest> requests;
  std::size_t counts = 0;
  std::atomic<bool> cancel{false};
  std::optional<std::string> count_failure;
  std::optional<std::uint64_t> load_ms;
  std::function<std::uint64_t(std::string_view)> token_override;
  std::function<void(const polish::polish_protocol::PolishRequest&)> on_generate;

 private:
  std::map<std::string, std::deque<Answer>> answers_;
};

}  // namespace meeting_notes::summarize::testing
