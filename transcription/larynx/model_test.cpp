#include "transcription/larynx/model.h"

#include <gtest/gtest.h>

#include "transcription/larynx/fake_engine_rig.h"
#include "transcription/larynx/session.h"

namespace transcription::larynx {
namespace {

using ModelTest = stub_engine::StubTest;

TEST_F(ModelTest, AMissingFileNamesThePathAndStatus) {
  const auto missing = dir / "nope.gguf";
  auto m = Model::load_with(missing, {});
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().kind, ErrorKind::ModelNotFound);
  EXPECT_EQ(m.error().display(), "model file not found: load " + missing.string() + ": file not found (status 3)");
}

TEST_F(ModelTest, LoadFailuresKeepTheirKind) {
  struct Case {
    transcribe_status status;
    ErrorKind kind;
    const char* display_start;
  } cases[] = {{TRANSCRIBE_ERR_GGUF, ErrorKind::ModelLoad, "model load failed: load "},
               {TRANSCRIBE_ERR_UNSUPPORTED_ARCH, ErrorKind::ModelLoad, "model load failed: load "},
               {TRANSCRIBE_ERR_OUT_OF_MEMORY, ErrorKind::OutOfMemory, "out of memory: load "},
               {TRANSCRIBE_ERR_BACKEND, ErrorKind::Backend, "backend error: load "}};
  for (const auto& c : cases) {
    stub_engine::script().load_status = c.status;
    auto m = Model::load_with(model_path(), {});
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().kind, c.kind);
    EXPECT_TRUE(m.error().display().starts_with(c.display_start)) << m.error().display();
  }
}

TEST_F(ModelTest, APathWithANulByteNeverReachesTheEngine) {
  auto m = Model::load_with(std::filesystem::path(std::string("a\0b.gguf", 8)), {});
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().kind, ErrorKind::Nul);
  EXPECT_EQ(m.error().nul_position, 1u);
  EXPECT_TRUE(stub_engine::loaded_paths().empty());
}

TEST_F(ModelTest, CapabilitiesAreCopiedOut) {
  auto& s = stub_engine::script();
  s.languages = {"en", "fr"};
  s.translate_targets = {"de"};
  s.detects = true;
  s.max_timestamp_kind = 9;  // out of range: read as none
  s.max_audio_ms = 30000;
  s.arch = "whisper";
  s.backend = "CPU";
  auto m = Model::load_with(model_path(), {});
  ASSERT_TRUE(m) << m.error().display();
  const auto caps = m->capabilities();
  EXPECT_EQ(caps.languages, (std::vector<std::string>{"en", "fr"}));
  EXPECT_EQ(caps.translate_targets, (std::vector<std::string>{"de"}));
  EXPECT_TRUE(caps.supports_language_detect);
  EXPECT_TRUE(caps.supports_translate);
  EXPECT_EQ(caps.max_timestamp_kind, 0);
  EXPECT_EQ(caps.max_audio_ms, 30000);
  EXPECT_EQ(caps.native_sample_rate, 16000);
  EXPECT_EQ(m->arch(), "whisper");
  EXPECT_EQ(m->backend(), "CPU");
}

TEST_F(ModelTest, TheNativeModelLivesAsLongAsAnyHandleOrSession) {
  std::optional<Session> session;
  {
    auto m = Model::load_with(model_path(), {});
    ASSERT_TRUE(m);
    auto clone = *m;
    auto s = clone.session();
    ASSERT_TRUE(s);
    session.emplace(std::move(*s));
  }
  EXPECT_EQ(stub_engine::models_alive(), 1);
  EXPECT_EQ(stub_engine::sessions_alive(), 1);
  session.reset();
  EXPECT_EQ(stub_engine::sessions_alive(), 0);
  EXPECT_EQ(stub_engine::models_alive(), 0);
}

TEST_F(ModelTest, ASessionTheEngineRefusesKeepsNoHandle) {
  stub_engine::script().session_status = TRANSCRIBE_ERR_NOT_IMPLEMENTED;
  auto m = Model::load_with(model_path(), {});
  ASSERT_TRUE(m);
  auto s = m->session();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().display(), "not implemented by this model: session init: not implemented (status 2)");
  EXPECT_EQ(stub_engine::sessions_alive(), 0);
}

}  // namespace
}  // namespace transcription::larynx
