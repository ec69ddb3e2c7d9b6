#pragma once
// A scripted backend for the routing's tests: a clipboard, a frontmost application,
// verdicts to answer, and a record of what the routing asked for.
#include <optional>
#include <string>
#include <vector>

#include "delivery/paste.h"

namespace delivery::paste::fakes {

class FakeBackend : public InsertBackend {
 public:
  std::expected<void, std::string> copy(std::string_view text) override {
    calls.push_back("copy");
    if (copy_error) return std::unexpected(*copy_error);
    clipboard = std::string(text);
    return {};
  }
  std::optional<std::string> frontmost_app() override { return front; }
  bool frontmost_has_electron() override { return electron; }
  bool target_is_secure() override { return secure; }
  std::optional<std::string> field_refusal() override { return refusal; }
  AxVerdict ax_insert(std::string_view) override {
    calls.push_back("ax_insert");
    return ax;
  }
  PasteVerdict paste_bridge(std::string_view) override {
    calls.push_back("paste_bridge");
    if (bridge_changes_clipboard) clipboard = "user's own copy";
    return bridge;
  }
  std::expected<void, std::string> post_delete() override {
    calls.push_back("post_delete");
    if (delete_error) return std::unexpected(*delete_error);
    return {};
  }
  void show_copy_card(CopyCard card) override { cards.push_back(std::move(card)); }
  std::expected<void, std::string> deliver_to_note(std::string_view id, std::string_view text) override {
    calls.push_back("deliver_to_note");
    if (note_error) return std::unexpected(*note_error);
    notes.emplace_back(std::string(id), std::string(text));
    return {};
  }
  std::string no_receipt_detail(std::string_view reason) override { return std::string(reason); }
  std::string product() override { return product_name; }

  std::optional<std::string> clipboard = std::string("prior");
  std::optional<std::string> copy_error, delete_error, note_error;
  std::optional<std::string> front;
  std::optional<std::string> refusal;
  bool electron = false, secure = false, bridge_changes_clipboard = false;
  AxVerdict ax = AxVerdict::confirmed();
  PasteVerdict bridge = PasteVerdict::receipt(12);
  std::string product_name = "Murmel";
  std::vector<std::string> calls;
  std::vector<CopyCard> cards;
  std::vector<std::pair<std::string, std::string>> notes;
};

}  // namespace delivery::paste::fakes
