#pragma once
// Scripted stand-ins for the frontmost application and its focused element. The
// element's state is shared, so a test keeps a handle on it while the code under test
// holds the element.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/accessibility.h"

namespace platform::fakes {

struct ElementState {
  std::optional<std::string> role = std::string("text");
  bool secure = false;
  std::optional<bool> editable = true;
  std::optional<std::string> value = std::string();
  std::optional<std::pair<std::int64_t, std::int64_t>> selection = std::pair<std::int64_t, std::int64_t>{0, 0};
  bool count_readable = true;
  bool settable = true;
  // The write: Done inserts into `value` (unless `swallow_writes`), or answers this.
  WriteResult write{};
  bool swallow_writes = false;  // accepts writes and changes nothing
  std::optional<std::string> page_address;
  std::vector<std::string> writes;
};

// Counts characters as UTF-8 code points.
inline std::int64_t code_points(const std::string& s) {
  std::int64_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

class FakeElement : public FocusedElement {
 public:
  explicit FakeElement(std::shared_ptr<ElementState> s) : s_(std::move(s)) {}
  std::optional<std::string> role() override { return s_->role; }
  bool secure() override { return s_->secure; }
  std::optional<bool> editable() override { return s_->editable; }
  std::optional<std::string> value() override { return s_->secure ? std::nullopt : s_->value; }
  std::optional<std::int64_t> char_count() override {
    if (!s_->count_readable || !s_->value) return std::nullopt;
    return code_points(*s_->value);
  }
  std::optional<std::pair<std::int64_t, std::int64_t>> selection() override { return s_->selection; }
  std::optional<std::string> selected_text() override {
    if (!s_->value || !s_->selection || s_->selection->second == 0) return std::nullopt;
    return s_->value->substr(byte_at(s_->selection->first), byte_at(s_->selection->first + s_->selection->second) -
                                                               byte_at(s_->selection->first));
  }
  bool text_settable() override { return s_->settable; }
  WriteResult replace_selection(std::string_view text) override {
    s_->writes.emplace_back(text);
    if (s_->write.code != WriteResult::Code::Done || s_->swallow_writes || !s_->value) return s_->write;
    const auto [start, len] = s_->selection.value_or(std::pair<std::int64_t, std::int64_t>{0, 0});
    const auto a = byte_at(start), b = byte_at(start + len);
    s_->value = s_->value->substr(0, a) + std::string(text) + s_->value->substr(b);
    if (s_->selection) s_->selection = {start + code_points(std::string(text)), 0};
    return s_->write;
  }
  std::optional<std::string> page_address() override { return s_->page_address; }

 private:
  std::size_t byte_at(std::int64_t chars) const {
    std::size_t i = 0;
    const auto& v = *s_->value;
    for (std::int64_t n = 0; i < v.size() && n < chars; ++n) {
      ++i;
      while (i < v.size() && (static_cast<unsigned char>(v[i]) & 0xC0) == 0x80) ++i;
    }
    return i;
  }
  std::shared_ptr<ElementState> s_;
};

class FakeAccessibility : public Accessibility {
 public:
  bool available() override { return up; }
  std::unique_ptr<FocusedElement> focused(int) override {
    if (!up || !element) return nullptr;
    return std::make_unique<FakeElement>(element);
  }
  FocusQuery query_focused(int pid) override {
    if (!answers) return {nullptr, false};
    return {focused(pid), true};
  }
  bool up = true;
  bool answers = true;  // false: focus queries time out
  std::shared_ptr<ElementState> element = std::make_shared<ElementState>();
};

class FakeFrontmost : public FrontmostApp {
 public:
  std::optional<FrontmostInfo> frontmost() override {
    std::lock_guard lk(mu);
    return front;
  }
  void set(std::optional<FrontmostInfo> f) {
    std::lock_guard lk(mu);
    front = std::move(f);
  }
  std::mutex mu;
  std::optional<FrontmostInfo> front;
};

}  // namespace platform::fakes
