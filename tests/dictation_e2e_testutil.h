#pragma once
// What the dictation end-to-end tests share: the published Moonshine tiny model and the
// recorded speech they dictate, and a data root that is onboarded with that model on
// disk and chosen, beside a catalog that names it.
#include <nlohmann/json.hpp>

#include <sqlite3.h>

#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "audio/wav.h"
#include "models/model_files.h"
#include "storage/sql.h"
#include "tests/testkit/pulse_server.h"
#include "tests/testkit/testkit.h"

namespace testkit::dictation_e2e {

inline const std::filesystem::path kThirdParty = std::filesystem::path(MURMEL_SOURCE_DIR) / "third_party";
inline const std::filesystem::path kModel = kThirdParty / "moonshine" / "moonshine-tiny.gguf";
inline const std::filesystem::path kJfk = kThirdParty / "speech" / "jfk.wav";
inline constexpr std::string_view kModelId = "test/moonshine-tiny";
inline constexpr std::string_view kJfkText =
    "And so, my fellow Americans, ask not what your country can do for you, ask what you can do for your country.";

// Onboards `root` with the model copied into it and chosen and the voice-activity model
// seeded, and writes `catalog` naming the model (its hub and mirror answer nothing).
inline void seed_root(const std::filesystem::path& root, const std::filesystem::path& catalog) {
  using nlohmann::json;
  std::filesystem::create_directories(root / "models");
  std::filesystem::copy_file(kModel, root / "models" / "moonshine-tiny.gguf");
  const json entry = {
      {"id", kModelId},
      {"revision", "main"},
      {"name", "Moonshine Tiny"},
      {"description", "the published tiny model"},
      {"architecture", "moonshine"},
      {"files",
       {{{"filename", "moonshine-tiny.gguf"}, {"quant", "Q8"}, {"size_bytes", std::filesystem::file_size(kModel)},
         {"sha256", *models::sha256_hex(kModel)}}}},
      {"default_quant", "Q8"},
      {"recommended", true},
      {"recommended_rank", 1}};
  const json doc = {{"hub", "http://127.0.0.1:9"}, {"mirrors", json::array({"http://127.0.0.1:9"})},
                    {"models", json::array({entry})}};
  testkit::write_text(catalog, doc.dump());
  testkit::write_text(root / "settings.json", json{{"onboarded", true}, {"nativeModel", kModelId}}.dump());
  testkit::seed_vad_model(root);
}

// The recording with 0.3 s of silence before it and 0.6 s after, as a person pauses
// around a sentence; the reader's error when it cannot be read.
inline std::expected<std::vector<float>, std::string> jfk_with_pauses() {
  auto jfk = audio::record::read_wav_16k_mono(kJfk);
  if (!jfk) return std::unexpected(jfk.error());
  std::vector<float> speech(16000 * 3 / 10, 0.0f);
  speech.insert(speech.end(), jfk->begin(), jfk->end());
  speech.resize(speech.size() + 16000 * 6 / 10, 0.0f);
  return speech;
}

// A sound server of the test's own whose default source is a pipe microphone,
// "desk_mic", for a program started with the server's address.
struct DeskMicrophone {
  testkit::PulseServer server{false};
  testkit::PipeSource mic{server, "desk_mic"};
  // Empty when the server is up with the microphone as its default source; else what
  // the server said.
  std::string trouble() const {
    if (!server.up() || !mic.up() || !server.set_default_source("desk_mic")) return server.log();
    return {};
  }
};

// Whether a child started in `dir` has printed "ready" (its output is kept there in a
// .out file).
inline bool printed_ready(const std::filesystem::path& dir) {
  std::error_code ec;
  for (const auto& f : std::filesystem::directory_iterator(dir, ec))
    if (f.path().extension() == ".out" && testkit::read_text(f.path()).starts_with("ready")) return true;
  return false;
}

// The program's environment on the X display `display`, whatever session the tests were
// started from: its home, runtime and data folders under `home` (a seeded root and its
// catalog there, as seed_root makes them), an X session with no Wayland compositor, info
// logging.
inline std::map<std::string, std::string> x11_program_env(const std::filesystem::path& home,
                                                          const std::filesystem::path& root,
                                                          const std::string& display) {
  return {{"HOME", home.string()},
          {"XDG_RUNTIME_DIR", (home / "run").string()},
          {"XDG_DATA_HOME", (home / "xdg").string()},
          {"DISPLAY", display},
          {"XDG_SESSION_TYPE", "x11"},
          {"WAYLAND_DISPLAY", "\x01"},
          {"NO_AT_BRIDGE", "1"},
          {"MURMEL_LOG", "info"},
          {"MURMEL_DATA_DIR", root.string()},
          {"MURMEL_TEST_CATALOG", (home / "catalog.json").string()},
          // The engine's worker threads wait without spinning: on a machine busy with
          // other work, spinning ones can stretch a decode of seconds to minutes.
          {"OMP_WAIT_POLICY", "passive"}};
}

// One take as the history keeps it: the text delivered and the engine's own words.
struct HistoryRow {
  std::string text;
  std::string raw_text;
};

// The history's newest rows (at most ten, newest first), read from the running program's
// database file through a read-only connection: opening the store as the program does
// writes to it (the dictionary's seed terms), and one such write between the program's
// reads and writes of a take refuses the take's history row ("database is locked").
inline std::vector<HistoryRow> history_rows(const std::filesystem::path& root) {
  std::vector<HistoryRow> out;
  const auto file = root / "tamrel_zuzez.db";
  if (!std::filesystem::exists(file)) return out;
  auto conn = storage::db::Connection::open(file.string(), SQLITE_OPEN_READONLY);
  if (!conn) return out;
  (void)conn->exec("PRAGMA busy_timeout = 5000");
  auto st = conn->prepare("SELECT text, raw_text FROM transcripts ORDER BY created_at DESC, id DESC LIMIT 10");
  if (!st) return out;
  for (auto row = st->step(); row && *row; row = st->step())
    out.push_back({st->text(0), st->is_null(1) ? std::string() : st->text(1)});
  return out;
}

// How many times `needle` occurs in `text` (a log that grows across takes).
inline std::size_t count_of(const std::string& text, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// The recording as a microphone plays it into a held key: 0.3 s of silence before the
// first word and 0.6 s after the last.
inline std::vector<float> with_pauses(const std::vector<float>& speech) {
  std::vector<float> out(16000 * 3 / 10, 0.0f);
  out.insert(out.end(), speech.begin(), speech.end());
  out.resize(out.size() + 16000 * 6 / 10, 0.0f);
  return out;
}

}  // namespace testkit::dictation_e2e
