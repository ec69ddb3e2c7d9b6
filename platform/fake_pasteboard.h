#pragma once
// A clipboard and a focused application for tests: the application "types" whatever
// it reads from the clipboard when it gets the paste chord, unless told to ignore it.
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/pasteboard.h"

namespace platform::fakes {

class FakePasteboard : public Pasteboard {
 public:
  std::optional<std::string> read_text() override {
    std::lock_guard lk(mu_);
    if (lazy_) return lazy_text_;
    return text_;
  }
  std::int64_t publish_lazy(std::string text, std::function<void()> on_read,
                            std::function<void()> on_owner_change) override {
    std::function<void()> old_change;
    {
      std::lock_guard lk(mu_);
      if (refuse_publish) return 0;
      old_change = std::exchange(on_owner_change_, std::move(on_owner_change));
      lazy_ = true;
      lazy_text_ = std::move(text);
      on_read_ = std::move(on_read);
      ++count_;
    }
    if (old_change) old_change();
    return count_;
  }
  std::int64_t change_count() override {
    std::lock_guard lk(mu_);
    return count_;
  }
  std::expected<void, std::string> write_text(std::string_view text) override { return set(std::string(text)); }
  std::expected<void, std::string> clear() override { return set(std::nullopt); }

  // Another application asks for the text: through the promise while it is ours.
  std::optional<std::string> request_text() {
    std::function<void()> on_read;
    std::optional<std::string> out;
    {
      std::lock_guard lk(mu_);
      if (!lazy_) return text_;
      on_read = on_read_;
      out = lazy_text_;
    }
    if (on_read) on_read();
    return out;
  }
  // Another application copies something.
  void copy_from_elsewhere(std::string text) { (void)set(std::move(text)); }
  std::optional<std::string> contents() {
    std::lock_guard lk(mu_);
    return lazy_ ? lazy_text_ : text_;
  }
  bool owned_lazily() {
    std::lock_guard lk(mu_);
    return lazy_;
  }

  bool refuse_publish = false;

 private:
  std::expected<void, std::string> set(std::optional<std::string> text) {
    std::function<void()> change;
    {
      std::lock_guard lk(mu_);
      change = std::exchange(on_owner_change_, nullptr);
      lazy_ = false;
      on_read_ = nullptr;
      text_ = std::move(text);
      ++count_;
    }
    if (change) change();
    return {};
  }
  std::mutex mu_;
  bool lazy_ = false;
  std::string lazy_text_;
  std::optional<std::string> text_;
  std::function<void()> on_read_, on_owner_change_;
  std::int64_t count_ = 0;
};

// The focused application: reads the clipboard on the paste chord.
class FakeFocusedApp : public KeySynth {
 public:
  explicit FakeFocusedApp(std::shared_ptr<FakePasteboard> board) : board_(std::move(board)) {}
  std::expected<void, std::string> post_paste(bool terminal) override {
    std::lock_guard lk(mu);
    chords.push_back(terminal ? "ctrl+shift+v" : "ctrl+v");
    if (key_error) return std::unexpected(*key_error);
    if (copy_on_paste) board_->copy_from_elsewhere(*copy_on_paste);
    if (reads_on_paste)
      if (auto t = board_->request_text()) typed += *t;
    return {};
  }
  std::expected<void, std::string> post_backspace() override {
    std::lock_guard lk(mu);
    chords.push_back("backspace");
    if (key_error) return std::unexpected(*key_error);
    if (!typed.empty()) typed.pop_back();
    return {};
  }
  std::mutex mu;
  bool reads_on_paste = true;
  std::optional<std::string> key_error;
  std::optional<std::string> copy_on_paste;  // the user copies this just as the chord lands
  std::string typed;
  std::vector<std::string> chords;

 private:
  std::shared_ptr<FakePasteboard> board_;
};

}  // namespace platform::fakes
