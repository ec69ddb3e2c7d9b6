#pragma once
// Scriptable stand-ins for the seams of the history commands, for tests.
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "storage/history_commands.h"

namespace storage::history::fakes {

class FakeDelivery : public TextDelivery {
 public:
  std::expected<void, std::string> copy_text(std::string_view text) override {
    std::lock_guard lk(mu_);
    if (copy_error) return std::unexpected("clipboard write: " + *copy_error);
    copied.emplace_back(text);
    return {};
  }
  std::expected<void, std::string> copy_text_sequenced(std::string_view text) override { return copy_text(text); }
  PasteOutcome insert_take(std::string_view text) override {
    std::lock_guard lk(mu_);
    if (paste_throws) throw std::runtime_error(*paste_throws);
    pasted.emplace_back(text);
    return paste_outcome;
  }

  std::vector<std::string> copied, pasted;
  std::optional<std::string> copy_error;    // set: copies fail with this text
  std::optional<std::string> paste_throws;  // set: the paste task dies with this text
  PasteOutcome paste_outcome{"Pasted", true};

 private:
  std::mutex mu_;
};

class FakeErase : public EraseService {
 public:
  std::expected<EraseReport, std::string> clear_history_everywhere() override {
    ++clear_calls;
    return answer;
  }
  std::expected<EraseReport, std::string> delete_all_recordings() override {
    ++delete_recordings_calls;
    return answer;
  }

  std::expected<EraseReport, std::string> answer = EraseReport{};
  int clear_calls = 0, delete_recordings_calls = 0;
};

struct FakeLive : LiveState {
  bool dictation_recording() const override { return recording; }
  bool dictation_busy() const override { return busy; }
  bool meeting_recording() const override { return meeting; }
  bool recording = false, busy = false, meeting = false;
};

// Runs background tasks at once, on the calling thread.
inline const Spawn kRunInline = [](std::function<void()> task) { task(); };

}  // namespace storage::history::fakes
