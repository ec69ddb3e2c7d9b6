#pragma once
// The clipboard and synthesized keys, as the paste bridge needs them. Every call is
// made on the main thread (the GTK loop's thread for the live implementation).
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

class Pasteboard {
 public:
  virtual ~Pasteboard() = default;
  // The clipboard's plain text, when it has some.
  virtual std::optional<std::string> read_text() = 0;
  // Takes the clipboard with a promise of `text`, marked as a transient, concealed
  // item that clipboard managers leave out. `on_read` runs for every request of the
  // text itself (requests for the list of formats or for the markers do not count);
  // `on_owner_change` when another owner takes the clipboard. Returns the clipboard's
  // change count after publishing, or 0 when it could not be taken.
  virtual std::int64_t publish_lazy(std::string text, std::function<void()> on_read,
                                    std::function<void()> on_owner_change) = 0;
  // Grows by one each time the clipboard changes owner or content.
  virtual std::int64_t change_count() = 0;
  virtual std::expected<void, std::string> write_text(std::string_view text) = 0;
  virtual std::expected<void, std::string> clear() = 0;
};

class KeySynth {
 public:
  virtual ~KeySynth() = default;
  // The paste chord into the focused window: Ctrl+V, or Ctrl+Shift+V for terminals.
  virtual std::expected<void, std::string> post_paste(bool terminal) = 0;
  virtual std::expected<void, std::string> post_backspace() = 0;
  // Whether `type_text` can type a text as keys of its own, with no clipboard.
  virtual bool types_text() const { return false; }
  // Types `text` into the focused window as keys; the one call that may be made from a
  // worker thread (it takes a while for a long text).
  virtual std::expected<void, std::string> type_text(std::string_view /*text*/) {
    return std::unexpected(std::string("this keyboard cannot type text"));
  }
};

// The GTK clipboard (CLIPBOARD selection) of the process's default display.
std::shared_ptr<Pasteboard> make_gtk_pasteboard();
// XTest keys on the display named by DISPLAY; errors name what failed.
std::shared_ptr<KeySynth> make_xtest_keys();

}  // namespace platform
