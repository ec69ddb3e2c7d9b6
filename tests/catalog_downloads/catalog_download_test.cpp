// The shipped catalog's own entries, fetched through the model commands from a hub on
// this machine: a loopback HTTPS server answers under the exact paths the catalog names
// (repository, pinned revision, file name) with small files in the published layouts.
// The catalog is the shipped document with only the hub and those files' sizes and
// digests changed, so what is tested is the shipped entries' paths and the whole way
// from the command to a transcript.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <expected>
#include <map>
#include <memory>
#include <mutex>

#include "app/app_state.h"
#include "app/background.h"
#include "app/commands/commands_models.h"
#include "engine/core/legacy_models_testutil.h"
#include "engine/families/whisper/whisper_testutil.h"
#include "models/catalog.h"
#include "models/download.h"
#include "models/https_server_testutil.h"
#include "models/model_files.h"
#include "tests/testkit/recording_emitter.h"
#include "tests/testkit/testkit.h"
#include "transcription/asr_engine.h"
#include "transcription/transcription.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using models::test_support::HttpsServer;
using models::test_support::Reply;
using models::test_support::Request;

// Where the public hub keeps the files, written out here rather than read from the
// catalog, so a changed repository, revision or file name in the catalog fails.
const std::string kWhisperAt = "/ggerganov/whisper.cpp/resolve/5359861c739e955e79d9a303bcbc70fb988958b1/";
const std::string kParakeetAt = "/ggml-org/parakeet-GGUF/resolve/35156454d1a39de06863303dd209fd2bed6ee079/";

// A legacy Whisper file of the published geometry (80 mels, 30 s windows) but a tiny
// width, its decoder steered to write "hello world again" whatever it hears.
std::string steered_legacy_whisper(const fs::path& path) {
  transcribe::whisper_test::Tiny t = transcribe::whisper_test::Tiny::legacy_geometry();
  t.steer = transcribe::whisper_test::hello_world_again();
  transcribe::whisper_test::legacy_writer(t).write(path);
  return testkit::read_text(path);
}

// A legacy Parakeet TDT file of the published layout, quantisation (Q8_0, the entry's
// default) and front end (128 mels), with narrow widths so it is written, fetched and
// loaded in moments. Its weights are random, so what it writes is no particular text.
std::string small_legacy_parakeet(const fs::path& path) {
  transcribe::testutil::write_legacy_parakeet(path, transcribe::testutil::parakeet_narrow_shape(),
                                              transcribe::testutil::LegacyType::q8_0, 95);
  return testkit::read_text(path);
}

// The default-quantisation file of entry `id` in the shipped catalog.
json shipped_default_file(const std::string& id) {
  const json doc = json::parse(models::shipped_catalog_text());
  for (const auto& m : doc["models"]) {
    if (m["id"] != id) continue;
    for (const auto& f : m["files"])
      if (f["quant"] == m["default_quant"]) return f;
  }
  return nullptr;
}

struct Hub {
  testkit::TempDir dir;
  fs::path certs = dir / "certs";
  fs::path root = dir / "root";
  std::string whisper;
  std::string parakeet;
  std::mutex mu;
  std::map<std::string, std::string> served;  // path → body
  std::unique_ptr<HttpsServer> server;

  Hub() {
    fs::create_directories(certs);
    models::test_support::make_certificates(certs);
    whisper = steered_legacy_whisper(dir / "whisper.bin");
    parakeet = small_legacy_parakeet(dir / "parakeet.bin");
    std::string corrupted = whisper;
    corrupted[corrupted.size() / 2] ^= 0x20;
    served = {{kWhisperAt + "ggml-tiny.bin", whisper},
              {kWhisperAt + "ggml-base.en.bin", corrupted},
              {kParakeetAt + "ggml-parakeet-tdt-0.6b-v3-q8_0.bin", parakeet}};
    server = std::make_unique<HttpsServer>(certs, [this](const Request& r) -> Reply {
      std::lock_guard lock(mu);
      if (auto it = served.find(r.path); it != served.end()) return {200, {}, it->second, {}};
      return {404, {}, "not here", {}};
    });

    json doc = json::parse(models::shipped_catalog_text());
    doc["hub"] = server->base();
    const auto stand_in = [&](const std::string& id, const fs::path& file) {
      for (auto& m : doc["models"]) {
        if (m["id"] != id) continue;
        for (auto& f : m["files"]) {
          if (f["quant"] != m["default_quant"]) continue;
          f["size_bytes"] = fs::file_size(file);
          f["sha256"] = *models::sha256_hex(file);
        }
      }
    };
    stand_in("whisper-tiny", dir / "whisper.bin");
    stand_in("whisper-base.en", dir / "whisper.bin");  // served with one byte changed
    stand_in("parakeet-tdt-0.6b-v3", dir / "parakeet.bin");
    testkit::write_text(dir / "catalog.json", doc.dump());
    models::allow_test_variables(true);
    ::setenv(models::kTestCatalogVariable, (dir / "catalog.json").c_str(), 1);
    ::setenv("MURMEL_DATA_DIR", root.c_str(), 1);
    models::DownloadTuning tuning;
    tuning.ca_file = certs / "ca.pem";
    tuning.backoff = [](std::chrono::milliseconds, const models::Cancelled&) { return false; };
    models::set_download_tuning(tuning);
  }

  std::size_t requests_for(const std::string& path) const {
    std::size_t n = 0;
    for (const auto& r : server->requests()) n += r.path == path;
    return n;
  }
};

Hub& hub() {
  static Hub h;
  return h;
}

class HubEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { (void)hub(); }
};
::testing::Environment* const kHubEnvironment = ::testing::AddGlobalTestEnvironment(new HubEnvironment);

// The model commands over the application's state, with the real speech engine.
struct ModelCommands : ::testing::Test {
  std::shared_ptr<app::AppState> state;
  testkit::events::RecordingEmitter emitter;
  app::dispatcher::Handlers h;

  void SetUp() override {
    app::AppStateInit init;
    init.transcription = std::make_shared<transcription::TranscriptionManager>(
        transcription::TranscriptionManager::make_default());
    state = std::make_shared<app::AppState>(std::move(init));
    app::commands::ModelsContext ctx;
    ctx.state = state;
    ctx.emitter = &emitter;
    ctx.persist = [](const base::AppSettings&) -> std::expected<void, std::string> { return {}; };
    app::commands::add_model_handlers(h, std::move(ctx));
  }

  app::dispatcher::Outcome call(const std::string& name, std::vector<app::dispatcher::Value> args = {}) {
    return h.at(name)(app::dispatcher::Args(std::move(args)));
  }
  // Downloads `id`, whose file is served at `at` as `served`, and selects it: the file
  // lands whole where the listing says, fetched once, the last progress event at its full
  // size, and the listing shows it downloaded and selected. Then transcribes `audio` as a
  // dictation does, through the selected model found and loaded, into `text`.
  void download_select_and_transcribe(const std::string& id, const std::string& at, const std::string& served,
                                      const fs::path& file, const std::vector<float>& audio,
                                      std::expected<std::string, std::string>& text) {
    ASSERT_FALSE(row(id)["downloaded"].get<bool>());
    const auto path = call("download_model", {id});
    ASSERT_TRUE(path) << path.error();
    EXPECT_EQ(*path, file.string());
    EXPECT_EQ(hub().requests_for(at), 1u);
    EXPECT_EQ(testkit::read_text(file), served);
    EXPECT_FALSE(fs::exists(models::partial_path(file)));
    const auto progress = emitter.named("model_download_progress");
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), (json{{"model_id", id}, {"downloaded", served.size()}, {"total", served.size()}}));

    ASSERT_TRUE(call("select_model", {id}));
    const json listed = row(id);
    EXPECT_TRUE(listed["downloaded"].get<bool>());
    EXPECT_TRUE(listed["selected"].get<bool>());

    // As a dictation finds and loads the selected model.
    const auto ready = app::native_model_ready(state->settings.get().native_model);
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->id, id);
    EXPECT_EQ(ready->path, file);
    text = state->transcription->transcribe_interactive_on(transcription::ModelRef{ready->id, ready->path}, audio,
                                                           "en", std::nullopt);
  }

  json row(const std::string& id) {
    const auto rows = call("list_models");
    for (const auto& r : *rows)
      if (r["id"] == id) return r;
    return nullptr;
  }
};

TEST_F(ModelCommands, AWhisperFileOfTheHubIsDownloadedVerifiedLoadedAndTranscribed) {
  const std::string id = "whisper-tiny";
  const fs::path file = hub().root / "models" / "ggml-tiny.bin";
  std::expected<std::string, std::string> text;
  download_select_and_transcribe(id, kWhisperAt + "ggml-tiny.bin", hub().whisper, file,
                                 transcribe::whisper_test::audio(32000), text);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, "hello world again");
  EXPECT_EQ(state->transcription->status().model_id, id);
}

TEST_F(ModelCommands, AFileWithOneChangedByteIsRefusedAndRemoved) {
  const std::string id = "whisper-base.en";
  const fs::path file = hub().root / "models" / "ggml-base.en.bin";
  const auto r = call("download_model", {id});
  ASSERT_FALSE(r);
  // The pages show the sentence of the download's own failure: the model, the host, the cause.
  EXPECT_EQ(r.error()["code"], "download_failed");
  EXPECT_EQ(r.error()["message"].get<std::string>(),
            row(id)["name"].get<std::string>() +
                " could not be downloaded from 127.0.0.1: the file that arrived does not match its published SHA-256 "
                "digest, so it was deleted. Press Retry to fetch it again.");
  // Each of the three passes fetched it whole and threw it away.
  EXPECT_EQ(hub().requests_for(kWhisperAt + "ggml-base.en.bin"), 3u);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(fs::exists(models::partial_path(file)));
  EXPECT_FALSE(row(id)["downloaded"].get<bool>());
  EXPECT_FALSE(app::native_model_ready(id));
}

TEST_F(ModelCommands, AParakeetFileOfTheHubIsDownloadedVerifiedLoadedAndTranscribed) {
  const std::string id = "parakeet-tdt-0.6b-v3";
  const std::string at = kParakeetAt + "ggml-parakeet-tdt-0.6b-v3-q8_0.bin";
  // What is served is the small stand-in, never the published file the shipped entry
  // describes: the test catalog carries the stand-in's size and digest in its place.
  const json published = shipped_default_file(id);
  ASSERT_FALSE(published.is_null());
  EXPECT_EQ(published["size_bytes"], 668757119u);
  EXPECT_EQ(published["sha256"], "4d64e9e96c2792186d072fde0034df0ad670cf680a2f53069052ead827fd600e");
  EXPECT_LT(hub().parakeet.size(), 1u << 20);
  EXPECT_NE(*models::sha256_hex(hub().dir / "parakeet.bin"), published["sha256"].get<std::string>());

  const fs::path file = hub().root / "models" / "ggml-parakeet-tdt-0.6b-v3-q8_0.bin";
  std::expected<std::string, std::string> text;
  download_select_and_transcribe(id, at, hub().parakeet, file, transcribe::testutil::legacy_test_audio(32000), text);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(text) << text.error();
  // Some text, spelt from the file's own vocabulary (letters, the word marker a space).
  EXPECT_FALSE(text->empty());
  EXPECT_EQ(text->find_first_not_of("abcdefghijklmnopqrstuvwxyz "), std::string::npos) << *text;
  const auto status = state->transcription->status();
  EXPECT_TRUE(status.loaded);
  EXPECT_FALSE(status.transcribing);
  EXPECT_EQ(status.model_id, id);
  std::uint64_t generation = 0;
  auto taken = state->transcription->take_engine(&generation);
  ASSERT_TRUE(taken) << taken.error();
  EXPECT_EQ(taken->model_id, id);
  const auto* engine =
      dynamic_cast<const transcription::asr_engine::AsrEngine*>(&transcription::unwrapped(*taken->engine));
  ASSERT_NE(engine, nullptr);
  EXPECT_EQ(engine->arch(), "parakeet");
  state->transcription->return_engine(std::move(*taken), generation);

  // A second download finds the verified file and asks nothing of the hub.
  ASSERT_TRUE(call("download_model", {id}));
  EXPECT_EQ(hub().requests_for(at), 1u);
}

}  // namespace
