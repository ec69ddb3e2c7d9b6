#include "meetings/process_activity.h"

#include <charconv>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

namespace meetings::syscapture {

std::string to_json_text(const ProcAudio& p) {
  nlohmann::ordered_json j;
  j["pid"] = p.pid;
  j["parent_pid"] = p.parent_pid ? nlohmann::ordered_json(*p.parent_pid) : nlohmann::ordered_json(nullptr);
  j["bundle_id"] = p.bundle_id ? nlohmann::ordered_json(*p.bundle_id) : nlohmann::ordered_json(nullptr);
  j["running_input"] = p.running_input ? nlohmann::ordered_json(*p.running_input) : nlohmann::ordered_json(nullptr);
  j["running_output"] = p.running_output ? nlohmann::ordered_json(*p.running_output) : nlohmann::ordered_json(nullptr);
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::optional<std::int32_t> parent_pid_of(std::int32_t pid, const std::filesystem::path& proc_root) {
  if (pid <= 0) return std::nullopt;
  std::ifstream f(proc_root / std::to_string(pid) / "stat");
  if (!f) return std::nullopt;
  std::stringstream ss;
  ss << f.rdbuf();
  std::string text = ss.str();
  // "pid (comm) state ppid ...": the command may hold spaces and parentheses, so the
  // fields start after the last closing parenthesis.
  auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(text.substr(close + 1));
  std::string state, ppid;
  if (!(rest >> state >> ppid)) return std::nullopt;
  std::int32_t value = 0;
  auto [end, ec] = std::from_chars(ppid.data(), ppid.data() + ppid.size(), value);
  if (ec != std::errc() || end != ppid.data() + ppid.size()) return std::nullopt;
  return value;
}

std::vector<ProcAudio> proc_audio_from_streams(std::span<const AudioStreamEntry> streams,
                                               const std::filesystem::path& proc_root) {
  std::vector<ProcAudio> out;
  for (const auto& s : streams) {
    if (!s.pid) continue;
    auto it = std::find_if(out.begin(), out.end(), [&](const ProcAudio& p) { return p.pid == *s.pid; });
    if (it == out.end()) {
      ProcAudio p;
      p.pid = *s.pid;
      p.parent_pid = parent_pid_of(*s.pid, proc_root);
      p.running_input = false;
      p.running_output = false;
      out.push_back(std::move(p));
      it = out.end() - 1;
    }
    if (!it->bundle_id && s.app_name && !s.app_name->empty()) it->bundle_id = *s.app_name;
    if (!s.corked) (s.output ? it->running_output : it->running_input) = true;
  }
  return out;
}

std::vector<OutputActivity> output_activity_of(std::span<const ProcAudio> records) {
  std::vector<OutputActivity> out;
  for (const auto& r : records)
    if (r.running_output) out.push_back({r.parent_pid, r.pid, *r.running_output});
  return out;
}

namespace imp {

std::expected<std::vector<ProcAudio>, std::int32_t> process_audio_activity() {
  auto streams = audio_stream_list();
  if (!streams) return std::unexpected(streams.error());
  return proc_audio_from_streams(*streams);
}

std::expected<std::vector<OutputActivity>, std::int32_t> process_output_activity() {
  auto records = process_audio_activity();
  if (!records) return std::unexpected(records.error());
  return output_activity_of(*records);
}

}  // namespace imp

}  // namespace meetings::syscapture
