#include "delivery/focus.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>
#include <thread>

#include <unistd.h>

#include <fmt/format.h>

#include "base/logging.h"
#include "base/text.h"
#include "dictation/modes.h"

namespace delivery::focus {

namespace {

using namespace std::chrono_literals;

constexpr char32_t kReplacement = 0xFFFD;

// UTF-8 → code points; a malformed sequence becomes U+FFFD.
std::u32string decode_utf8(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    const int n = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : -1;
    if (n < 0) {
      out.push_back(kReplacement);
      ++i;
      continue;
    }
    char32_t cp = n == 0 ? c : (c & (0x3F >> n));
    bool ok = true;
    for (int k = 1; k <= n; ++k) {
      if (i + k >= s.size() || (static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) {
        ok = false;
        break;
      }
      cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    }
    if (!ok || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
      out.push_back(kReplacement);
      ++i;
      continue;
    }
    out.push_back(cp);
    i += static_cast<std::size_t>(n) + 1;
  }
  return out;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::u16string to_utf16(const std::u32string& cps) {
  std::u16string out;
  out.reserve(cps.size());
  for (char32_t cp : cps) {
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

// UTF-16 units → code points; an unpaired surrogate becomes U+FFFD.
std::u32string from_utf16(std::u16string_view u) {
  std::u32string out;
  for (std::size_t i = 0; i < u.size(); ++i) {
    const char16_t c = u[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < u.size() && u[i + 1] >= 0xDC00 && u[i + 1] <= 0xDFFF) {
      out.push_back(0x10000 + ((static_cast<char32_t>(c) - 0xD800) << 10) + (u[i + 1] - 0xDC00));
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      out.push_back(kReplacement);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string encode(std::u32string_view cps) {
  std::string out;
  for (char32_t cp : cps) append_utf8(out, cp);
  return out;
}

std::size_t clamp_units(std::int64_t v, std::size_t size) {
  if (v <= 0) return 0;
  return std::min(static_cast<std::size_t>(v), size);
}

// The frontmost application's process, or 0 (any application) when none is known.
int frontmost_pid(const Sources& s) {
  if (s.front)
    if (auto f = s.front->frontmost()) return f->pid;
  return 0;
}

std::unique_ptr<platform::FocusedElement> focused_element(const Sources& s) {
  if (!s.a11y || !s.a11y->available()) return nullptr;
  return s.a11y->focused(frontmost_pid(s));
}

std::string first_chars(std::string_view text, std::size_t limit) {
  auto cps = decode_utf8(text);
  if (cps.size() > limit) cps.resize(limit);
  return encode(cps);
}

bool moved(const CaretSnapshot& a, const CaretSnapshot& b) {
  if (a.selection && b.selection && *a.selection != *b.selection) return true;
  if (a.char_count && b.char_count && *a.char_count != *b.char_count) return true;
  return false;
}

}  // namespace

std::string prefix_before_caret(std::string_view text, std::int64_t caret, std::size_t limit) {
  const auto units = to_utf16(decode_utf8(text));
  auto cps = from_utf16(std::u16string_view(units).substr(0, clamp_units(caret, units.size())));
  if (cps.size() > limit) cps.erase(0, cps.size() - limit);
  return encode(cps);
}

std::string suffix_after_caret(std::string_view text, std::int64_t start, std::size_t limit) {
  const auto units = to_utf16(decode_utf8(text));
  const auto from = clamp_units(start, units.size());
  auto cps = from_utf16(std::u16string_view(units).substr(from, 2 * limit));
  if (cps.size() > limit) cps.resize(limit);
  return encode(cps);
}

std::int64_t utf16_offset(std::string_view text, std::int64_t chars) {
  const auto cps = decode_utf8(text);
  std::int64_t units = 0;
  const auto n = static_cast<std::size_t>(std::clamp<std::int64_t>(chars, 0, static_cast<std::int64_t>(cps.size())));
  for (std::size_t i = 0; i < n; ++i) units += cps[i] >= 0x10000 ? 2 : 1;
  // A caret past the end still counts from the end, as the field would report it.
  if (chars > static_cast<std::int64_t>(cps.size())) units += chars - static_cast<std::int64_t>(cps.size());
  return units;
}

bool is_url_browser(std::string_view bundle) {
  // The identifiers of the browsers on other desktops, and the window classes of the
  // same browsers here.
  static constexpr std::array<std::string_view, 8> browsers = {
      "com.google.chrome", "com.apple.safari", "org.mozilla.firefox", "google-chrome",
      "chromium",          "chromium-browser", "firefox",             "firefox-esr"};
  const auto b = base::text::ascii_lower(base::text::trim_ascii(bundle));
  return std::find(browsers.begin(), browsers.end(), b) != browsers.end();
}

platform::focus::AxContext read_ax_context(const Sources& s, const std::optional<std::string>& bundle) {
  platform::focus::AxContext ctx;
  const bool browser = bundle && is_url_browser(*bundle);
  auto e = focused_element(s);
  if (!e) return ctx;
  if (!e->secure()) {
    auto value = e->value();
    auto sel = e->selection();
    if (sel && sel->first < 0) sel.reset();
    if (value && sel) {
      const auto len = std::max<std::int64_t>(sel->second, 0);
      const auto start = utf16_offset(*value, sel->first);
      const auto end = utf16_offset(*value, sel->first > std::numeric_limits<std::int64_t>::max() - len
                                                ? std::numeric_limits<std::int64_t>::max()
                                                : sel->first + len);
      ctx.before_caret = prefix_before_caret(*value, start, kBeforeLimit);
      ctx.after_caret = suffix_after_caret(*value, end, kAfterLimit);
    }
    if (auto st = e->selected_text(); st && !st->empty()) ctx.selected_text = first_chars(*st, kSelectedLimit);
  }
  // A password field still tells which page it is on.
  if (browser)
    if (auto address = e->page_address()) ctx.url_mode = dictation::mode_for_browser_url(*address);
  return ctx;
}

namespace {

bool looks_like_text_input(platform::FocusedElement& e) {
  if (e.editable().value_or(false)) return true;
  const auto role = e.role();
  if (!role) return false;
  static constexpr std::array<std::string_view, 7> inputs = {"entry",       "text",          "password text", "combo box",
                                                             "document web", "document text", "terminal"};
  if (std::find(inputs.begin(), inputs.end(), *role) != inputs.end()) return true;
  const auto l = base::text::ascii_lower(*role);
  return l.find("text") != std::string::npos || l.find("field") != std::string::npos ||
         l.find("entry") != std::string::npos;
}

// "gedit" or "the application in front", for the sentences below.
std::string front_words(const std::optional<platform::FrontmostInfo>& f) {
  return f && !f->app_id.empty() ? f->app_id : std::string("the application in front");
}

}  // namespace

FieldCheck should_auto_paste(const Sources& s) {
  if (!s.a11y || !s.a11y->available())
    return {true, "no accessibility bus answers, so the focused window is pasted into"};
  const auto front = s.front ? s.front->frontmost() : std::nullopt;
  // Murmel's own pages (the first-run "Try it" box) live in a web process whose elements
  // its window does not show on the bus: the paste is tried there and its read confirms it.
  if (front && front->pid == ::getpid())
    return {true, "Murmel's own window is in front; its pages are not read here, so the paste is tried"};
  auto q = s.a11y->query_focused(front ? front->pid : 0);
  // A focused application too busy to answer in time is still there to paste into.
  if (!q.answered) return {true, "the focus query was not answered in time, so the paste is tried"};
  if (!q.element)
    return {true, fmt::format("{} shows no focused element on the accessibility bus, so its focused window is "
                              "pasted into",
                              front_words(front))};
  if (looks_like_text_input(*q.element)) return {true, "the focused element takes text"};
  const std::string role = q.element->role().value_or("unknown");
  return {false, fmt::format("the focused element of {} (role \"{}\") does not take text", front_words(front), role)};
}

Secure focused_is_secure(const Sources& s) {
  auto e = focused_element(s);
  if (!e) return Secure::Unknown;
  return e->secure() ? Secure::Yes : Secure::No;
}

CaretSnapshot caret_snapshot(platform::FocusedElement& e) { return {e.char_count(), e.selection()}; }

paste::AxVerdict settle_unverified(std::string_view reason, const CaretSnapshot& before,
                                   const std::vector<CaretSnapshot>& after) {
  for (const auto& a : after)
    if (moved(before, a)) return paste::AxVerdict::confirmed();
  if (!after.empty()) {
    const auto& last = after.back();
    if ((last.char_count && before.char_count) || (last.selection && before.selection))
      return paste::AxVerdict::refused(
          fmt::format("{}: {}; neither AXNumberOfCharacters nor AXSelectedTextRange moved within {}ms",
                      "ax_unverified_unchanged", reason, 400));
  }
  return paste::AxVerdict::unverified(fmt::format(
      "{}; AXNumberOfCharacters/AXSelectedTextRange unreadable, so the re-read cannot prove nothing landed", reason));
}

paste::AxVerdict insert_selected_text(const Sources& s, std::string_view text) {
  auto e = focused_element(s);
  if (!e) return paste::AxVerdict::refused("no focused element (AX error 0)");
  if (!e->text_settable()) return paste::AxVerdict::refused("AXSelectedText is not settable (AX error 0)");
  const auto v0 = e->value();
  if (!v0) return paste::AxVerdict::refused("AXValue is unreadable, so an AX insert could not be verified");
  const auto s0 = caret_snapshot(*e);

  const auto w = e->replace_selection(text);
  using St = platform::WriteResult::Code;
  switch (w.code) {
    case St::Done: break;
    case St::TimedOut:
      return paste::AxVerdict::unverified(
          fmt::format("setting AXSelectedText timed out ({}); a busy target may still apply it", w.detail));
    case St::Refused:
      return paste::AxVerdict::refused(fmt::format("setting AXSelectedText was refused ({})", w.detail));
    case St::Failed:
      return paste::AxVerdict::unverified(fmt::format(
          "setting AXSelectedText returned an error ({}), which does not prove nothing was written", w.detail));
  }

  for (int i = 0; i < 5; ++i) {
    if (i > 0) std::this_thread::sleep_for(30ms);
    if (auto v = e->value(); v && *v != *v0) return paste::AxVerdict::confirmed();
  }
  std::vector<CaretSnapshot> after;
  for (int i = 0; i < 8; ++i) {
    std::this_thread::sleep_for(50ms);
    after.push_back(caret_snapshot(*e));
    if (moved(s0, after.back())) break;
  }
  return settle_unverified("the element accepted AXSelectedText but its value never read back changed", s0, after);
}

std::optional<std::string> selected_text(const Sources& s) {
  auto e = focused_element(s);
  if (!e) return std::nullopt;
  auto t = e->selected_text();
  if (!t || base::text::trim_ascii(*t).empty()) return std::nullopt;
  return t;
}

std::optional<std::string> frontmost_bundle_id(const Sources& s) {
  if (!s.front) return std::nullopt;
  auto f = s.front->frontmost();
  if (!f || f->app_id.empty()) return std::nullopt;
  return f->app_id;
}

std::optional<std::string> frontmost_bundle_path(const Sources& s) {
  if (!s.front) return std::nullopt;
  auto f = s.front->frontmost();
  if (!f || !f->path || f->path->empty()) return std::nullopt;
  return f->path;
}

std::optional<std::string> frontmost_app_name(const Sources& s) {
  if (!s.front) return std::nullopt;
  auto f = s.front->frontmost();
  if (!f || !f->name || f->name->empty()) return std::nullopt;
  return f->name;
}

}  // namespace delivery::focus
