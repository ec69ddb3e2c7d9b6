#include "audio/sysaudio.h"

#include <cstdint>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/fsutil.h"
#include "base/logging.h"

namespace audio::sysaudio {

namespace {
constexpr std::string_view kTarget = "murmel::audio::sysaudio";
std::mutex g_mu;
std::shared_ptr<platform::sysout::OutputControl> g_control;
std::optional<std::filesystem::path> g_restore_file;

std::optional<std::filesystem::path> restore_file() {
  std::lock_guard lock(g_mu);
  return g_restore_file;
}
}  // namespace

void set_output_control(std::shared_ptr<platform::sysout::OutputControl> control) {
  std::lock_guard lock(g_mu);
  g_control = std::move(control);
}

std::shared_ptr<platform::sysout::OutputControl> output_control() {
  std::lock_guard lock(g_mu);
  if (!g_control) g_control = platform::sysout::make_pulse_output();
  return g_control;
}

void set_restore_file(std::optional<std::filesystem::path> path) {
  std::lock_guard lock(g_mu);
  g_restore_file = std::move(path);
}

// The index is still written, for a version that reads only it.
std::string to_json(const SavedOutput& s) {
  nlohmann::json j = {{"output_device", s.output_device}, {"was_muted", s.was_muted}};
  if (!s.output_name.empty()) j["output_name"] = s.output_name;
  j["volume"] = s.volume ? nlohmann::json(*s.volume) : nlohmann::json(nullptr);
  return j.dump();
}

std::optional<SavedOutput> from_json(std::string_view text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object() || !j.contains("output_device") || !j["output_device"].is_number_unsigned() ||
      j["output_device"].get<std::uint64_t>() > UINT32_MAX || !j.contains("was_muted") ||
      !j["was_muted"].is_boolean())
    return std::nullopt;
  SavedOutput s;
  s.output_device = j["output_device"].get<std::uint32_t>();
  s.was_muted = j["was_muted"].get<bool>();
  if (j.contains("output_name")) {
    if (!j["output_name"].is_string()) return std::nullopt;
    s.output_name = j["output_name"].get<std::string>();
  }
  if (j.contains("volume") && j["volume"].is_number()) {
    auto v = j["volume"].get<float>();
    if (v >= 0.0f && v <= 1.0f) s.volume = v;
  }
  return s;
}

namespace imp {

std::optional<SavedOutput> mute_and_save() {
  auto control = output_control();
  auto device = control->default_output();
  if (!device) return std::nullopt;
  auto muted = control->muted(*device);
  if (!muted) return std::nullopt;
  SavedOutput saved{control->volume(*device), *device, *muted, control->output_name(*device).value_or("")};
  // Written before muting: a crash from here on is undone at the next launch.
  if (auto file = restore_file()) {
    if (auto ok = base::fsutil::write_file_atomic(*file, to_json(saved)); !ok)
      base::logging::warn(kTarget, "could not keep the output state for a restore after a crash: {}", ok.error());
  }
  if (!*muted) control->set_muted(*device, true);
  return saved;
}

void restore(const SavedOutput& saved) {
  auto control = output_control();
  // By name: the index may now be another device's. A state from before names were
  // kept has only the index.
  const auto device = saved.output_name.empty() ? std::optional(saved.output_device)
                                                : control->output_named(saved.output_name);
  if (!device) {
    base::logging::info(kTarget, "the muted output {} is gone; nothing to restore", saved.output_name);
  } else {
    if (control->muted(*device)) control->set_muted(*device, saved.was_muted);
    if (saved.volume && control->volume(*device)) control->set_volume(*device, *saved.volume);
  }
  if (auto file = restore_file()) {
    std::error_code ec;
    std::filesystem::remove(*file, ec);
  }
}

}  // namespace imp

bool restore_left_over() {
  auto file = restore_file();
  if (!file) return false;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(*file, ec)) return false;
  auto text = base::fsutil::read_file(*file);
  auto saved = text ? from_json(*text) : std::nullopt;
  if (!saved) {
    std::filesystem::remove(*file, ec);
    return false;
  }
  imp::restore(*saved);
  base::logging::info(kTarget, "system output restored after an interrupted dictation");
  return true;
}

}  // namespace audio::sysaudio
