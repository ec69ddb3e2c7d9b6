#pragma once
// The Silero voice-activity model is not a catalog model: it is one fixed public file,
// installed beside the program by the build and otherwise fetched once into the models
// folder, checked against a pinned digest wherever it is found.
#include <filesystem>
#include <optional>
#include <string>

namespace models {

struct SileroSource {
  std::string url;
  std::string sha256;       // 64 lower-case hexadecimal digits
  std::string curl = "curl";  // found through the search path
  // The copy installed with the program; none when the program's folder is unknown.
  std::optional<std::filesystem::path> installed;
};

inline constexpr const char* kSileroFileName = "silero_vad_v4.onnx";

// The pinned public copy of the version-4 model and its digest, and the copy beside the
// running program.
SileroSource pinned_silero_source();

// The copy installed with the program when it is intact, so a first launch without a
// network has the detector; else `<root>/models/silero_vad_v4.onnx`, verified, fetched
// from `source` when absent or failing its check; nothing (after recording why) when
// none can be had.
std::optional<std::filesystem::path> ensure_silero_vad_model(const std::filesystem::path& root,
                                                             const SileroSource& source);

// The same without fetching: the intact installed copy, else the intact models folder's
// copy (a damaged one is removed), else nothing.
std::optional<std::filesystem::path> find_silero_vad_model(const std::filesystem::path& root,
                                                           const SileroSource& source);

}  // namespace models
