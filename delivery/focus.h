#pragma once
// What the system knows about the application and the text field being dictated
// into: the text around the caret at the end of a take, whether the field is a text
// input or a password field, the verified accessibility insert, the selection, and the
// frontmost application's identity. No read fails visibly: what cannot be read is none
// (or false, or unknown).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "delivery/paste.h"
#include "platform/accessibility.h"
#include "platform/ax_context.h"

namespace delivery::focus {

// Where the reads come from; both must outlive the calls.
struct Sources {
  platform::Accessibility* a11y = nullptr;
  platform::FrontmostApp* front = nullptr;
};

enum class Secure { Yes, No, Unknown };

// The verification's view of the element.
struct CaretSnapshot {
  std::optional<std::int64_t> char_count;
  std::optional<std::pair<std::int64_t, std::int64_t>> selection;
  bool operator==(const CaretSnapshot&) const = default;
};

inline constexpr std::size_t kBeforeLimit = 500;
inline constexpr std::size_t kSelectedLimit = 500;
inline constexpr std::size_t kAfterLimit = 200;

platform::focus::AxContext read_ax_context(const Sources& s, const std::optional<std::string>& bundle);

// Whether the focused element takes text. Where no element can be read (no
// accessibility bus, or an application that is not on it, such as a terminal), the
// focused window is the target and the paste is tried; only an element that is read
// and is plainly not a text input refuses. `why` says how it was judged: for the log,
// and on the copy card when it refuses.
struct FieldCheck {
  bool takes_text = true;
  std::string why;
};
FieldCheck should_auto_paste(const Sources& s);
Secure focused_is_secure(const Sources& s);
// The accessibility insert with its read-back (at most 520 ms of pauses). Worker thread.
paste::AxVerdict insert_selected_text(const Sources& s, std::string_view text);
std::optional<std::string> selected_text(const Sources& s);
std::optional<std::string> frontmost_bundle_id(const Sources& s);
std::optional<std::string> frontmost_bundle_path(const Sources& s);
std::optional<std::string> frontmost_app_name(const Sources& s);
// One of the browsers whose page address picks a dictation mode.
bool is_url_browser(std::string_view bundle);

// The first `caret` UTF-16 code units, decoded lossily, then their last `limit`
// characters.
std::string prefix_before_caret(std::string_view text, std::int64_t caret, std::size_t limit);
// After `start` UTF-16 code units, at most 2×`limit` units decoded lossily, then their
// first `limit` characters.
std::string suffix_after_caret(std::string_view text, std::int64_t start, std::size_t limit);
// The UTF-16 offset of the `chars`-th character of `text`.
std::int64_t utf16_offset(std::string_view text, std::int64_t chars);

CaretSnapshot caret_snapshot(platform::FocusedElement& e);
// The verdict on a write whose value never read back changed.
paste::AxVerdict settle_unverified(std::string_view reason, const CaretSnapshot& before,
                                   const std::vector<CaretSnapshot>& after);

}  // namespace delivery::focus
