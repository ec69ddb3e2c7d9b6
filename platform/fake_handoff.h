#pragma once
// Tests: a desktop that records every hand-off and answers as scripted.
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/handoff.h"

namespace platform {

class FakeHandoff : public Handoff {
 public:
  struct Compose {
    MailDraft draft;
    bool probe = false;
  };

  bool compose_email(const MailDraft& draft, bool probe) override {
    std::lock_guard lk(mu);
    composes.push_back({draft, probe});
    return mail_available;
  }
  std::expected<void, std::string> reveal(const std::filesystem::path& path) override {
    std::lock_guard lk(mu);
    reveals.push_back(path);
    if (reveal_error) return std::unexpected(*reveal_error);
    return {};
  }
  std::expected<void, std::string> open_folder(const std::filesystem::path& dir) override {
    std::lock_guard lk(mu);
    opened_folders.push_back(dir);
    if (open_error) return std::unexpected(*open_error);
    return {};
  }
  std::expected<void, std::string> copy_text(std::string_view text) override {
    std::lock_guard lk(mu);
    if (clipboard_error) return std::unexpected(*clipboard_error);
    clipboard = std::string(text);
    return {};
  }

  std::mutex mu;
  bool mail_available = true;
  std::optional<std::string> reveal_error, open_error, clipboard_error;
  std::vector<Compose> composes;
  std::vector<std::filesystem::path> reveals, opened_folders;
  std::optional<std::string> clipboard;
};

}  // namespace platform
