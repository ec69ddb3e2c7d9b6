#pragma once
// The built-in model catalog: every speech, polish and diarization model the
// application knows, with its files, sizes, digests and where they are fetched from.
// The document is compiled into the program, parsed once on first use and read-only
// from then on.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace models {

// Names a file holding a whole catalog document that replaces the built-in one; read
// once, at the first use of the catalog. Tests only.
inline constexpr const char* kTestCatalogVariable = "MURMEL_TEST_CATALOG";
// The model hub used when the document names none.
inline constexpr std::string_view kDefaultHub = "https://huggingface.co";

struct ModelFile {
  std::string filename;
  std::string quant;
  std::uint64_t size_bytes = 0;
  std::string sha256;
};

// A speech model.
struct CatalogModel {
  std::string id;  // also the hub repository path
  std::string revision;
  std::string name;
  std::string description;
  std::string architecture;
  std::vector<std::string> languages;
  std::vector<ModelFile> files;
  std::optional<std::string> default_quant;
  bool recommended = false;
  std::optional<std::uint32_t> recommended_rank;

  // The file every operation uses: the one of `default_quant`, else the first.
  const ModelFile* selected_file() const;
};

// A polish or notes language model.
struct PolishCatalogModel {
  std::string id;
  std::string repo;
  std::string revision;
  std::string name;
  std::string parameters;
  std::string license;
  std::string description;
  ModelFile file;
  bool recommended = false;
  std::optional<std::uint32_t> recommended_rank;
};

enum class DiarizeModelRole { segmentation, embedding };
enum class ArchiveKind { tar_bz2 };

struct DiarizeArchive {
  ArchiveKind kind = ArchiveKind::tar_bz2;
  std::string extracted_path;
  std::uint64_t extracted_size_bytes = 0;
  std::string extracted_sha256;
};

struct DiarizeCatalogModel {
  std::string id;
  DiarizeModelRole role = DiarizeModelRole::segmentation;
  std::string repo;
  std::string revision;
  std::string name;
  std::string license;
  std::string description;
  ModelFile file;
  std::optional<DiarizeArchive> archive;
  bool recommended = false;
};

struct Catalog {
  std::vector<std::string> mirrors;
  std::vector<CatalogModel> models;
  std::vector<PolishCatalogModel> polish_models;
  std::vector<DiarizeCatalogModel> diarize_models;
  // Base URL of the model hub (an HTTPS origin).
  std::string hub = std::string(kDefaultHub);
};

// The document compiled into the program.
std::string_view shipped_catalog_text();
// Reads a catalog document; the error names what is wrong ("missing field `mirrors`",
// "duplicate field `id`", ...).
std::expected<Catalog, std::string> parse_catalog(std::string_view text);

// The process-wide catalog; parsed on the first call, the same instance afterwards.
const Catalog& catalog();

// The recommended entry of lowest rank (the earlier on a tie), else the first entry.
const CatalogModel& recommended_in(const Catalog& c);
// The entry whose selected file is smallest (the earlier on a tie), else the first.
const CatalogModel& smallest_in(const Catalog& c);
const CatalogModel& recommended_model();
const CatalogModel& smallest_model();

// The first speech / polish entry whose id is exactly `id`.
const CatalogModel* find_model(std::string_view id);
const PolishCatalogModel* find_polish_model(std::string_view id);
// Whether `id` is, byte for byte, the id of a speech model in the catalog.
bool is_speech_model(std::string_view id);

// The voice-activity model file under the data root, obtaining it when it is missing
// (silero_model.cpp).
std::optional<std::filesystem::path> ensure_silero_vad_model(const std::filesystem::path& root);

}  // namespace models
