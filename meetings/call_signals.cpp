#include "meetings/call_signals.h"

#include <unistd.h>

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "base/logging.h"
#include "base/text.h"

namespace meetings::call_signals {
namespace {

constexpr std::string_view kTarget = "murmel::call_signals";

using nlohmann::json;

// The catalog as compiled in. Every row is unconfirmed on a real call until someone
// checks it, so "verified" is false throughout.
constexpr std::string_view kBuiltin = R"json({
  "version": 1,
  "note": "Call applications and how their calls show. Rows are tried in order; the first match wins.",
  "apps": [
    {"bundle_id": "us.zoom.xos", "name": "Zoom", "kind": "native", "verified": false, "helpers": ["us.zoom."]},
    {"bundle_id": "com.microsoft.teams2", "name": "Microsoft Teams", "kind": "native", "verified": false,
     "helpers": ["com.microsoft.teams2"]},
    {"bundle_id": "com.apple.FaceTime", "name": "FaceTime", "kind": "system_daemon", "verified": false,
     "helpers": ["com.apple.avconferenced"]},
    {"bundle_id": "com.apple.mobilephone", "name": "Phone", "kind": "system_daemon", "verified": false,
     "helpers": ["com.apple.TelephonyUtilities", "com.apple.callservicesd"]},
    {"bundle_id": "com.apple.ScreenContinuity", "name": "iPhone Mirroring", "kind": "native", "verified": false,
     "helpers": ["com.apple.ScreenContinuity"]},
    {"bundle_id": "com.tinyspeck.slackmacgap", "name": "Slack", "kind": "native", "verified": false,
     "helpers": ["com.tinyspeck.slackmacgap"]},
    {"bundle_id": "com.hnc.Discord", "name": "Discord", "kind": "native", "verified": false,
     "helpers": ["com.hnc.Discord"]},
    {"bundle_id": "net.whatsapp.WhatsApp", "name": "WhatsApp", "kind": "native", "verified": false,
     "helpers": ["net.whatsapp.WhatsApp"]},
    {"bundle_id": "Cisco-Systems.Spark", "name": "Webex", "kind": "native", "verified": false,
     "helpers": ["Cisco-Systems.Spark", "com.cisco.webex"]},
    {"bundle_id": "com.google.Chrome", "name": "Google Chrome", "kind": "browser", "verified": false,
     "helpers": ["com.google.Chrome.helper"],
     "title_patterns": [
       {"id": "meet", "name": "Google Meet", "contains": ["Meet - ", "Meet \u2013 ", "Google Meet"]},
       {"id": "teams_web", "name": "Microsoft Teams", "contains": ["Microsoft Teams"]},
       {"id": "zoom_web", "name": "Zoom", "contains": ["Zoom Meeting", "Zoom Workplace"]},
       {"id": "webex_web", "name": "Webex", "contains": ["Webex"]}]},
    {"bundle_id": "com.microsoft.edgemac", "name": "Microsoft Edge", "kind": "browser", "verified": false,
     "helpers": ["com.microsoft.edgemac.helper"],
     "title_patterns": [
       {"id": "meet", "name": "Google Meet", "contains": ["Meet - ", "Meet \u2013 ", "Google Meet"]},
       {"id": "teams_web", "name": "Microsoft Teams", "contains": ["Microsoft Teams"]},
       {"id": "zoom_web", "name": "Zoom", "contains": ["Zoom Meeting", "Zoom Workplace"]}]},
    {"bundle_id": "com.brave.Browser", "name": "Brave", "kind": "browser", "verified": false,
     "helpers": ["com.brave.Browser.helper"],
     "title_patterns": [
       {"id": "meet", "name": "Google Meet", "contains": ["Meet - ", "Meet \u2013 ", "Google Meet"]},
       {"id": "teams_web", "name": "Microsoft Teams", "contains": ["Microsoft Teams"]}]},
    {"bundle_id": "company.thebrowser.Browser", "name": "Arc", "kind": "browser", "verified": false,
     "helpers": ["company.thebrowser.browser.helper"],
     "title_patterns": [
       {"id": "meet", "name": "Google Meet", "contains": ["Meet - ", "Meet \u2013 ", "Google Meet"]},
       {"id": "teams_web", "name": "Microsoft Teams", "contains": ["Microsoft Teams"]}]},
    {"bundle_id": "com.apple.Safari", "name": "Safari", "kind": "browser", "verified": false,
     "helpers": ["com.apple.WebKit.GPU"], "helper_needs_title": true,
     "title_patterns": [
       {"id": "meet", "name": "Google Meet", "contains": ["Meet - ", "Meet \u2013 ", "Google Meet"]},
       {"id": "teams_web", "name": "Microsoft Teams", "contains": ["Microsoft Teams"]},
       {"id": "zoom_web", "name": "Zoom", "contains": ["Zoom Meeting", "Zoom Workplace"]}]}
  ]
})json";

struct Bad {
  std::string what;
};

const json& field(const json& obj, std::string_view key, std::string_view where) {
  auto it = obj.find(key);
  if (it == obj.end()) throw Bad{fmt::format("{}missing field `{}`", where, key)};
  return *it;
}

std::string str(const json& v, std::string_view key, std::string_view where) {
  if (!v.is_string()) throw Bad{fmt::format("{}`{}` must be a string", where, key)};
  return v.get<std::string>();
}

bool boolean(const json& v, std::string_view key, std::string_view where) {
  if (!v.is_boolean()) throw Bad{fmt::format("{}`{}` must be a boolean", where, key)};
  return v.get<bool>();
}

std::vector<std::string> strings(const json& v, std::string_view key, std::string_view where) {
  if (!v.is_array()) throw Bad{fmt::format("{}`{}` must be a list of strings", where, key)};
  std::vector<std::string> out;
  for (const auto& e : v) out.push_back(str(e, key, where));
  return out;
}

const json& object(const json& v, std::string_view where) {
  if (!v.is_object()) throw Bad{fmt::format("{}must be an object", where)};
  return v;
}

CallAppKind kind_of(const json& v, std::string_view where) {
  const auto s = str(v, "kind", where);
  if (s == "native") return CallAppKind::native;
  if (s == "browser") return CallAppKind::browser;
  if (s == "system_daemon") return CallAppKind::system_daemon;
  throw Bad{fmt::format("{}unknown kind `{}` (expected native, browser or system_daemon)", where, s)};
}

CatalogApp row_of(const json& v, std::size_t i) {
  const auto where = fmt::format("apps[{}]: ", i);
  object(v, where);
  CatalogApp row;
  row.bundle_id = str(field(v, "bundle_id", where), "bundle_id", where);
  row.name = str(field(v, "name", where), "name", where);
  row.kind = kind_of(field(v, "kind", where), where);
  row.verified = boolean(field(v, "verified", where), "verified", where);
  if (auto it = v.find("helpers"); it != v.end()) row.helpers = strings(*it, "helpers", where);
  if (auto it = v.find("helper_needs_title"); it != v.end())
    row.helper_needs_title = boolean(*it, "helper_needs_title", where);
  if (auto it = v.find("title_patterns"); it != v.end()) {
    if (!it->is_array()) throw Bad{where + "`title_patterns` must be a list"};
    std::size_t j = 0;
    for (const auto& p : *it) {
      const auto at = fmt::format("apps[{}].title_patterns[{}]: ", i, j++);
      object(p, at);
      row.title_patterns.push_back({str(field(p, "id", at), "id", at), str(field(p, "name", at), "name", at),
                                    strings(field(p, "contains", at), "contains", at)});
    }
  }
  return row;
}

bool istarts_with(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && base::text::ascii_iequals(s.substr(0, prefix.size()), prefix);
}

std::string_view ax_text(AxSource a) {
  switch (a) {
    case AxSource::murmel: return "murmel";
    case AxSource::terminal: return "terminal";
    case AxSource::unknown: break;
  }
  return "unknown";
}

// One process tied to a row.
struct Tie {
  const CatalogApp* row;
  std::int32_t pid;
  Via via;
};

const RunningApp* running_with_pid(const CallSnapshot& s, std::int32_t pid) {
  for (const auto& a : s.running_apps)
    if (a.pid == pid) return &a;
  return nullptr;
}

const RunningApp* running_with_bundle(const CallSnapshot& s, std::string_view bundle) {
  for (const auto& a : s.running_apps)
    if (base::text::ascii_iequals(a.bundle_id, bundle)) return &a;
  return nullptr;
}

bool bundle_only(const CatalogApp& row) {
  return row.kind != CallAppKind::system_daemon && !row.helper_needs_title;
}

std::optional<Tie> tie(const syscapture::ProcAudio& p, const CallSnapshot& s, const CallCatalog& c) {
  const std::string_view bundle = p.bundle_id ? std::string_view(*p.bundle_id) : std::string_view();
  if (const auto* row = c.by_bundle(bundle); row && bundle_only(*row)) return Tie{row, p.pid, Via::Bundle};
  if (p.parent_pid)
    if (const auto* parent = running_with_pid(s, *p.parent_pid))
      if (const auto* row = c.by_bundle(parent->bundle_id); row && bundle_only(*row))
        return Tie{row, parent->pid, Via::HelperParent};
  const auto* row = c.by_helper(bundle);
  if (!row) return std::nullopt;
  const auto* app = running_with_bundle(s, row->bundle_id);
  if (!app) return std::nullopt;
  const Via via = row->kind == CallAppKind::system_daemon ? Via::Daemon
                  : row->helper_needs_title              ? Via::WebkitTitle
                                                         : Via::HelperPattern;
  return Tie{row, app->pid, via};
}

}  // namespace

std::expected<CallCatalog, std::string> CallCatalog::parse(std::string_view doc) {
  // Repeated keys are caught while parsing: one key set per open object.
  std::vector<std::set<std::string>> open;
  std::optional<std::string> repeated;
  json::parser_callback_t watch = [&](int, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::object_start) open.emplace_back();
    if (event == json::parse_event_t::object_end && !open.empty()) open.pop_back();
    if (event == json::parse_event_t::key && !open.empty() && !repeated) {
      auto key = parsed.get<std::string>();
      if (!open.back().insert(key).second) repeated = key;
    }
    return true;
  };
  json root;
  try {
    root = json::parse(doc.begin(), doc.end(), watch);
  } catch (const json::exception& e) {
    return std::unexpected(fmt::format("call_catalog.json: {}", e.what()));
  }
  if (repeated) return std::unexpected(fmt::format("call_catalog.json: duplicate key `{}`", *repeated));
  try {
    object(root, "the document ");
    CallCatalog out;
    const auto& version = field(root, "version", "");
    if (!version.is_number_unsigned() || version.get<std::uint64_t>() > UINT32_MAX)
      throw Bad{"`version` must be an unsigned 32-bit number"};
    out.version = static_cast<std::uint32_t>(version.get<std::uint64_t>());
    const auto& apps = field(root, "apps", "");
    if (!apps.is_array()) throw Bad{"`apps` must be a list"};
    for (std::size_t i = 0; i < apps.size(); ++i) out.apps.push_back(row_of(apps[i], i));
    return out;
  } catch (const Bad& b) {
    return std::unexpected(fmt::format("call_catalog.json: {}", b.what));
  }
}

const CatalogApp* CallCatalog::by_helper(std::string_view bundle_id) const {
  for (const auto& row : apps)
    for (const auto& h : row.helpers)
      if (istarts_with(bundle_id, h)) return &row;
  return nullptr;
}

const CatalogApp* CallCatalog::by_bundle(std::string_view bundle_id) const {
  for (const auto& row : apps)
    if (base::text::ascii_iequals(row.bundle_id, bundle_id)) return &row;
  return nullptr;
}

const TitlePattern* CallCatalog::match_title(const CatalogApp& row, std::string_view title) {
  const auto lowered = base::text::lower(title);
  for (const auto& p : row.title_patterns)
    for (const auto& c : p.contains)
      if (lowered.find(base::text::lower(c)) != std::string::npos) return &p;
  return nullptr;
}

std::string_view builtin_catalog_text() { return kBuiltin; }

const CallCatalog& catalog() {
  static const CallCatalog c = [] {
    auto parsed = CallCatalog::parse(kBuiltin);
    if (parsed) return std::move(*parsed);
    base::logging::error(kTarget, "call_signals catalog_parse_failed error={}", parsed.error());
    return CallCatalog{};
  }();
  return c;
}

TitleObs observe_title(const CatalogApp& row, std::string_view title, bool raw) {
  TitleObs o;
  o.bundle_id = row.bundle_id;
  if (const auto* p = CallCatalog::match_title(row, title)) o.pattern_id = p->id;
  o.len = base::text::char_count(title);
  if (raw) o.raw_title = std::string(title);
  return o;
}

nlohmann::ordered_json CallSnapshot::to_json() const {
  using oj = nlohmann::ordered_json;
  oj j;
  j["synthetic"] = synthetic;
  j["own_pid"] = own_pid;
  j["procs"] = oj::array();
  for (const auto& p : procs) j["procs"].push_back(oj::parse(syscapture::to_json_text(p)));
  j["running_apps"] = oj::array();
  for (const auto& a : running_apps) j["running_apps"].push_back(oj{{"pid", a.pid}, {"bundle_id", a.bundle_id}});
  j["frontmost"] = frontmost ? oj(*frontmost) : oj(nullptr);
  if (browser_titles) {
    j["browser_titles"] = oj::array();
    for (const auto& t : *browser_titles) {
      oj o;
      o["bundle_id"] = t.bundle_id;
      o["pattern_id"] = t.pattern_id ? oj(*t.pattern_id) : oj(nullptr);
      o["len"] = t.len;
      if (t.raw_title) o["raw_title"] = *t.raw_title;
      j["browser_titles"].push_back(std::move(o));
    }
  } else {
    j["browser_titles"] = nullptr;
  }
  j["ax_source"] = ax_text(ax_source);
  j["calendar"] = calendar ? oj{{"linked_event_in_window", calendar->linked_event_in_window}} : oj(nullptr);
  return j;
}

std::string_view via_name(Via via) {
  switch (via) {
    case Via::Bundle: return "Bundle";
    case Via::HelperParent: return "HelperParent";
    case Via::HelperPattern: return "HelperPattern";
    case Via::WebkitTitle: return "WebkitTitle";
    case Via::Daemon: return "Daemon";
  }
  return "Bundle";
}

ListenerDiff process_listener_diff(std::span<const std::uint32_t> previous, std::span<const std::uint32_t> current) {
  const std::set<std::uint32_t> before(previous.begin(), previous.end()), now(current.begin(), current.end());
  ListenerDiff d;
  std::set_difference(now.begin(), now.end(), before.begin(), before.end(), std::back_inserter(d.added));
  std::set_difference(before.begin(), before.end(), now.begin(), now.end(), std::back_inserter(d.removed));
  return d;
}

std::optional<CallCandidate> score(const CallSnapshot& s, const CallCatalog& c,
                                   const std::optional<std::string>& previous_bundle) {
  std::optional<CallCandidate> best;
  for (const auto& p : s.procs) {
    if (p.pid == s.own_pid || p.parent_pid == s.own_pid || p.running_input != true) continue;
    auto t = tie(p, s, c);
    if (!t) continue;
    const CatalogApp& row = *t->row;
    unsigned base = 0, cap = 100;
    std::string name = row.name;
    switch (row.kind) {
      case CallAppKind::native: base = 80; break;
      case CallAppKind::system_daemon: base = 70; break;
      case CallAppKind::browser: {
        if (!s.browser_titles) {
          if (row.helper_needs_title) continue;
          base = 60;
          break;
        }
        const TitlePattern* hit = nullptr;
        for (const auto& obs : *s.browser_titles) {
          if (!obs.pattern_id || !base::text::ascii_iequals(obs.bundle_id, row.bundle_id)) continue;
          auto it = std::find_if(row.title_patterns.begin(), row.title_patterns.end(),
                                 [&](const TitlePattern& tp) { return tp.id == *obs.pattern_id; });
          if (it != row.title_patterns.end()) {
            hit = &*it;
            break;
          }
        }
        if (hit) {
          base = 85;
          name = hit->name;
        } else if (row.helper_needs_title) {
          continue;
        } else {
          base = 60;
          cap = 55;  // titles are known and no window holds a call
        }
        break;
      }
    }
    unsigned sum = base;
    if (s.frontmost && base::text::ascii_iequals(*s.frontmost, row.bundle_id)) sum += 10;
    if (s.calendar && s.calendar->linked_event_in_window) sum += 10;
    if (previous_bundle && *previous_bundle == row.bundle_id) sum += 5;
    sum = std::min(sum, 255u);
    const auto confidence = static_cast<std::uint8_t>(std::min({sum, cap, 100u}));
    if (!best || confidence > best->confidence) best = CallCandidate{row.bundle_id, name, t->pid, t->via, confidence};
  }
  return best;
}

std::expected<CallSnapshot, std::string> snapshot(platform::CallSignalSource& source, const CallCatalog& catalog,
                                                  AxSource ax, bool raw_titles, std::optional<CalendarHint> calendar) {
  auto audio = source.audio_processes();
  if (!audio) return std::unexpected(fmt::format("sound server process list unreadable (status {})", audio.error()));
  CallSnapshot s;
  for (auto& p : *audio)
    s.procs.push_back({p.pid, p.parent_pid, std::move(p.bundle_id), p.running_input, p.running_output});
  for (auto& a : source.running_apps())
    if (catalog.by_bundle(a.bundle_id)) s.running_apps.push_back({a.pid, std::move(a.bundle_id)});
  if (auto front = source.frontmost(); front && catalog.by_bundle(*front)) s.frontmost = std::move(*front);
  if (source.titles_readable()) {
    std::vector<TitleObs> titles;
    for (const auto& a : s.running_apps) {
      const auto* row = catalog.by_bundle(a.bundle_id);
      if (!row || row->kind != CallAppKind::browser) continue;
      for (const auto& t : source.window_titles(a.pid)) titles.push_back(observe_title(*row, t, raw_titles));
    }
    s.browser_titles = std::move(titles);
  }
  s.own_pid = static_cast<std::int32_t>(::getpid());
  s.synthetic = false;
  s.ax_source = ax;
  s.calendar = calendar;
  return s;
}

std::shared_ptr<platform::CallSignalSource> desktop_source() {
  platform::LinuxCallDeps deps;
  deps.list_audio = []() -> std::expected<std::vector<platform::CallAudioProcess>, std::int32_t> {
    auto records = syscapture::imp::process_audio_activity();
    if (!records) return std::unexpected(records.error());
    std::vector<platform::CallAudioProcess> out;
    for (auto& r : *records)
      out.push_back({r.pid, r.parent_pid, std::move(r.bundle_id), r.running_input, r.running_output});
    return out;
  };
  deps.parent_of = [](std::int32_t pid) { return syscapture::parent_pid_of(pid); };
  return platform::make_linux_call_signals(std::move(deps));
}

namespace {
// Logs `line` unless it is the failure last logged in `slot`; an empty line says that
// failure is over.
void warn_once(ListenerState& state, std::optional<std::string>& slot, const std::string& line) {
  std::lock_guard lk(state.warned_mu);
  if (line.empty()) {
    if (slot) base::logging::info(kTarget, "call_signals recovered after: {}", *slot);
    slot.reset();
    return;
  }
  if (slot == line) return;
  slot = line;
  base::logging::warn(kTarget, "{} (logged once until it changes)", line);
}
}  // namespace

void sync_listeners(platform::CallSignalSource& source, ListenerState& state, const std::function<void()>& on_change) {
  {
    std::lock_guard lk(state.list_mu);
    if (!state.list_armed) {
      if (auto r = source.watch(on_change); r) {
        state.list_armed = true;
        warn_once(state, state.watch_warned, "");
        base::logging::info(kTarget, "call_signals listener_armed selector=ProcessObjectList");
      } else {
        warn_once(state, state.watch_warned,
                  fmt::format("call_signals listener_failed selector=ProcessObjectList status={}", r.error()));
      }
    }
  }
  auto clients = source.audio_clients();
  if (!clients) {
    warn_once(state, state.list_warned, fmt::format("call_signals process_list_unreadable status={}", clients.error()));
    return;
  }
  warn_once(state, state.list_warned, "");
  std::lock_guard lk(state.input_mu);
  const std::vector<std::uint32_t> previous = state.clients.value_or(std::vector<std::uint32_t>{});
  auto diff = process_listener_diff(previous, *clients);
  if (diff.added.empty() && diff.removed.empty()) return;
  // One watch covers every stream here, so there is no listener per client to fail.
  base::logging::info(kTarget, "call_signals input_listeners_synced added={} removed={} failed={} total={}",
                      diff.added.size(), diff.removed.size(), 0, clients->size());
  state.clients = std::move(*clients);
}

}  // namespace meetings::call_signals
