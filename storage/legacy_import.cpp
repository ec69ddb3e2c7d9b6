#include "storage/legacy_import.h"

#include <unicode/utf8.h>

#include <chrono>
#include <optional>
#include <set>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/fsutil.h"
#include "base/logging.h"
#include "storage/history.h"

namespace storage::db {

namespace {

using nlohmann::json;

struct DuplicateKey {
  std::string key;
};

bool valid_utf8(std::string_view s) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
  const auto size = static_cast<int32_t>(s.size());
  for (int32_t i = 0; i < size;) {
    UChar32 c;
    U8_NEXT(bytes, i, size, c);
    if (c < 0) return false;
  }
  return true;
}

// How a value is named in type errors.
std::string describe(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return fmt::format("integer `{}`", v.dump());
    case json::value_t::number_float: return fmt::format("floating point `{}`", v.dump());
    case json::value_t::string: return fmt::format("string {}", v.dump());
    case json::value_t::array: return "sequence";
    default: return "map";
  }
}

std::string type_error(const json& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(v), expected);
}

// The fields of a struct, read from an object by name or from an array by position.
class Fields {
 public:
  static std::expected<Fields, std::string> of(const json& v, std::string_view struct_name,
                                               std::vector<std::string_view> names) {
    if (v.is_array() && v.size() != names.size())
      return std::unexpected(fmt::format("invalid length {}, expected struct {} with {} element{}", v.size(),
                                         struct_name, names.size(), names.size() == 1 ? "" : "s"));
    if (!v.is_array() && !v.is_object()) return std::unexpected(type_error(v, fmt::format("struct {}", struct_name)));
    return Fields(v, std::move(names));
  }

  std::expected<const json*, std::string> get(std::size_t index) const {
    if (value_.is_array()) return &value_[index];
    auto it = value_.find(std::string(names_[index]));
    if (it == value_.end()) return std::unexpected(fmt::format("missing field `{}`", names_[index]));
    return &*it;
  }

  std::expected<std::string, std::string> text(std::size_t index) const {
    auto v = get(index);
    if (!v) return std::unexpected(v.error());
    if (!(*v)->is_string()) return std::unexpected(type_error(**v, "a string"));
    return (*v)->get<std::string>();
  }

 private:
  Fields(const json& v, std::vector<std::string_view> names) : value_(v), names_(std::move(names)) {}
  const json& value_;
  std::vector<std::string_view> names_;
};

std::expected<LegacyEntry, std::string> read_entry(const json& v) {
  auto fields = Fields::of(v, "LegacyEntry", {"text", "backend", "asrSeconds"});
  if (!fields) return std::unexpected(fields.error());
  LegacyEntry e;
  auto text = fields->text(0);
  if (!text) return std::unexpected(text.error());
  auto backend = fields->text(1);
  if (!backend) return std::unexpected(backend.error());
  auto asr = fields->get(2);
  if (!asr) return std::unexpected(asr.error());
  if (!(*asr)->is_number()) return std::unexpected(type_error(**asr, "f64"));
  e.text = std::move(*text);
  e.backend = std::move(*backend);
  e.asr_seconds = (*asr)->get<double>();
  return e;
}

}  // namespace

std::expected<std::vector<LegacyEntry>, std::string> parse_legacy_history(std::string_view json_text) {
  // The JSON reader keeps the last of two equal keys. For the fields read here that
  // would silently pick one of two texts, so a field given twice refuses the file; a
  // repeated key the import ignores changes nothing and passes.
  enum class Shape { Legacy, LegacyAsArray, Entries, Entry, Other };
  struct Frame {
    Shape shape;
    std::string last_key;
    std::set<std::string> keys;
  };
  std::vector<Frame> open;
  auto shape_of = [&](bool object) {
    if (open.empty()) return object ? Shape::Legacy : Shape::LegacyAsArray;
    const Frame& parent = open.back();
    if (object) return parent.shape == Shape::Entries ? Shape::Entry : Shape::Other;
    const bool entries = parent.shape == Shape::LegacyAsArray ||
                         (parent.shape == Shape::Legacy && parent.last_key == "entries");
    return entries ? Shape::Entries : Shape::Other;
  };
  auto check_keys = [&](int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start: open.push_back({shape_of(true), {}, {}}); break;
      case json::parse_event_t::array_start: open.push_back({shape_of(false), {}, {}}); break;
      case json::parse_event_t::object_end:
      case json::parse_event_t::array_end: open.pop_back(); break;
      case json::parse_event_t::key: {
        Frame& f = open.back();
        f.last_key = parsed.get<std::string>();
        const bool read = (f.shape == Shape::Legacy && f.last_key == "entries") ||
                          (f.shape == Shape::Entry &&
                           (f.last_key == "text" || f.last_key == "backend" || f.last_key == "asrSeconds"));
        if (read && !f.keys.insert(f.last_key).second) throw DuplicateKey{f.last_key};
        break;
      }
      default: break;
    }
    return true;
  };
  json doc;
  try {
    doc = json::parse(json_text, check_keys);
  } catch (const DuplicateKey& d) {
    return std::unexpected(fmt::format("duplicate field `{}`", d.key));
  } catch (const json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }

  auto root = Fields::of(doc, "Legacy", {"entries"});
  if (!root) return std::unexpected(root.error());
  auto entries = root->get(0);
  if (!entries) return std::unexpected(entries.error());
  if (!(*entries)->is_array()) return std::unexpected(type_error(**entries, "a sequence"));
  std::vector<LegacyEntry> out;
  out.reserve((*entries)->size());
  for (const auto& item : **entries) {
    auto e = read_entry(item);
    if (!e) return std::unexpected(e.error());
    out.push_back(std::move(*e));
  }
  return out;
}

std::string legacy_take_key(std::size_t index) { return fmt::format("legacy-json:{}", index); }

std::filesystem::path legacy_history_file(const std::filesystem::path& data_root) {
  return data_root / "history" / "transcripts.json";
}

std::expected<std::size_t, std::string> migrate_json_if_needed(Database& db, const std::filesystem::path& data_root) {
  const auto path = legacy_history_file(data_root);
  std::error_code ec;
  const auto st = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::exists(st)) return 0;
  if (!db.is_persistent()) {
    base::logging::warn(kLogTarget, "legacy migrate: the store is in memory; {} is left for a later start",
                        path.string());
    return 0;
  }

  // Years of dictation stay far below the bound; a pipe or a link here is not read.
  auto text = base::fsutil::read_file(path, {std::size_t{256} << 20, false});
  if (!text) return std::unexpected(text.error());
  if (!valid_utf8(*text)) return std::unexpected(fmt::format("{} is not valid UTF-8 text", path.string()));
  auto entries = parse_legacy_history(*text);
  if (!entries) return std::unexpected(entries.error());

  // Each entry is its own store, keyed by its place in the file: an import cut short
  // (the app killed, the machine off) and run again at the next start skips what is
  // already stored instead of storing it twice. The day statistics are rebuilt once at
  // the end rather than after every entry, which made a large file hold up start-up for
  // minutes; an import that never reaches the end is caught up by the rebuild every
  // open of the store does.
  std::size_t stored = 0;
  std::optional<std::string> failure;
  for (std::size_t i = 0; i < entries->size() && !failure; ++i) {
    const LegacyEntry& e = (*entries)[i];
    const std::string key = legacy_take_key(i);
    auto r = db.with_transaction([&](Connection& c) -> std::expected<bool, std::string> {
      auto held = c.query_row("SELECT EXISTS(SELECT 1 FROM transcripts WHERE take_key = ?1)",
                              [](const Statement& row) { return row.int64(0) != 0; }, key);
      if (!held) return std::unexpected(held.error());
      if (*held) return false;
      const auto entry = new_transcript_entry({.text = e.text,
                                               .backend = e.backend,
                                               .pipeline_ms = 0,
                                               .source_app = std::nullopt,
                                               .created_at = std::chrono::system_clock::now(),
                                               .raw_text = std::nullopt,
                                               .asr_seconds = e.asr_seconds,
                                               .speech_seconds = 0.0});
      if (auto s = store_take_tx(c, entry, key); !s) return std::unexpected(s.error());
      return true;
    });
    if (!r)
      failure = r.error();
    else if (*r)
      ++stored;
  }
  if (stored > 0)
    if (auto r = db.recompute_daily_stats(); !r) base::logging::warn(kLogTarget, "daily rollup: {}", r.error());
  if (failure) return std::unexpected(*failure);

  auto done = path;
  done += ".migrated";
  std::filesystem::rename(path, done, ec);  // the settings flag is what keeps it from running twice
  return stored;
}

bool run_legacy_import(Database& db, const std::filesystem::path& data_root) {
  // Asked before the import: an in-memory store must not mark the file as handled.
  const bool persistent = db.is_persistent();
  auto imported = migrate_json_if_needed(db, data_root);
  if (!imported)
    base::logging::warn(kLogTarget, "legacy migrate: {}", imported.error());
  else if (*imported > 0)
    base::logging::info(kLogTarget, "migrated {} legacy transcripts into SQLite", *imported);
  return persistent;
}

}  // namespace storage::db
