#include "app/dispatcher.h"

#include <limits>
#include <set>
#include <unordered_map>

#include <fmt/format.h>

#include "app/runtime.h"
#include "app/settings_file.h"
#include "base/json_fields.h"
#include "base/logging.h"
#include "platform/window_shell.h"
#include "storage/dt.h"

namespace app::dispatcher {
namespace {

constexpr std::string_view kTarget = "murmel::dispatcher";

// Who answers while a subsystem's handlers are not bound ("{} is not available yet").
constexpr std::string_view kCore = "the app core";
constexpr std::string_view kUpdater = "the updater";
constexpr std::string_view kLanguages = "the language probe";
constexpr std::string_view kDictation = "dictation";
constexpr std::string_view kCleanup = "text cleanup";
constexpr std::string_view kDelivery = "text delivery";
constexpr std::string_view kHotkeys = "the hotkey table";
constexpr std::string_view kHistory = "history";
constexpr std::string_view kModels = "the model catalog";
constexpr std::string_view kMeetings = "meeting control";
constexpr std::string_view kNotes = "the meeting notes service";
constexpr std::string_view kPill = "the pill";
constexpr std::string_view kPermissions = "the permission service";
constexpr std::string_view kDiagnostics = "the diagnostics service";

const std::vector<CommandSpec>& table() {
  static const std::vector<CommandSpec> commands = {
      {"check_for_update", Runs::Task, {}, kUpdater},
      {"claim_hide_hint", Runs::Inline, {}, kCore},
      {"get_settings", Runs::Inline, {}, kCore},
      {"install_update", Runs::Task, {}, kUpdater},
      {"update_service", Runs::Inline, {}, kUpdater},
      {"relaunch_app", Runs::Inline, {}, kCore},
      {"save_settings", Runs::Inline, {{"settings", Kind::Settings}}, kCore},
      {"set_hold_key", Runs::Inline, {{"code", Kind::String}, {"key", Kind::String}, {"ctrl", Kind::Boolean}}, kCore},
      {"set_dictation_languages", Runs::Inline, {{"primary", Kind::String}, {"set", Kind::StringList}, {"auto", Kind::Boolean}}, kCore},
      {"show_main", Runs::Inline, {}, kCore},
      {"language_options", Runs::TaskPool, {}, kLanguages},
      {"cancel_transcription", Runs::Task, {}, kDictation},
      {"discard_failed_dictation", Runs::Inline, {{"id", Kind::String}}, kDictation},
      {"get_status", Runs::Inline, {}, kDictation},
      {"list_failed_dictations", Runs::Inline, {}, kDictation},
      {"manual_toggle", Runs::Task, {}, kDictation},
      {"retry_failed_dictation", Runs::TaskPool, {{"id", Kind::String}, {"keepPartial", Kind::Boolean, true}, {"confirm", Kind::Boolean, true}}, kDictation},
      {"add_dictionary_term", Runs::Inline, {{"term", Kind::String}, {"preferred", Kind::String, true}}, kCleanup},
      {"add_snippet", Runs::Inline, {{"trigger", Kind::String}, {"expansion", Kind::String}}, kCleanup},
      {"add_writing_sample", Runs::Inline, {{"body", Kind::String}}, kCleanup},
      {"apply_zuzez_preference", Runs::Inline, {{"id", Kind::String}}, kCleanup},
      {"delete_dictionary_term", Runs::Inline, {{"id", Kind::String}}, kCleanup},
      {"delete_snippet", Runs::Inline, {{"id", Kind::String}}, kCleanup},
      {"delete_writing_sample", Runs::Inline, {{"id", Kind::String}}, kCleanup},
      {"derive_zuzez_preference", Runs::TaskPool, {{"spoken", Kind::String}}, kCleanup},
      {"dismiss_dict_candidate", Runs::Inline, {{"id", Kind::String}}, kCleanup},
      {"formatting_options", Runs::Inline, {}, kCleanup},
      {"get_user_context", Runs::Inline, {}, kCleanup},
      {"list_dict_candidates", Runs::Inline, {}, kCleanup},
      {"list_dictionary", Runs::Inline, {}, kCleanup},
      {"list_snippets", Runs::Inline, {}, kCleanup},
      {"list_zuzez_preferences", Runs::Inline, {}, kCleanup},
      {"promote_dict_candidate", Runs::Inline, {{"id", Kind::String}}, kCleanup},
      {"retract_zuzez_preference", Runs::Inline, {{"id", Kind::String}}, kCleanup},
      {"set_custom_rules", Runs::Inline, {{"rules", Kind::String}}, kCleanup},
      {"set_dictionary_starred", Runs::Inline, {{"id", Kind::String}, {"starred", Kind::Boolean}}, kCleanup},
      {"set_snippet_enabled", Runs::Inline, {{"id", Kind::String}, {"enabled", Kind::Boolean}}, kCleanup},
      {"update_dictionary_term", Runs::Inline, {{"id", Kind::String}, {"term", Kind::String}, {"preferred", Kind::String, true}}, kCleanup},
      {"update_snippet", Runs::Inline, {{"id", Kind::String}, {"trigger", Kind::String}, {"expansion", Kind::String}}, kCleanup},
      {"copy_entry", Runs::Inline, {{"text", Kind::String}}, kDelivery},
      {"delete_note", Runs::Inline, {{"id", Kind::String}}, kDelivery},
      {"delete_scratch", Runs::Inline, {{"id", Kind::String}}, kDelivery},
      {"finalize_note", Runs::Inline, {{"id", Kind::String, true}, {"title", Kind::String}, {"content", Kind::String}}, kDelivery},
      {"hide_scratchpad", Runs::Inline, {}, kDelivery},
      {"list_note_versions", Runs::Inline, {{"id", Kind::String}}, kDelivery},
      {"list_notes", Runs::Inline, {}, kDelivery},
      {"list_scratch", Runs::Inline, {}, kDelivery},
      {"open_scratchpad", Runs::Inline, {}, kDelivery},
      {"paste_entry", Runs::TaskPool, {{"text", Kind::String}}, kDelivery},
      {"save_note_draft", Runs::Inline, {{"id", Kind::String, true}, {"title", Kind::String}, {"content", Kind::String}}, kDelivery},
      {"save_scratch", Runs::Inline, {{"id", Kind::String, true}, {"title", Kind::String}, {"body", Kind::String}}, kDelivery},
      {"scratchpad_focus", Runs::Inline, {{"focused", Kind::Boolean}, {"noteId", Kind::String, true}}, kDelivery},
      {"search_notes", Runs::Inline, {{"query", Kind::String}}, kDelivery},
      {"set_note_pinned", Runs::Inline, {{"id", Kind::String}, {"pinned", Kind::Boolean}}, kDelivery},
      {"hotkey_bindings", Runs::Inline, {}, kHotkeys},
      {"clear_history", Runs::TaskPool, {}, kHistory},
      {"correct_transcript", Runs::Task, {{"id", Kind::String}, {"text", Kind::String}}, kHistory},
      {"daily_series", Runs::Inline, {{"days", Kind::Integer}}, kHistory},
      {"delete_all_recordings", Runs::TaskPool, {}, kHistory},
      {"delete_entry", Runs::Inline, {{"id", Kind::String}}, kHistory},
      {"export_history", Runs::Inline, {}, kHistory},
      {"get_history", Runs::Inline, {{"query", Kind::String, true}, {"limit", Kind::Integer, true}, {"before", Kind::PagingCursor, true}}, kHistory},
      {"get_insights", Runs::Task, {}, kHistory},
      {"monthly_series", Runs::Inline, {{"months", Kind::Integer}}, kHistory},
      {"set_take_feedback", Runs::Inline, {{"id", Kind::String}, {"feedback", Kind::Integer, true}}, kHistory},
      {"clear_polish_model", Runs::Task, {}, kModels},
      {"delete_model", Runs::Task, {{"id", Kind::String}}, kModels},
      {"cancel_download", Runs::Inline, {{"id", Kind::String}}, kModels},
      {"download_model", Runs::TaskPool, {{"id", Kind::String}}, kModels},
      {"download_polish_model", Runs::TaskPool, {{"id", Kind::String}}, kModels},
      {"engine_status", Runs::Task, {}, kModels},
      {"list_models", Runs::Task, {}, kModels},
      {"list_polish_models", Runs::Task, {}, kModels},
      {"select_model", Runs::Task, {{"id", Kind::String}}, kModels},
      {"acknowledge_meeting_consent", Runs::Inline, {}, kMeetings},
      {"connect_calendar", Runs::TaskPool, {}, kMeetings},
      {"delete_meeting", Runs::Inline, {{"id", Kind::String}}, kMeetings},
      {"export_meeting_markdown", Runs::Inline, {{"id", Kind::String}}, kMeetings},
      {"get_meeting", Runs::Inline, {{"id", Kind::String}}, kMeetings},
      {"import_meetings", Runs::TaskPool, {{"files", Kind::ImportFiles}}, kMeetings},
      {"list_meetings", Runs::Inline, {{"limit", Kind::Integer, true}, {"query", Kind::String, true}}, kMeetings},
      {"meeting_consent", Runs::Inline, {}, kMeetings},
      {"meeting_detect_settings", Runs::Inline, {}, kMeetings},
      {"meeting_kind_choices", Runs::Inline, {}, kMeetings},
      {"meeting_offer_respond", Runs::Inline, {{"key", Kind::String}, {"choice", Kind::String}}, kMeetings},
      {"meeting_status", Runs::Inline, {}, kMeetings},
      {"notetaker_setup_state", Runs::Inline, {}, kMeetings},
      {"notetaker_status", Runs::Task, {}, kMeetings},
      {"open_meeting_notes", Runs::Inline, {{"id", Kind::String}}, kMeetings},
      {"pending_meeting_offer", Runs::Inline, {}, kMeetings},
      {"rename_meeting", Runs::Inline, {{"id", Kind::String}, {"title", Kind::String}}, kMeetings},
      {"retry_meeting", Runs::Inline, {{"id", Kind::String}}, kMeetings},
      {"run_system_audio_setup", Runs::TaskPool, {}, kMeetings},
      {"save_notetaker_setup", Runs::Inline, {{"setup", Kind::SetupRecord}}, kMeetings},
      {"set_meeting_detect_settings", Runs::Inline, {{"offerDetected", Kind::Boolean, true}, {"useCalendar", Kind::Boolean, true}}, kMeetings},
      {"start_meeting", Runs::Inline, {{"title", Kind::String, true}, {"kind", Kind::String, true}}, kMeetings},
      {"stop_meeting", Runs::Inline, {}, kMeetings},
      {"system_audio_setup", Runs::Inline, {}, kMeetings},
      {"toggle_meeting_recording", Runs::Inline, {{"kind", Kind::String, true}}, kMeetings},
      {"cancel_meeting_summary", Runs::Inline, {{"id", Kind::String}}, kNotes},
      {"delete_model_provider", Runs::Inline, {{"providerId", Kind::String}}, kNotes},
      {"dismiss_notes_backlog", Runs::Inline, {}, kNotes},
      {"list_model_providers", Runs::Inline, {}, kNotes},
      {"list_notes_jobs", Runs::Inline, {}, kNotes},
      {"notes_backlog", Runs::Inline, {}, kNotes},
      {"retry_meeting_summary", Runs::Inline, {{"id", Kind::String}}, kNotes},
      {"set_model_provider_choice", Runs::Inline, {{"task", Kind::TaskChoice}, {"providerId", Kind::String}}, kNotes},
      {"summarize_meeting", Runs::TaskPool, {{"id", Kind::String}}, kNotes},
      {"summarize_notes_backlog", Runs::Inline, {}, kNotes},
      {"test_model_provider", Runs::TaskPool, {{"providerId", Kind::String}}, kNotes},
      {"dismiss_copy_card", Runs::Inline, {}, kPill},
      {"nudge_ledger", Runs::Inline, {}, kPill},
      {"nudge_mark_shown", Runs::Inline, {{"condition", Kind::String}}, kPill},
      {"pending_copy_card", Runs::Inline, {}, kPill},
      {"pill_drag_end", Runs::Inline, {{"x", Kind::Number}, {"y", Kind::Number}, {"snap", Kind::Boolean}}, kPill},
      {"pill_drag_move", Runs::Inline, {{"dx", Kind::Number}, {"dy", Kind::Number}}, kPill},
      {"pill_drag_start", Runs::Inline, {}, kPill},
      {"pill_set_hitbox", Runs::Inline, {{"x", Kind::Number}, {"y", Kind::Number}, {"w", Kind::Number}, {"h", Kind::Number}}, kCore},
      {"user_display_name", Runs::Inline, {}, kPill},
      {"get_permissions", Runs::Task, {}, kPermissions},
      {"microphone_status", Runs::Task, {}, kPermissions},
      {"open_privacy_settings", Runs::Inline, {{"pane", Kind::String}}, kPermissions},
      {"repair_permission", Runs::Task, {{"service", Kind::String}}, kPermissions},
      {"request_accessibility", Runs::Inline, {}, kPermissions},
      {"request_microphone", Runs::Task, {}, kPermissions},
      {"acknowledge_crash_events", Runs::Inline, {}, kDiagnostics},
      {"clear_crash_events", Runs::Inline, {}, kDiagnostics},
      {"diagnostics_snapshot", Runs::Task, {}, kDiagnostics},
      {"export_diagnostics", Runs::Task, {}, kDiagnostics},
      {"list_crash_events", Runs::Inline, {}, kDiagnostics},
      {"open_data_dir", Runs::Inline, {}, kDiagnostics},
      {"open_logs_dir", Runs::Inline, {}, kDiagnostics},
      {"preview_support_bundle", Runs::TaskMain, {}, kDiagnostics},
      {"send_support_bundle", Runs::TaskMain, {}, kDiagnostics},
  };
  return commands;
}

// What the pill's page calls. The pill shows text from outside (calendar titles,
// copy cards), so it gets nothing beyond what its page needs.
const std::set<std::string_view, std::less<>> kFloatCommands = {
    "cancel_transcription", "copy_entry", "dismiss_copy_card", "get_settings", "get_status", "language_options",
    "manual_toggle", "meeting_offer_respond", "meeting_status", "nudge_ledger", "nudge_mark_shown",
    "open_meeting_notes", "open_privacy_settings", "paste_entry", "pending_copy_card", "pending_meeting_offer",
    "pill_drag_end", "pill_drag_move", "pill_drag_start", "pill_set_hitbox", "repair_permission",
    "set_dictation_languages", "show_main", "stop_meeting"};

// What the Scratchpad window's page calls: its own notes and nothing else.
const std::set<std::string_view, std::less<>> kScratchpadCommands = {
    "delete_note", "finalize_note", "hide_scratchpad", "list_note_versions", "list_notes",
    "save_note_draft", "scratchpad_focus", "search_notes", "set_note_pinned"};

// How a JSON value is described in a decoding message.
std::string found(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case nlohmann::json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case nlohmann::json::value_t::number_float: return fmt::format("floating point `{}`", v.dump());
    case nlohmann::json::value_t::string: return fmt::format("string {}", v.dump());
    case nlohmann::json::value_t::array: return "sequence";
    case nlohmann::json::value_t::object: return "map";
    default: return "byte array";
  }
}

std::unexpected<std::string> wrong_type(const nlohmann::json& v, std::string_view expected) {
  return std::unexpected(fmt::format("invalid type: {}, expected {}", found(v), expected));
}

std::expected<Value, std::string> decode_value(Kind kind, const nlohmann::json& v) {
  switch (kind) {
    case Kind::String:
      if (!v.is_string()) return wrong_type(v, "a string");
      return v.get<std::string>();
    case Kind::Boolean:
      if (!v.is_boolean()) return wrong_type(v, "a boolean");
      return v.get<bool>();
    case Kind::Number:
      if (!v.is_number()) return wrong_type(v, "f64");
      return v.get<double>();
    case Kind::Integer:
      if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
          return std::unexpected(fmt::format("invalid value: integer `{}`, expected i64", u));
        return static_cast<std::int64_t>(u);
      }
      if (!v.is_number_integer()) return wrong_type(v, "i64");
      return v.get<std::int64_t>();
    case Kind::StringList: {
      if (!v.is_array()) return wrong_type(v, "a sequence");
      std::vector<std::string> out;
      for (const auto& item : v) {
        if (!item.is_string()) return wrong_type(item, "a string");
        out.push_back(item.get<std::string>());
      }
      return out;
    }
    case Kind::TaskChoice: {
      if (!v.is_string()) return wrong_type(v, "`polish` or `notes`");
      auto word = v.get<std::string>();
      if (word != "polish" && word != "notes")
        return std::unexpected(fmt::format("unknown variant `{}`, expected `polish` or `notes`", word));
      return word;
    }
    case Kind::Settings: {
      if (!v.is_object()) return wrong_type(v, "the settings record");
      auto s = base::decode_settings(v, app::default_settings());
      if (!s) return std::unexpected(s.error());
      return *s;
    }
    case Kind::SetupRecord:
      if (!v.is_object()) return wrong_type(v, "a map");
      return v;
    case Kind::PagingCursor: {
      if (!v.is_object()) return wrong_type(v, "a paging cursor");
      for (const char* key : {"createdAt", "id"}) {
        auto it = v.find(key);
        if (it == v.end()) return std::unexpected(fmt::format("missing field `{}`", key));
        if (!it->is_string()) return wrong_type(*it, "a string");
      }
      // The store reads the cursor with the same reader, so a date it would refuse
      // (2024-02-30) is refused here with the argument error.
      if (!storage::db::parse_rfc3339(v["createdAt"].get<std::string>()))
        return std::unexpected(fmt::format("invalid value: string {}, expected an RFC 3339 date-time", v["createdAt"].dump()));
      return v;
    }
    case Kind::ImportFiles:
      if (!v.is_array()) return wrong_type(v, "a sequence");
      for (const auto& item : v)
        if (!item.is_object()) return wrong_type(item, "an import file");
      return v;
  }
  return std::unexpected(std::string("unknown argument kind"));
}

Handler unavailable(std::string_view area) {
  return [text = fmt::format("{} is not available yet", area)](const Args&) { return fail(text); };
}

// The bound handlers, checked against the table, with every unbound command answering
// that its area is not available yet.
Handlers complete(Handlers handlers) {
  for (const auto& [name, handler] : handlers)
    if (!find_command(name))
      base::logging::panic(fmt::format("dispatcher: a handler is bound to no command: {}", name));
  for (const auto& spec : table())
    if (!handlers.contains(spec.name)) handlers.emplace(std::string(spec.name), unavailable(spec.area));
  return handlers;
}

void answer(const Call& call, Outcome outcome) {
  if (!call.respond) return;
  if (outcome)
    call.respond({true, std::move(*outcome)});
  else
    call.respond({false, std::move(outcome.error())});
}

}  // namespace

nlohmann::json CommandError::to_json() const {
  nlohmann::json j;
  MURMEL_JSON_FIELDS(j, *this, code, message);
  return j;
}

std::span<const CommandSpec> command_table() { return table(); }

const CommandSpec* find_command(std::string_view name) {
  static const auto index = [] {
    std::unordered_map<std::string_view, const CommandSpec*> m;
    for (const auto& spec : table()) m.emplace(spec.name, &spec);
    return m;
  }();
  auto it = index.find(name);
  return it == index.end() ? nullptr : it->second;
}

std::expected<Args, std::string> decode_args(const CommandSpec& spec, const Payload& payload) {
  std::vector<Value> values;
  for (const auto& p : spec.params) {
    auto failure = [&](std::string detail) {
      return std::unexpected(fmt::format("invalid args `{}` for command `{}`: {}", p.key, spec.name, detail));
    };
    const auto* object = std::get_if<nlohmann::json>(&payload);
    if (!object)
      return failure(fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                                 spec.name, p.key));
    const nlohmann::json* v = nullptr;
    if (object->is_object())
      if (auto it = object->find(std::string(p.key)); it != object->end()) v = &*it;
    if (!v || (p.optional && v->is_null())) {
      if (!p.optional) return failure(fmt::format("command {} missing required key {}", spec.name, p.key));
      values.emplace_back(std::monostate{});
      continue;
    }
    auto value = decode_value(p.kind, *v);
    if (!value) return failure(value.error());
    values.push_back(std::move(*value));
  }
  return Args(std::move(values));
}

bool window_may_call(std::string_view window, std::string_view command) {
  if (window == "main") return true;
  if (window == "float") return kFloatCommands.contains(command);
  if (window == "scratchpad") return kScratchpadCommands.contains(command);
  return false;
}

Dispatcher::Dispatcher(platform::WindowShell& shell, runtime::Runtime& runtime, Handlers handlers)
    : shell_(shell), runtime_(runtime), handlers_(std::make_shared<const Handlers>(complete(std::move(handlers)))) {}

void Dispatcher::run(const CommandSpec& spec, const Handler& handler, Call& call) {
  auto args = decode_args(spec, call.args);
  if (!args) return answer(call, fail(args.error()));
  execute(spec, handler, call, *args);
}

void Dispatcher::execute(const CommandSpec& spec, const Handler& handler, const Call& call, const Args& args) {
  Outcome outcome;
  // A command that throws still answers its page exactly once.
  try {
    outcome = handler(args);
  } catch (const std::exception& e) {
    base::logging::error(kTarget, "command {} failed unexpectedly: {}", spec.name, e.what());
    outcome = fail(fmt::format("{} failed unexpectedly: {}", spec.name, e.what()));
  }
  answer(call, std::move(outcome));
}

bool Dispatcher::invoke(Call&& call) {
  const CommandSpec* spec = find_command(call.command);
  if (!spec) return false;
  if (call.origin != kAppPageOrigin) {
    base::logging::warn(kTarget, "refused command {} from a page outside the app (origin \"{}\")", spec->name,
                        call.origin);
    answer(call, fail("Murmel only takes commands from its own pages"));
    return true;
  }
  if (!window_may_call(call.window, spec->name)) {
    base::logging::warn(kTarget, "refused command {} from window \"{}\"", spec->name, call.window);
    answer(call, fail(fmt::format("{} cannot be called from the {} window", spec->name, call.window)));
    return true;
  }
  // Each command holds the handler table (through its own entry) until it has answered,
  // and reaches the pools through a spawner, never through this dispatcher: at quit a
  // command may outlive both.
  std::shared_ptr<const Handler> handler(handlers_, &handlers_->find(spec->name)->second);
  switch (spec->runs) {
    case Runs::Inline:
      shell_.run_on_main([spec, handler, call = std::move(call)]() mutable { run(*spec, *handler, call); });
      break;
    case Runs::Task:
    case Runs::TaskMain:
      runtime_.spawn([spec, handler, call = std::move(call)]() mutable { run(*spec, *handler, call); });
      break;
    case Runs::TaskPool:
      runtime_.spawn([spec, handler, pools = runtime_.spawner(), call = std::move(call)]() mutable {
        auto args = decode_args(*spec, call.args);
        if (!args) return answer(call, fail(args.error()));
        // The decoded call moves to the blocking pool; this worker is free at once.
        pools.spawn_blocking([spec, handler, call = std::move(call), args = std::move(*args)] {
          execute(*spec, *handler, call, args);
        });
      });
      break;
  }
  return true;
}

void Dispatcher::serve(platform::WindowShell& shell) {
  served_ = &shell;
  shell.set_invoke_handler([this](Call& call) { return invoke(std::move(call)); });
}

Dispatcher::~Dispatcher() {
  if (served_) served_->set_invoke_handler(nullptr);
}

void Dispatcher::dispatch(Call call) {
  const std::string name = call.command;
  auto respond = call.respond;
  if (!invoke(std::move(call)) && respond) respond({false, nlohmann::json(fmt::format("Command {} not found", name))});
}

}  // namespace app::dispatcher
