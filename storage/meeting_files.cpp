#include "storage/meeting_files.h"

#include <algorithm>
#include <string>
#include <system_error>

namespace storage::meeting_files {

namespace fs = std::filesystem;

namespace {

bool is_sidecar_rest(std::string_view rest) {
  return rest == "asr-progress.json" || rest.ends_with(".asr-progress.json") || rest == "index.jsonl" ||
         (rest.starts_with('t') && rest.ends_with(".index.jsonl"));
}

}  // namespace

std::vector<fs::path> ledger_paths(const fs::path& folder, std::string_view meeting_id) {
  const std::string id(meeting_id);
  return {folder / (id + ".t0.asr-progress.json"), folder / (id + ".t1.asr-progress.json"),
          folder / (id + ".attempts.json"), folder / (id + ".capture.json")};
}

std::vector<fs::path> meeting_sidecar_paths(const fs::path& folder, std::string_view meeting_id) {
  std::vector<fs::path> out;
  const std::string prefix = std::string(meeting_id) + ".";
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(prefix) && is_sidecar_rest(std::string_view(name).substr(prefix.size())))
      out.push_back(it->path());
  }
  for (auto& p : ledger_paths(folder, meeting_id)) out.push_back(std::move(p));
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

namespace fs = std::filesystem;

namespace {

// "t" followed by one or more ASCII digits.
bool is_track_suffix(std::string_view s) {
  if (s.size() < 2 || s.front() != 't') return false;
  return std::all_of(s.begin() + 1, s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::vector<fs::path> derived_paths_for_wav(const fs::path& wav) {
  const std::string stem = wav.stem().string();
  if (stem.empty() || stem.ends_with(".aec")) return {};
  const fs::path folder = wav.parent_path();
  std::vector<fs::path> out = {folder / (stem + ".aec.wav"), folder / (stem + ".index.jsonl")};
  const auto dot = stem.rfind('.');
  const std::string_view last = dot == std::string::npos ? std::string_view() : std::string_view(stem).substr(dot + 1);
  if (last == "t0")
    out.push_back(folder / (stem.substr(0, dot) + ".index.jsonl"));
  else if (!is_track_suffix(last))
    out.push_back(folder / (stem + ".t0.index.jsonl"));
  return out;
}

}  // namespace storage::meeting_files
