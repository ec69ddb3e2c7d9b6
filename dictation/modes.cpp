#include "dictation/modes.h"

#include <array>
#include <span>
#include <vector>

#include "base/text.h"

namespace dictation {
namespace {

struct AppGroup {
  platform::focus::DictationMode mode;
  std::vector<std::string_view> fragments;
};

const std::array<std::string_view, 10> kBrowsers = {"chrome", "chromium", "safari", "firefox", "com.microsoft.edge",
                                                    "microsoft edge", "brave", "vivaldi", "opera",
                                                    "company.thebrowser"};

// The application text is the name of the application in front (its desktop entry's
// name, else its window class), so each group also lists the usual Linux programs of
// its kind by the fragments their names and classes share.
const std::vector<AppGroup>& app_groups() {
  static const std::vector<AppGroup> groups = {
      {platform::focus::DictationMode::Plain, {kBrowsers.begin(), kBrowsers.end()}},
      {platform::focus::DictationMode::Code,
       {"terminal", "iterm", "ghostty", "alacritty", "code", "xcode", "cursor", "zed", "jetbrains", "sublime", "warp",
        // Linux terminals ("terminal" already covers GNOME's, Xfce's, MATE's, LXDE's and Qt's)
        "xterm", "rxvt", "konsole", "kitty", "tilix", "terminator", "terminology", "wezterm", "guake", "yakuake",
        "tilda", "sakura", "kgx", "console"}},
      {platform::focus::DictationMode::Email,
       {"gmail", "outlook", "superhuman", "airmail", "mail",
        // Linux mail clients ("mail" already covers KMail, Claws Mail and Mailspring)
        "thunderbird", "betterbird", "evolution", "geary", "sylpheed", "balsa", "mutt"}},
      {platform::focus::DictationMode::Document, {"textedit", "docs", "word", "pages", "notion"}},
      {platform::focus::DictationMode::Notes,
       {"notes", "bear", "obsidian",
        // Linux note applications
        "gnote", "tomboy", "joplin", "xournal", "cherrytree", "zim desktop wiki", "simplenote", "logseq", "bijiben",
        "kjots"}},
      {platform::focus::DictationMode::Chat,
       {"slack", "discord", "messages", "mobilesms", "imessage", "telegram", "whatsapp", "signal"}},
  };
  return groups;
}

constexpr std::array<std::string_view, 8> kWebMailHosts = {
    "mail.google.com",  "outlook.live.com", "outlook.office.com", "outlook.office365.com",
    "mail.yahoo.com",   "mail.proton.me",   "app.fastmail.com",   "mail.zoho.com"};
constexpr std::array<std::string_view, 7> kDocumentHosts = {
    "notion.so", "coda.io", "quip.com", "paper.dropbox.com", "atlassian.net", "evernote.com", "onenote.com"};
// Only the word-processor documents of this office suite; its sheets and slides are not prose.
constexpr std::string_view kOfficeHost = "docs.google.com";
constexpr std::string_view kOfficeDocumentPath = "/document/";
constexpr std::array<std::string_view, 8> kChatHosts = {
    "app.slack.com",     "discord.com",   "web.whatsapp.com", "web.telegram.org",
    "teams.microsoft.com", "messenger.com", "chat.google.com",  "app.element.io"};

std::optional<platform::focus::DictationMode> pinned(std::string_view setting) {
  std::string word = base::text::lower(base::text::trim(setting));
  if (word == "list") return platform::focus::DictationMode::List;
  if (word == "code") return platform::focus::DictationMode::Code;
  if (word == "plain") return platform::focus::DictationMode::Plain;
  if (word == "email") return platform::focus::DictationMode::Email;
  if (word == "notes") return platform::focus::DictationMode::Notes;
  return std::nullopt;
}

bool is_browser(std::string_view app) {
  std::string lowered = base::text::lower(app);
  for (auto fragment : kBrowsers)
    if (lowered.find(fragment) != std::string::npos) return true;
  return false;
}

bool host_matches(std::string_view host, std::string_view entry) {
  if (host == entry) return true;
  return host.size() > entry.size() && host.ends_with(entry) && host[host.size() - entry.size() - 1] == '.';
}

bool host_in(std::string_view host, std::span<const std::string_view> list) {
  for (auto entry : list)
    if (host_matches(host, entry)) return true;
  return false;
}

bool starts_with_any(std::string_view line, std::span<const std::string_view> prefixes) {
  for (auto p : prefixes)
    if (line.starts_with(p)) return true;
  return false;
}

}  // namespace

platform::focus::DictationMode mode_for_app(std::string_view app) {
  std::string lowered = base::text::lower(app);
  for (const auto& group : app_groups())
    for (auto fragment : group.fragments)
      if (lowered.find(fragment) != std::string::npos) return group.mode;
  return platform::focus::DictationMode::Plain;
}

platform::focus::DictationMode resolve_mode(std::string_view setting, std::string_view app) {
  if (auto pin = pinned(setting)) return *pin;
  return mode_for_app(app);
}

platform::focus::DictationMode resolve_mode_with_context(
    std::string_view setting, std::string_view app, const std::optional<std::string>& before_caret,
    std::optional<platform::focus::DictationMode> url_mode) {
  platform::focus::DictationMode mode = resolve_mode(setting, app);
  if (pinned(setting) || mode != platform::focus::DictationMode::Plain) return mode;
  if (is_browser(app) && url_mode) return *url_mode;
  return mode_hint_from_context(before_caret).value_or(platform::focus::DictationMode::Plain);
}

std::optional<platform::focus::DictationMode> mode_hint_from_context(
    const std::optional<std::string>& before_caret) {
  static constexpr std::array<std::string_view, 12> kHeadersAndSignOffs = {
      "subject:", "to:", "cc:", "bcc:", "best,", "best regards", "kind regards", "regards,",
      "thanks,", "thank you,", "sincerely,", "cheers,"};
  static constexpr std::array<std::string_view, 7> kGreetings = {
      "dear ", "hi ", "hello ", "hey ", "good morning", "good afternoon", "good evening"};
  if (!before_caret) return std::nullopt;
  for (auto line : base::text::lines(*before_caret)) {
    std::string lowered = base::text::lower(base::text::trim(line));
    if (base::text::char_count(lowered) >= 3) {
      if (starts_with_any(lowered, kHeadersAndSignOffs)) return platform::focus::DictationMode::Email;
      if (starts_with_any(lowered, kGreetings) && (lowered.back() == ',' || lowered.back() == '!'))
        return platform::focus::DictationMode::Email;
    }
  }
  return std::nullopt;
}

std::optional<platform::focus::DictationMode> mode_for_browser_url(std::string_view address) {
  address = base::text::trim(address);
  std::size_t sep = address.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  std::string_view scheme = address.substr(0, sep);
  if (!base::text::ascii_iequals(scheme, "http") && !base::text::ascii_iequals(scheme, "https")) return std::nullopt;

  std::string_view rest = address.substr(sep + 3);
  std::size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view after_host = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  authority = authority.substr(0, authority.find(':'));
  while (!authority.empty() && authority.back() == '.') authority.remove_suffix(1);
  if (authority.empty()) return std::nullopt;
  std::string host = base::text::ascii_lower(authority);

  if (host_in(host, kWebMailHosts)) return platform::focus::DictationMode::Email;
  if (host_in(host, kDocumentHosts)) return platform::focus::DictationMode::Document;
  if (host_matches(host, kOfficeHost)) {
    if (after_host.starts_with(kOfficeDocumentPath)) return platform::focus::DictationMode::Document;
    return std::nullopt;
  }
  if (host_in(host, kChatHosts)) return platform::focus::DictationMode::Chat;
  return std::nullopt;
}

}  // namespace dictation
