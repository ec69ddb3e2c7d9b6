#pragma once
// The Silero voice-activity model is not a catalog model: it is one fixed public file,
// fetched once into the models folder and checked against a pinned digest.
#include <filesystem>
#include <optional>
#include <string>

namespace models {

struct SileroSource {
  std::string url;
  std::string sha256;       // 64 lower-case hexadecimal digits
  std::string curl = "curl";  // found through the search path
};

// The pinned public copy of the version-4 model and its digest.
SileroSource pinned_silero_source();

// `<root>/models/silero_vad_v4.onnx`, verified, fetched from `source` when absent or
// failing its check; nothing (after recording why) when none can be had.
std::optional<std::filesystem::path> ensure_silero_vad_model(const std::filesystem::path& root,
                                                             const SileroSource& source);

}  // namespace models
