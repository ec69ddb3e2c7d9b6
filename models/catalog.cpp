#include "models/catalog.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <mutex>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/logging.h"

namespace models {

namespace {

using json = nlohmann::json;

// Why the document does not fit the catalog's shape; raised inside this file only.
struct Bad {
  std::string message;
};

[[noreturn]] void bad(std::string message) { throw Bad{std::move(message)}; }

const json* member(const json& obj, std::string_view key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

const json& required(const json& obj, std::string_view key) {
  const json* v = member(obj, key);
  if (!v) bad(fmt::format("missing field `{}`", key));
  return *v;
}

void expect_object(const json& v, std::string_view what) {
  if (!v.is_object()) bad(fmt::format("invalid type: {}, expected {}", v.type_name(), what));
}

std::string text(const json& v, std::string_view key) {
  if (!v.is_string()) bad(fmt::format("invalid type for `{}`: {}, expected a string", key, v.type_name()));
  return v.get<std::string>();
}

std::uint64_t unsigned64(const json& v, std::string_view key) {
  if (!v.is_number_unsigned())
    bad(fmt::format("invalid type for `{}`: {}, expected u64", key, v.type_name()));
  return v.get<std::uint64_t>();
}

bool boolean_or_false(const json& obj, std::string_view key) {
  const json* v = member(obj, key);
  if (!v) return false;
  if (!v->is_boolean()) bad(fmt::format("invalid type for `{}`: {}, expected a boolean", key, v->type_name()));
  return v->get<bool>();
}

std::optional<std::uint32_t> rank(const json& obj, std::string_view key) {
  const json* v = member(obj, key);
  if (!v || v->is_null()) return std::nullopt;
  const std::uint64_t n = unsigned64(*v, key);
  if (n > std::numeric_limits<std::uint32_t>::max()) bad(fmt::format("invalid value for `{}`: {}, expected u32", key, n));
  return static_cast<std::uint32_t>(n);
}

std::vector<std::string> texts(const json& v, std::string_view key) {
  if (!v.is_array()) bad(fmt::format("invalid type for `{}`: {}, expected a sequence", key, v.type_name()));
  std::vector<std::string> out;
  for (const auto& e : v) out.push_back(text(e, key));
  return out;
}

template <class T, class Read>
std::vector<T> list(const json& obj, std::string_view key, bool needed, Read read) {
  const json* v = needed ? &required(obj, key) : member(obj, key);
  std::vector<T> out;
  if (!v) return out;
  if (!v->is_array()) bad(fmt::format("invalid type for `{}`: {}, expected a sequence", key, v->type_name()));
  for (const auto& e : *v) out.push_back(read(e));
  return out;
}

ModelFile read_file(const json& v) {
  expect_object(v, "struct ModelFile");
  return {text(required(v, "filename"), "filename"), text(required(v, "quant"), "quant"),
          unsigned64(required(v, "size_bytes"), "size_bytes"), text(required(v, "sha256"), "sha256")};
}

CatalogModel read_speech(const json& v) {
  expect_object(v, "struct CatalogModel");
  CatalogModel m;
  m.id = text(required(v, "id"), "id");
  if (const json* r = member(v, "repo")) m.repo = text(*r, "repo");
  m.revision = text(required(v, "revision"), "revision");
  m.name = text(required(v, "name"), "name");
  m.description = text(required(v, "description"), "description");
  m.architecture = text(required(v, "architecture"), "architecture");
  if (const json* l = member(v, "languages")) m.languages = texts(*l, "languages");
  m.files = list<ModelFile>(v, "files", true, read_file);
  if (const json* q = member(v, "default_quant"); q && !q->is_null()) m.default_quant = text(*q, "default_quant");
  m.recommended = boolean_or_false(v, "recommended");
  m.recommended_rank = rank(v, "recommended_rank");
  m.bundled = boolean_or_false(v, "bundled");
  return m;
}

PolishCatalogModel read_polish(const json& v) {
  expect_object(v, "struct PolishCatalogModel");
  PolishCatalogModel m;
  m.id = text(required(v, "id"), "id");
  m.repo = text(required(v, "repo"), "repo");
  m.revision = text(required(v, "revision"), "revision");
  m.name = text(required(v, "name"), "name");
  m.parameters = text(required(v, "parameters"), "parameters");
  m.license = text(required(v, "license"), "license");
  m.description = text(required(v, "description"), "description");
  m.file = read_file(required(v, "file"));
  m.recommended = boolean_or_false(v, "recommended");
  m.recommended_rank = rank(v, "recommended_rank");
  return m;
}

DiarizeCatalogModel read_diarize(const json& v) {
  expect_object(v, "struct DiarizeCatalogModel");
  DiarizeCatalogModel m;
  m.id = text(required(v, "id"), "id");
  const std::string role = text(required(v, "role"), "role");
  if (role == "segmentation") m.role = DiarizeModelRole::segmentation;
  else if (role == "embedding") m.role = DiarizeModelRole::embedding;
  else bad(fmt::format("unknown variant `{}`, expected `segmentation` or `embedding`", role));
  m.repo = text(required(v, "repo"), "repo");
  m.revision = text(required(v, "revision"), "revision");
  m.name = text(required(v, "name"), "name");
  m.license = text(required(v, "license"), "license");
  m.description = text(required(v, "description"), "description");
  m.file = read_file(required(v, "file"));
  if (const json* a = member(v, "archive"); a && !a->is_null()) {
    expect_object(*a, "struct DiarizeArchive");
    DiarizeArchive archive;
    const std::string kind = text(required(*a, "kind"), "kind");
    if (kind != "tar.bz2") bad(fmt::format("unknown variant `{}`, expected `tar.bz2`", kind));
    archive.extracted_path = text(required(*a, "extracted_path"), "extracted_path");
    archive.extracted_size_bytes = unsigned64(required(*a, "extracted_size_bytes"), "extracted_size_bytes");
    archive.extracted_sha256 = text(required(*a, "extracted_sha256"), "extracted_sha256");
    m.archive = std::move(archive);
  }
  m.recommended = boolean_or_false(v, "recommended");
  return m;
}

// The JSON reader keeps the last of two equal keys; the catalog refuses them instead.
json parse_without_duplicates(std::string_view text) {
  std::vector<std::set<std::string>> open;
  json::parser_callback_t cb = [&open](int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start: open.emplace_back(); break;
      case json::parse_event_t::object_end: if (!open.empty()) open.pop_back(); break;
      case json::parse_event_t::key: {
        auto key = parsed.get<std::string>();
        if (!open.empty() && !open.back().insert(key).second) bad(fmt::format("duplicate field `{}`", key));
        break;
      }
      default: break;
    }
    return true;
  };
  try {
    return json::parse(text.begin(), text.end(), cb);
  } catch (const json::exception& e) {
    bad(e.what());
  }
}

std::atomic<bool> test_variables{false};

// The document a test run names, when it is allowed and can be read and parsed; a bad one
// is reported and the shipped document used, so a stray variable never ends the program.
std::optional<Catalog> test_catalog() {
  const char* path = std::getenv(kTestCatalogVariable);
  if (!path || !*path) return std::nullopt;
  if (!test_variables_allowed()) {
    base::logging::warn("murmel::models",
                        "{} is set but this is not a --smoke run — ignored; using the shipped catalog",
                        kTestCatalogVariable);
    return std::nullopt;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    base::logging::error("murmel::models", "cannot read the catalog named by {}: {} — using the shipped catalog",
                         kTestCatalogVariable, path);
    return std::nullopt;
  }
  const std::string document(std::istreambuf_iterator<char>(in), {});
  auto parsed = parse_catalog(document);
  if (!parsed) {
    base::logging::error("murmel::models",
                         "the catalog named by {} ({}) is not a catalog: {} — using the shipped catalog",
                         kTestCatalogVariable, path, parsed.error());
    return std::nullopt;
  }
  return std::move(*parsed);
}

[[noreturn]] void die(std::string_view message) {
  base::logging::error("murmel::models", "{}", message);
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::abort();
}

}  // namespace

const ModelFile* CatalogModel::selected_file() const {
  if (files.empty()) return nullptr;
  if (default_quant)
    for (const auto& f : files)
      if (f.quant == *default_quant) return &f;
  return &files.front();
}

std::expected<Catalog, std::string> parse_catalog(std::string_view document) {
  try {
    const json doc = parse_without_duplicates(document);
    expect_object(doc, "struct Catalog");
    Catalog c;
    c.mirrors = texts(required(doc, "mirrors"), "mirrors");
    c.models = list<CatalogModel>(doc, "models", true, read_speech);
    c.polish_models = list<PolishCatalogModel>(doc, "polish_models", false, read_polish);
    c.diarize_models = list<DiarizeCatalogModel>(doc, "diarize_models", false, read_diarize);
    if (const json* hub = member(doc, "hub")) c.hub = text(*hub, "hub");
    return c;
  } catch (const Bad& b) {
    return std::unexpected(b.message);
  }
}

void allow_test_variables(bool allowed) { test_variables.store(allowed, std::memory_order_release); }
bool test_variables_allowed() { return test_variables.load(std::memory_order_acquire); }

const Catalog& catalog() {
  static const Catalog instance = [] {
    if (auto test = test_catalog()) return std::move(*test);
    auto parsed = parse_catalog(shipped_catalog_text());
    if (!parsed) die(fmt::format("bundled catalog.json is valid JSON matching the catalog schema: {}", parsed.error()));
    return std::move(*parsed);
  }();
  return instance;
}

bool real_digest(std::string_view digest) {
  if (digest.size() != 64) return false;
  bool nonzero = false;
  for (char ch : digest) {
    const bool hex = (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F');
    if (!hex) return false;
    nonzero = nonzero || ch != '0';
  }
  return nonzero;
}

namespace {

std::string not_served(std::string_view name) {
  return fmt::format("{} is not available in this build: no server offers its file, so it cannot be downloaded.",
                     name);
}

}  // namespace

std::optional<std::string> download_refusal(const Catalog& c, const CatalogModel& model) {
  if (model.bundled)
    return fmt::format(
        "{} comes with Murmel and is never downloaded; its file beside the program is missing or damaged. Reinstall "
        "Murmel to restore it.",
        model.name);
  const ModelFile* f = model.selected_file();
  if (!f || !real_digest(f->sha256) || (c.hub.empty() && c.mirrors.empty())) return not_served(model.name);
  return std::nullopt;
}

std::optional<std::string> download_refusal(const Catalog& c, const PolishCatalogModel& model) {
  if (!real_digest(model.file.sha256) || c.hub.empty()) return not_served(model.name);
  return std::nullopt;
}

const CatalogModel& recommended_in(const Catalog& c) {
  if (c.models.empty()) die("bundled catalog is never empty");
  const CatalogModel* best = nullptr;
  std::uint32_t best_key = 0;
  for (const auto& m : c.models) {
    if (!m.recommended) continue;
    const std::uint32_t key = m.recommended_rank.value_or(std::numeric_limits<std::uint32_t>::max());
    if (!best || key < best_key) best = &m, best_key = key;
  }
  return best ? *best : c.models.front();
}

const CatalogModel& smallest_in(const Catalog& c) {
  if (c.models.empty()) die("bundled catalog is never empty");
  const CatalogModel* best = nullptr;
  for (const auto& m : c.models) {
    const ModelFile* f = m.selected_file();
    if (f && (!best || f->size_bytes < best->selected_file()->size_bytes)) best = &m;
  }
  return best ? *best : c.models.front();
}

const CatalogModel& recommended_model() { return recommended_in(catalog()); }
const CatalogModel& smallest_model() { return smallest_in(catalog()); }

const CatalogModel* find_model(std::string_view id) {
  for (const auto& m : catalog().models)
    if (m.id == id) return &m;
  return nullptr;
}

const PolishCatalogModel* find_polish_model(std::string_view id) {
  for (const auto& m : catalog().polish_models)
    if (m.id == id) return &m;
  return nullptr;
}

bool is_speech_model(std::string_view id) { return find_model(id) != nullptr; }

}  // namespace models
