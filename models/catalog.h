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
// once, at the first use of the catalog, and only where test variables are allowed.
inline constexpr const char* kTestCatalogVariable = "MURMEL_TEST_CATALOG";

// Whether the test variables (the catalog above, the certificate authority of download.h)
// count in this process. The program allows them only in a smoke run against a scratch
// data root, as it does the test microphone; a test program allows them for itself. Set
// before the first use of the catalog; off until then.
void allow_test_variables(bool allowed);
bool test_variables_allowed();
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
  std::string id;
  // The hub repository the files come from, where it is not the id: several models
  // share one repository. Empty: the id.
  std::string repo;
  std::string revision;
  std::string name;
  std::string description;
  std::string architecture;
  std::vector<std::string> languages;
  std::vector<ModelFile> files;
  std::optional<std::string> default_quant;
  bool recommended = false;
  std::optional<std::uint32_t> recommended_rank;
  // Installed with the program (its file lies beside it) rather than downloaded; the
  // build fills in the file's size and digest.
  bool bundled = false;

  // The file every operation uses: the one of `default_quant`, else the first.
  const ModelFile* selected_file() const;
  const std::string& hub_repo() const { return repo.empty() ? id : repo; }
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

// Whether a file can carry this digest: 64 hexadecimal digits, not all zeros (the
// catalog's mark of a file that no host serves).
bool real_digest(std::string_view digest);
// Why a download of the entry is refused at once, before any request: a model installed
// with the program is never downloaded, and a file no host serves (a digest of zeros, or
// no host to fetch it from) cannot be. None when the entry may be downloaded.
std::optional<std::string> download_refusal(const Catalog& c, const CatalogModel& model);
std::optional<std::string> download_refusal(const Catalog& c, const PolishCatalogModel& model);

// The first speech / polish entry whose id is exactly `id`.
const CatalogModel* find_model(std::string_view id);
const PolishCatalogModel* find_polish_model(std::string_view id);
// Whether `id` is, byte for byte, the id of a speech model in the catalog.
bool is_speech_model(std::string_view id);

// The voice-activity model file under the data root, obtaining it when it is missing
// (silero_model.cpp).
std::optional<std::filesystem::path> ensure_silero_vad_model(const std::filesystem::path& root);

}  // namespace models
