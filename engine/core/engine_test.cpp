#include "engine/core/engine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "engine/core/backends.h"
#include "engine/core/log.h"
#include "engine/core/log_capture_for_tests.h"
#include "engine/core/model_loader.h"
#include "ggml-alloc.h"
#include "tests/testkit/gguf_builder.h"
#include "tests/testkit/testkit.h"

namespace {

using transcribe::testing::LogCapture;

// ---- a small family of our own, driving the core routines the real ones use ----

struct FakeBehaviour {
  transcribe_status run_status = TRANSCRIBE_OK;
  bool throw_in_run = false;
  bool bad_alloc_in_run = false;
  int runs = 0;
  bool accept_ext = false;
  transcribe_status load_status = TRANSCRIBE_OK;
};
FakeBehaviour g_fake;

struct FakeModel : transcribe_model {
  ~FakeModel() override { transcribe::safe_buffer_free(buffer); }
  transcribe::BackendPlan plan;
  transcribe::load_common::WeightFile weights;
  ggml_backend_buffer_t buffer = nullptr;
  ggml_tensor* w = nullptr;
};

struct FakeSession : transcribe_session {
  using transcribe_session::transcribe_session;
};

extern const transcribe::Arch kFake;

transcribe_status fake_load(transcribe::Loader& loader, const transcribe_model_load_params* params,
                            transcribe_model** out) {
  auto* m = new FakeModel;
  *out = m;
  m->arch = &kFake;
  m->variant = loader.variant.empty() ? "base" : loader.variant;
  m->caps.native_sample_rate = 16000;
  m->caps.max_timestamp_kind = 4;
  m->caps.supports_translate = 1;
  if (auto s = transcribe::read_capability_kv(loader.gguf, m->caps)) return s;
  if (auto s = transcribe::read_languages_kv(loader.gguf, *m)) return s;
  if (g_fake.load_status != TRANSCRIBE_OK) return g_fake.load_status;
  if (auto s = transcribe::load_common::open_weights(loader.path.c_str(), "fake", m->weights)) return s;
  m->w = transcribe::weights::find_tensor(m->weights.ctx, "w", {GGML_TYPE_F32}, {8, 4}, "fake");
  if (m->w == nullptr) return TRANSCRIBE_ERR_GGUF;
  if (auto s = transcribe::load_common::init_backends(params->backend, params->gpu_device, "fake", m->plan)) return s;
  m->primary_backend = m->plan.primary;
  m->backend_name = ggml_backend_name(m->plan.primary);
  m->buffer = ggml_backend_alloc_ctx_tensors(m->weights.ctx, m->plan.primary);
  if (m->buffer == nullptr) return TRANSCRIBE_ERR_GGUF;
  return transcribe::load_common::stream_tensor_data(loader.path.c_str(), m->weights.gguf, m->weights.ctx, "fake");
}

transcribe_status fake_init(transcribe_model* model, const transcribe_session_params* p, transcribe_session** out) {
  if (model->arch != &kFake) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  auto* s = new FakeSession(model);
  s->n_threads = p->n_threads;
  s->kv_type = static_cast<transcribe::KvCacheType>(p->kv_type);
  s->n_ctx = p->struct_size >= 20 ? p->n_ctx : 0;
  *out = s;
  return TRANSCRIBE_OK;
}

transcribe_status fake_run(transcribe_session* s, const float*, int, const transcribe_run_params*) {
  ++g_fake.runs;
  if (g_fake.bad_alloc_in_run) throw std::bad_alloc();
  if (g_fake.throw_in_run) throw std::runtime_error("kaboom");
  s->features_us = 1500;
  if (g_fake.run_status != TRANSCRIBE_OK) return g_fake.run_status;
  s->segments.push_back({"hello world", 0, 900, 0, 2, 0, 2});
  s->words.push_back({"hello", 0, 400, 0, 0, 1});
  s->words.push_back({"world", 500, 900, 0, 1, 1});
  s->tokens.push_back({7, "hello", 0.9f, 0, 400, 0, 0});
  s->tokens.push_back({8, " world", 0.8f, 500, 900, 0, 1});
  s->text = "hello world";
  s->language = "en";
  s->timestamp_kind = 4;
  s->valid = true;
  return TRANSCRIBE_OK;
}

bool fake_accepts(const transcribe_model*, transcribe_ext_slot slot, uint32_t) {
  return g_fake.accept_ext && slot == TRANSCRIBE_EXT_SLOT_RUN;
}

const transcribe::Arch kFake = {"fake", &fake_load, &fake_init, &fake_run, nullptr, nullptr, nullptr,
                                nullptr, nullptr, nullptr, &fake_accepts, nullptr};
const transcribe::Arch* const kFakeRegistry[] = {&kFake};

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_fake = FakeBehaviour{};
    model_ = std::make_unique<FakeModel>();
    model_->arch = &kFake;
    model_->caps.native_sample_rate = 16000;
    model_->caps.max_timestamp_kind = 4;
    model_->caps.supports_translate = 1;
    ASSERT_EQ(transcribe_session_init(model_.get(), nullptr, &session_), TRANSCRIBE_OK);
  }
  void TearDown() override { transcribe_session_free(session_); }

  transcribe_status run(const transcribe_run_params* p = nullptr) { return transcribe_run(session_, pcm_, 4, p); }
  static transcribe_run_params defaults() {
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    return p;
  }

  std::unique_ptr<FakeModel> model_;
  transcribe_session* session_ = nullptr;
  float pcm_[4] = {0, 0.1f, -0.1f, 0};
  LogCapture log_;
};

// ---- status texts, version, initialisers ----

TEST(EngineInterface, StatusTextsAndVersion) {
  EXPECT_STREQ(transcribe_version(), "0.1.3");
  EXPECT_STREQ(transcribe_status_string(0), "ok");
  EXPECT_STREQ(transcribe_status_string(14), "caller-owned struct missing or has bad struct_size");
  EXPECT_STREQ(transcribe_status_string(18),
               "output truncated: decode hit the context/generation cap before end-of-stream");
  EXPECT_STREQ(transcribe_status_string(19), "unknown status");
  EXPECT_STREQ(transcribe_status_string(-1), "unknown status");
}

TEST(EngineInterface, InitialisersSetSizeAndDefaults) {
  transcribe_run_params r;
  std::memset(&r, 0x5a, sizeof r);
  transcribe_run_params_init(&r);
  EXPECT_EQ(r.struct_size, 64u);
  EXPECT_EQ(r.timestamp_granularity, 1);
  EXPECT_EQ(r.spec_tokens, -1);
  EXPECT_EQ(r.task, 0);
  EXPECT_EQ(r.language, nullptr);
  EXPECT_EQ(r.ext, nullptr);

  transcribe_model_load_params l;
  transcribe_model_load_params_init(&l);
  transcribe_session_params s;
  transcribe_session_params_init(&s);
  transcribe_capabilities c;
  transcribe_capabilities_init(&c);
  transcribe_timings t;
  transcribe_timings_init(&t);
  transcribe_segment seg;
  transcribe_segment_init(&seg);
  transcribe_word w;
  transcribe_word_init(&w);
  transcribe_token tok;
  transcribe_token_init(&tok);
  EXPECT_EQ(l.struct_size, 16u);
  EXPECT_EQ(s.struct_size, 24u);
  EXPECT_EQ(c.struct_size, 56u);
  EXPECT_EQ(t.struct_size, 24u);
  EXPECT_EQ(seg.struct_size, 48u);
  EXPECT_EQ(w.struct_size, 48u);
  EXPECT_EQ(tok.struct_size, 48u);
  transcribe_run_params_init(nullptr);  // ignored
  transcribe_capabilities_init(nullptr);
}

TEST(EngineInterface, ExtCheckOrder) {
  struct Ext {
    uint64_t size;
    char kind[4];
    uint32_t pad;
    uint8_t body[64];
  };
  uint32_t whrn;
  std::memcpy(&whrn, "WHRN", 4);
  Ext e{80, {'W', 'H', 'R', 'N'}, 0, {}};
  EXPECT_EQ(transcribe_ext_check(nullptr, whrn, 80), TRANSCRIBE_OK);
  EXPECT_EQ(transcribe_ext_check(&e, whrn, 80), TRANSCRIBE_OK);
  EXPECT_EQ(transcribe_ext_check(&e, whrn, 81), TRANSCRIBE_ERR_STRUCT_SIZE);
  std::memcpy(e.kind, "VRST", 4);
  EXPECT_EQ(transcribe_ext_check(&e, whrn, 81), TRANSCRIBE_ERR_INVALID_ARGUMENT);  // kind before min size
  e.size = 8;
  EXPECT_EQ(transcribe_ext_check(&e, whrn, 80), TRANSCRIBE_ERR_STRUCT_SIZE);
}

// ---- capabilities ----

TEST_F(EngineTest, CapabilitiesCopyOnlyWhatTheCallerRecordHolds) {
  model_->set_languages({"en", "de"});
  model_->caps.supports_streaming = 1;
  model_->caps.family_flag = 1;
  model_->caps.max_audio_ms = 30000;

  // A record of 31 bytes gets bytes 8..30 and nothing past them.
  alignas(8) unsigned char buf[56];
  std::memset(buf, 0xAA, sizeof buf);
  const uint64_t size31 = 31;
  std::memcpy(buf, &size31, 8);
  ASSERT_EQ(transcribe_model_get_capabilities(model_.get(), reinterpret_cast<transcribe_capabilities*>(buf)),
            TRANSCRIBE_OK);
  const auto* caps = reinterpret_cast<const transcribe_capabilities*>(buf);
  EXPECT_EQ(caps->struct_size, 31u);
  EXPECT_EQ(caps->native_sample_rate, 16000);
  EXPECT_EQ(caps->n_languages, 2);
  EXPECT_STREQ(caps->languages[1], "de");
  EXPECT_EQ(caps->supports_streaming, 1);
  for (size_t i = 31; i < sizeof buf; ++i) EXPECT_EQ(buf[i], 0xAA) << "byte " << i;

  const uint64_t size30 = 30;
  std::memcpy(buf, &size30, 8);
  EXPECT_EQ(transcribe_model_get_capabilities(model_.get(), reinterpret_cast<transcribe_capabilities*>(buf)),
            TRANSCRIBE_ERR_STRUCT_SIZE);

  transcribe_capabilities full;
  transcribe_capabilities_init(&full);
  ASSERT_EQ(transcribe_model_get_capabilities(model_.get(), &full), TRANSCRIBE_OK);
  EXPECT_EQ(full.struct_size, 56u);
  EXPECT_EQ(full.family_flag, 1);
  EXPECT_EQ(full.max_audio_ms, 30000);
  EXPECT_EQ(transcribe_model_get_capabilities(nullptr, &full), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(transcribe_model_get_capabilities(model_.get(), nullptr), TRANSCRIBE_ERR_INVALID_ARGUMENT);
}

TEST_F(EngineTest, ModelNamesAndLists) {
  EXPECT_STREQ(transcribe_model_arch_string(model_.get()), "fake");
  EXPECT_STREQ(transcribe_model_arch_string(nullptr), "");
  EXPECT_STREQ(transcribe_model_backend(nullptr), "");
  model_->set_languages({"en"});
  model_->set_languages({});
  EXPECT_EQ(model_->caps.n_languages, 0);
  EXPECT_EQ(model_->caps.languages, nullptr);
  model_->set_translation_pairs({"en>de"});
  EXPECT_TRUE(model_->allows_translation_pair("en", "de"));
  EXPECT_FALSE(model_->allows_translation_pair("en", "fr"));
  EXPECT_FALSE(model_->allows_translation_pair(nullptr, "de"));
  EXPECT_FALSE(model_->allows_translation_pair("", "de"));
  model_->set_translation_pairs({});
  EXPECT_TRUE(model_->allows_translation_pair(nullptr, nullptr));
}

// ---- sessions ----

TEST_F(EngineTest, SessionInitChecks) {
  transcribe_session* s = nullptr;
  EXPECT_EQ(transcribe_session_init(model_.get(), nullptr, nullptr), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(transcribe_session_init(nullptr, nullptr, &s), TRANSCRIBE_ERR_INVALID_ARGUMENT);

  struct Case {
    uint64_t size;
    int32_t threads, kv, ctx;
    transcribe_status want;
  };
  const Case cases[] = {
      {15, 0, 0, 0, TRANSCRIBE_ERR_STRUCT_SIZE},     {24, -1, 0, 0, TRANSCRIBE_ERR_INVALID_ARGUMENT},
      {24, 0, 3, 0, TRANSCRIBE_ERR_INVALID_ARGUMENT}, {24, 0, -1, 0, TRANSCRIBE_ERR_INVALID_ARGUMENT},
      {24, 0, 0, -1, TRANSCRIBE_ERR_INVALID_ARGUMENT}, {16, 0, 0, -1, TRANSCRIBE_OK},  // n_ctx not read at 16
      {24, 4, 2, 448, TRANSCRIBE_OK},
  };
  for (const Case& c : cases) {
    transcribe_session_params p;
    transcribe_session_params_init(&p);
    p.struct_size = c.size;
    p.n_threads = c.threads;
    p.kv_type = c.kv;
    p.n_ctx = c.ctx;
    s = reinterpret_cast<transcribe_session*>(0x1);
    EXPECT_EQ(transcribe_session_init(model_.get(), &p, &s), c.want) << "size " << c.size;
    if (c.want == TRANSCRIBE_OK) {
      ASSERT_NE(s, nullptr);
      EXPECT_EQ(s->n_ctx, c.size >= 20 ? c.ctx : 0);
      transcribe_session_free(s);
    } else {
      EXPECT_EQ(s, nullptr);
    }
  }

  // Only 16 bytes exist: reading n_ctx would overrun (caught under the sanitizer build).
  auto small = std::make_unique<unsigned char[]>(16);
  transcribe_session_params p16;
  transcribe_session_params_init(&p16);
  p16.struct_size = 16;
  std::memcpy(small.get(), &p16, 16);
  ASSERT_EQ(transcribe_session_init(model_.get(), reinterpret_cast<transcribe_session_params*>(small.get()), &s),
            TRANSCRIBE_OK);
  transcribe_session_free(s);

  transcribe_model other;
  EXPECT_EQ(transcribe_session_init(&other, nullptr, &s), TRANSCRIBE_ERR_NOT_IMPLEMENTED);
}

// ---- runs ----

TEST_F(EngineTest, RunFillsResultsAndGettersCopyThem) {
  ASSERT_EQ(run(), TRANSCRIBE_OK);
  EXPECT_STREQ(transcribe_full_text(session_), "hello world");
  EXPECT_STREQ(transcribe_detected_language(session_), "en");
  EXPECT_EQ(transcribe_returned_timestamp_kind(session_), 4);
  EXPECT_EQ(transcribe_n_segments(session_), 1);
  EXPECT_EQ(transcribe_n_words(session_), 2);
  EXPECT_EQ(transcribe_n_tokens(session_), 2);

  transcribe_word w;
  transcribe_word_init(&w);
  ASSERT_EQ(transcribe_get_word(session_, 1, &w), TRANSCRIBE_OK);
  EXPECT_STREQ(w.text, "world");
  EXPECT_EQ(w.t0_ms, 500);
  EXPECT_EQ(w.first_token, 1);
  transcribe_segment seg;
  transcribe_segment_init(&seg);
  ASSERT_EQ(transcribe_get_segment(session_, 0, &seg), TRANSCRIBE_OK);
  EXPECT_EQ(seg.n_words, 2);
  EXPECT_EQ(seg.t1_ms, 900);

  // Bad indexes and missing sessions give a zeroed record, never an error.
  for (int32_t i : {-1, 2}) {
    transcribe_token tok;
    transcribe_token_init(&tok);
    tok.id = 99;
    ASSERT_EQ(transcribe_get_token(session_, i, &tok), TRANSCRIBE_OK);
    EXPECT_EQ(tok.id, 0);
    EXPECT_EQ(tok.text, nullptr);
    EXPECT_EQ(tok.struct_size, 48u);
  }
  transcribe_token tok;
  transcribe_token_init(&tok);
  ASSERT_EQ(transcribe_get_token(session_, 0, &tok), TRANSCRIBE_OK);
  EXPECT_EQ(tok.id, 7);
  EXPECT_FLOAT_EQ(tok.confidence, 0.9f);
  EXPECT_EQ(transcribe_get_token(nullptr, 0, nullptr), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(transcribe_get_token(nullptr, 0, &tok), TRANSCRIBE_OK);
  tok.struct_size = 47;
  EXPECT_EQ(transcribe_get_token(session_, 0, &tok), TRANSCRIBE_ERR_STRUCT_SIZE);

  transcribe_timings t;
  transcribe_timings_init(&t);
  model_->load_time_us = 2500;
  ASSERT_EQ(transcribe_get_timings(session_, &t), TRANSCRIBE_OK);
  EXPECT_FLOAT_EQ(t.load_ms, 2.5f);
  EXPECT_FLOAT_EQ(t.features_ms, 1.5f);
  t.struct_size = 23;
  EXPECT_EQ(transcribe_get_timings(session_, &t), TRANSCRIBE_ERR_STRUCT_SIZE);
  EXPECT_EQ(transcribe_get_timings(nullptr, &t), TRANSCRIBE_ERR_INVALID_ARGUMENT);

  EXPECT_STREQ(transcribe_full_text(nullptr), "");
  EXPECT_EQ(transcribe_n_tokens(nullptr), 0);
}

TEST_F(EngineTest, RunParamsSizeRules) {
  // 55 bytes are refused; 56 are accepted and spec_tokens (at 56) is never read:
  // the record lives in a 56-byte allocation, so a read past it trips the sanitizer.
  transcribe_run_params p = defaults();
  p.struct_size = 55;
  EXPECT_EQ(run(&p), TRANSCRIBE_ERR_STRUCT_SIZE);
  EXPECT_EQ(g_fake.runs, 0);

  auto exact = std::make_unique<unsigned char[]>(56);
  p.struct_size = 56;
  std::memcpy(exact.get(), &p, 56);
  EXPECT_EQ(run(reinterpret_cast<const transcribe_run_params*>(exact.get())), TRANSCRIBE_OK);
  EXPECT_EQ(run(nullptr), TRANSCRIBE_OK);
  EXPECT_EQ(g_fake.runs, 2);

  EXPECT_EQ(transcribe_run(nullptr, pcm_, 4, nullptr), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(transcribe_run(session_, nullptr, 4, nullptr), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(transcribe_run(session_, pcm_, 0, nullptr), TRANSCRIBE_ERR_INVALID_ARGUMENT);
}

TEST_F(EngineTest, ValidationTable) {
  model_->set_languages({"en", "de", "fr"});
  model_->set_translate_target_languages({"de", "fr"});
  model_->set_translation_pairs({"en>de"});
  struct Case {
    const char* what;
    int32_t model_kind;
    int32_t task, granularity, pnc, itn;
    const char* lang;
    const char* target;
    transcribe_status want;
  };
  const Case cases[] = {
      {"task out of range", 4, 2, 1, 0, 0, nullptr, nullptr, TRANSCRIBE_ERR_INVALID_ARGUMENT},
      {"negative granularity", 4, 0, -1, 0, 0, nullptr, nullptr, TRANSCRIBE_ERR_INVALID_ARGUMENT},
      {"pnc out of range", 4, 0, 1, 3, 0, nullptr, nullptr, TRANSCRIBE_ERR_INVALID_ARGUMENT},
      {"itn out of range", 4, 0, 1, 0, 3, nullptr, nullptr, TRANSCRIBE_ERR_INVALID_ARGUMENT},
      {"word on a segment model", 2, 0, 3, 0, 0, nullptr, nullptr, TRANSCRIBE_ERR_UNSUPPORTED_TIMESTAMPS},
      {"segment on a segment model", 2, 0, 2, 0, 0, nullptr, nullptr, TRANSCRIBE_OK},
      {"own kind always passes", 0, 0, 1, 0, 0, nullptr, nullptr, TRANSCRIBE_OK},
      {"none on a kind-1 model", 1, 0, 0, 0, 0, nullptr, nullptr, TRANSCRIBE_ERR_UNSUPPORTED_TIMESTAMPS},
      {"none on a kind-0 model", 0, 0, 0, 0, 0, nullptr, nullptr, TRANSCRIBE_OK},
      {"segment on a kind-0 model", 0, 0, 2, 0, 0, nullptr, nullptr, TRANSCRIBE_ERR_UNSUPPORTED_TIMESTAMPS},
      {"listed language", 4, 0, 1, 0, 0, "de", nullptr, TRANSCRIBE_OK},
      {"unlisted language", 4, 0, 1, 0, 0, "ja", nullptr, TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE},
      {"pair not allowed", 4, 1, 1, 0, 0, "en", "fr", TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE},
      {"pair allowed", 4, 1, 1, 0, 0, "en", "de", TRANSCRIBE_OK},
      {"no source skips the pair test", 4, 1, 1, 0, 0, nullptr, "fr", TRANSCRIBE_OK},
      {"unlisted target", 4, 1, 1, 0, 0, nullptr, "ja", TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE},
      {"target ignored when transcribing", 4, 0, 1, 0, 0, nullptr, "ja", TRANSCRIBE_OK},
  };
  for (const Case& c : cases) {
    model_->caps.max_timestamp_kind = c.model_kind;
    transcribe_run_params p = defaults();
    p.task = c.task;
    p.timestamp_granularity = c.granularity;
    p.pnc = c.pnc;
    p.itn = c.itn;
    p.language = c.lang;
    p.target_language = c.target;
    EXPECT_EQ(run(&p), c.want) << c.what;
  }
  model_->caps.supports_translate = 0;
  transcribe_run_params p = defaults();
  p.task = 1;
  EXPECT_EQ(run(&p), TRANSCRIBE_ERR_UNSUPPORTED_TASK);
}

TEST_F(EngineTest, ModelWithoutLanguagesAcceptsAnyCode) {
  transcribe_run_params p = defaults();
  p.language = "xx";
  EXPECT_EQ(run(&p), TRANSCRIBE_OK);
}

TEST_F(EngineTest, AdvisoryWarningsDoNotStopTheRun) {
  model_->variant = "tiny";
  transcribe_run_params p = defaults();
  p.pnc = 2;
  ASSERT_EQ(run(&p), TRANSCRIBE_OK);
  const auto recs = log_.records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].first, TRANSCRIBE_LOG_WARN);
  EXPECT_EQ(recs[0].second,
            "transcribe_run: caller requested pnc=ON but model 'fake' (variant 'tiny') does not support pnc control; "
            "output will use the model's default behavior. Use transcribe_model_supports(model, "
            "TRANZODEZO_FEATURE_PNC) to pre-check.");

  // An out-of-range value is first reported as OFF, then refused.
  log_.clear();
  p.pnc = 0;
  p.itn = 5;
  EXPECT_EQ(run(&p), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_TRUE(log_.contains(TRANSCRIBE_LOG_WARN, "itn=OFF"));

  // A model that honours the control gets no warning.
  log_.clear();
  model_->features = transcribe::kFeaturePnc | transcribe::kFeatureItn;
  p.pnc = 1;
  p.itn = 2;
  EXPECT_EQ(run(&p), TRANSCRIBE_OK);
  EXPECT_TRUE(log_.records().empty());
}

TEST_F(EngineTest, RefusedRunKeepsPreviousResultFailedRunClearsIt) {
  ASSERT_EQ(run(), TRANSCRIBE_OK);
  session_->batch_results.push_back({});

  transcribe_run_params p = defaults();
  p.task = 7;
  EXPECT_EQ(run(&p), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_STREQ(transcribe_full_text(session_), "hello world");
  EXPECT_TRUE(session_->batch_results.empty());
  transcribe_timings t;
  transcribe_timings_init(&t);
  transcribe_get_timings(session_, &t);
  EXPECT_FLOAT_EQ(t.features_ms, 1.5f);

  g_fake.run_status = TRANSCRIBE_ERR_BACKEND;
  EXPECT_EQ(run(), TRANSCRIBE_ERR_BACKEND);
  EXPECT_STREQ(transcribe_full_text(session_), "");
  EXPECT_EQ(transcribe_n_segments(session_), 0);
}

TEST_F(EngineTest, ExtensionRecordsNeedAFamilyThatAcceptsThem) {
  struct {
    uint64_t size;
    char kind[4];
    uint32_t pad;
  } ext{16, {'W', 'H', 'R', 'N'}, 0};
  transcribe_run_params p = defaults();
  p.ext = &ext;
  EXPECT_EQ(run(&p), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  g_fake.accept_ext = true;
  EXPECT_EQ(run(&p), TRANSCRIBE_OK);
  ext.size = 8;
  EXPECT_EQ(run(&p), TRANSCRIBE_ERR_STRUCT_SIZE);
  session_->stream_active = true;
  p.ext = nullptr;
  EXPECT_EQ(run(&p), TRANSCRIBE_ERR_INVALID_ARGUMENT);
}

TEST_F(EngineTest, ExceptionsBecomeStatuses) {
  g_fake.throw_in_run = true;
  EXPECT_EQ(run(), TRANSCRIBE_ERR_BACKEND);
  EXPECT_TRUE(log_.contains(TRANSCRIBE_LOG_ERROR, "transcribe_run: caught backend exception: kaboom"));
  g_fake.throw_in_run = false;
  g_fake.bad_alloc_in_run = true;
  EXPECT_EQ(run(), TRANSCRIBE_ERR_OUT_OF_MEMORY);
  EXPECT_TRUE(log_.contains(TRANSCRIBE_LOG_ERROR, "transcribe_run: out of memory"));
}

TEST_F(EngineTest, AbortCallbackIsStoredAndCleared) {
  bool stop = true;
  transcribe_set_abort_callback(session_, [](void* u) { return *static_cast<bool*>(u); }, &stop);
  EXPECT_TRUE(session_->should_abort());
  EXPECT_TRUE(session_->aborted);
  transcribe_set_abort_callback(session_, nullptr, &stop);
  EXPECT_FALSE(session_->should_abort());
  transcribe_set_abort_callback(nullptr, nullptr, nullptr);
}

// ---- loading model files ----

class LoadTest : public ::testing::Test {
 protected:
  void SetUp() override { g_fake = FakeBehaviour{}; }
  std::string write(const testkit::GgufBuilder& b, const char* name = "m.gguf") { return b.write(dir_ / name).string(); }
  transcribe_status load_fake(const std::string& path, transcribe_model** out,
                              const transcribe_model_load_params* p = nullptr) {
    return transcribe::load_model_file(path.c_str(), p, out, kFakeRegistry);
  }
  testkit::TempDir dir_;
  LogCapture log_;
};

TEST_F(LoadTest, RefusalsBeforeTheFileIsParsed) {
  transcribe_model* m = reinterpret_cast<transcribe_model*>(0x1);
  EXPECT_EQ(transcribe_model_load_file((dir_ / "nope.gguf").c_str(), nullptr, &m), TRANSCRIBE_ERR_FILE_NOT_FOUND);
  EXPECT_EQ(m, nullptr);
  EXPECT_EQ(transcribe_model_load_file("x", nullptr, nullptr), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(transcribe_model_load_file(nullptr, nullptr, &m), TRANSCRIBE_ERR_INVALID_ARGUMENT);

  const auto tiny = dir_ / "tiny.gguf";
  testkit::write_text(tiny, "GGU");
  EXPECT_EQ(transcribe_model_load_file(tiny.c_str(), nullptr, &m), TRANSCRIBE_ERR_GGUF);
  EXPECT_TRUE(log_.contains(TRANSCRIBE_LOG_ERROR,
                            "transcribe_model_load_file: short read on file magic for " + tiny.string()));

  for (int32_t backend : {6, -1}) {
    transcribe_model_load_params p;
    transcribe_model_load_params_init(&p);
    p.backend = backend;
    EXPECT_EQ(transcribe_model_load_file(tiny.c_str(), &p, &m), TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_TRUE(log_.contains(TRANSCRIBE_LOG_ERROR,
                              "transcribe_model_load_file: invalid backend request " + std::to_string(backend)));
  }
  transcribe_model_load_params p;
  transcribe_model_load_params_init(&p);
  p.struct_size = 15;
  EXPECT_EQ(transcribe_model_load_file(tiny.c_str(), &p, &m), TRANSCRIBE_ERR_STRUCT_SIZE);

  // Not GGUF at all.
  const auto junk = dir_ / "junk.bin";
  testkit::write_text(junk, "this is not a model file at all");
  EXPECT_EQ(transcribe_model_load_file(junk.c_str(), nullptr, &m), TRANSCRIBE_ERR_GGUF);
}

TEST_F(LoadTest, ArchitectureLookup) {
  transcribe_model* m = nullptr;
  testkit::GgufBuilder wrong_case;
  wrong_case.arch("Parakeet");
  EXPECT_EQ(transcribe_model_load_file(write(wrong_case, "a.gguf").c_str(), nullptr, &m),
            TRANSCRIBE_ERR_UNSUPPORTED_ARCH);

  // "medasr" is the last record: found, so its own load refuses the keyless file.
  testkit::GgufBuilder medasr;
  medasr.arch("medasr");
  EXPECT_EQ(transcribe_model_load_file(write(medasr, "b.gguf").c_str(), nullptr, &m), TRANSCRIBE_ERR_GGUF);
  EXPECT_FALSE(log_.contains(TRANSCRIBE_LOG_ERROR, "unsupported"));
  EXPECT_EQ(m, nullptr);

  testkit::GgufBuilder no_arch;
  no_arch.str("stt.variant", "x");
  EXPECT_EQ(transcribe_model_load_file(write(no_arch, "c.gguf").c_str(), nullptr, &m), TRANSCRIBE_ERR_GGUF);

  testkit::GgufBuilder int_arch;
  int_arch.kv("general.architecture", GGUF_TYPE_UINT32, 3);
  EXPECT_EQ(transcribe_model_load_file(write(int_arch, "d.gguf").c_str(), nullptr, &m), TRANSCRIBE_ERR_GGUF);

  testkit::GgufBuilder int_variant;
  int_variant.arch("medasr").kv("stt.variant", GGUF_TYPE_INT32, 2);
  EXPECT_EQ(transcribe_model_load_file(write(int_variant, "e.gguf").c_str(), nullptr, &m), TRANSCRIBE_ERR_GGUF);
}

testkit::GgufBuilder fake_model_file() {
  testkit::GgufBuilder b;
  b.arch("fake").str("stt.variant", "small").str("tokenizer.ggml.model", "bpe").tensor("w", GGML_TYPE_F32, {8, 4}, 3);
  return b;
}

TEST_F(LoadTest, SuccessfulLoadStreamsWeightsAndCopiesStringKeys) {
  auto b = fake_model_file();
  b.str_arr("general.languages", {"en", "de"}).kv("stt.capability.translate", GGUF_TYPE_BOOL, 0);
  transcribe_model* m = nullptr;
  ASSERT_EQ(load_fake(write(b), &m), TRANSCRIBE_OK);
  std::unique_ptr<transcribe_model, decltype(&transcribe_model_free)> owned(m, &transcribe_model_free);
  EXPECT_EQ(m->variant, "small");
  EXPECT_EQ(m->string_kv.at("general.architecture"), "fake");
  EXPECT_EQ(m->string_kv.at("tokenizer.ggml.model"), "bpe");
  EXPECT_EQ(m->caps.n_languages, 2);
  EXPECT_EQ(m->caps.supports_translate, 0);  // the file overrides the family's value
  EXPECT_STREQ(transcribe_model_backend(m), "CPU");

  auto* fm = static_cast<FakeModel*>(m);
  std::vector<float> got(32);
  ggml_backend_tensor_get(fm->w, got.data(), 0, got.size() * sizeof(float));
  EXPECT_EQ(got, testkit::seeded_f32(3, 32));
}

TEST_F(LoadTest, TruncatedTensorIsRefusedAndNothingIsLeft) {
  const std::string path = write(fake_model_file().tensor("tail", GGML_TYPE_F32, {64}, 5));
  std::filesystem::resize_file(path, std::filesystem::file_size(path) - 10);
  transcribe_model* m = reinterpret_cast<transcribe_model*>(0x1);
  EXPECT_EQ(load_fake(path, &m), TRANSCRIBE_ERR_GGUF);
  EXPECT_EQ(m, nullptr);
  EXPECT_TRUE(log_.contains(TRANSCRIBE_LOG_ERROR, "fake: short read for tensor \"tail\" (256 bytes)"));
}

TEST_F(LoadTest, FamilyFailureDeletesItsModel) {
  g_fake.load_status = TRANSCRIBE_ERR_UNSUPPORTED_VARIANT;
  transcribe_model* m = nullptr;
  EXPECT_EQ(load_fake(write(fake_model_file().kv("stt.capability.streaming", GGUF_TYPE_BOOL, 1)), &m),
            TRANSCRIBE_ERR_UNSUPPORTED_VARIANT);
  EXPECT_EQ(m, nullptr);  // and no leak under the sanitizer build

  g_fake.load_status = TRANSCRIBE_OK;
  testkit::GgufBuilder bad_cap = fake_model_file();
  bad_cap.kv("stt.capability.translate", GGUF_TYPE_INT32, 1);
  EXPECT_EQ(load_fake(write(bad_cap, "cap.gguf"), &m), TRANSCRIBE_ERR_GGUF);
  EXPECT_EQ(m, nullptr);
}

TEST_F(LoadTest, SessionOnALoadedModel) {
  transcribe_model* m = nullptr;
  ASSERT_EQ(load_fake(write(fake_model_file()), &m), TRANSCRIBE_OK);
  transcribe_session* s = nullptr;
  ASSERT_EQ(transcribe_session_init(m, nullptr, &s), TRANSCRIBE_OK);
  const float pcm[3] = {0, 0, 0};
  EXPECT_EQ(transcribe_run(s, pcm, 3, nullptr), TRANSCRIBE_OK);
  EXPECT_STREQ(transcribe_full_text(s), "hello world");
  // A session that owns its model frees it too.
  s->owns_model = true;
  transcribe_session_free(s);
}

// ---- sessions of one model on several threads ----

// A family whose run really computes on the model's backends, as every family does: a
// session keeps its own scheduler over the model's backend list, and each run pushes
// the samples through a few F16 matrix layers.
constexpr int kDim = 256;
constexpr int kLayers = 4;

struct MatModel : transcribe_model {
  ~MatModel() override { transcribe::safe_buffer_free(buffer); }
  transcribe::BackendPlan plan;
  transcribe::load_common::WeightFile weights;
  ggml_backend_buffer_t buffer = nullptr;
  std::vector<ggml_tensor*> layers;
};

struct MatSession : transcribe_session {
  using transcribe_session::transcribe_session;
  ~MatSession() override { transcribe::safe_sched_free(sched); }
  ggml_backend_sched_t sched = nullptr;
  std::vector<float> out;
};

extern const transcribe::Arch kMat;

transcribe_status mat_load(transcribe::Loader& loader, const transcribe_model_load_params* params,
                           transcribe_model** out) {
  auto* m = new MatModel;
  *out = m;
  m->arch = &kMat;
  if (auto s = transcribe::load_common::open_weights(loader.path.c_str(), "mat", m->weights)) return s;
  for (int i = 0; i < kLayers; ++i) {
    const std::string name = "layer." + std::to_string(i);
    ggml_tensor* w = transcribe::weights::find_tensor(m->weights.ctx, name.c_str(), {GGML_TYPE_F16}, {kDim, kDim}, "mat");
    if (w == nullptr) return TRANSCRIBE_ERR_GGUF;
    m->layers.push_back(w);
  }
  if (auto s = transcribe::load_common::init_backends(params->backend, params->gpu_device, "mat", m->plan)) return s;
  m->primary_backend = m->plan.primary;
  m->buffer = ggml_backend_alloc_ctx_tensors(m->weights.ctx, m->plan.primary);
  if (m->buffer == nullptr) return TRANSCRIBE_ERR_GGUF;
  return transcribe::load_common::stream_tensor_data(loader.path.c_str(), m->weights.gguf, m->weights.ctx, "mat");
}

transcribe_status mat_init(transcribe_model* model, const transcribe_session_params* p, transcribe_session** out) {
  auto* s = new MatSession(model);
  s->n_threads = p->n_threads;
  *out = s;
  return TRANSCRIBE_OK;
}

transcribe_status mat_run(transcribe_session* base, const float* pcm, int n, const transcribe_run_params*) {
  auto* s = static_cast<MatSession*>(base);
  auto* m = static_cast<MatModel*>(s->model);
  if (n % kDim != 0) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  ggml_init_params ip{ggml_tensor_overhead() * 64 + ggml_graph_overhead(), nullptr, true};
  std::unique_ptr<ggml_context, decltype(&ggml_free)> ctx(ggml_init(ip), &ggml_free);
  ggml_tensor* x = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, kDim, n / kDim);
  ggml_set_input(x);
  ggml_tensor* y = x;
  for (ggml_tensor* w : m->layers) y = ggml_tanh(ctx.get(), ggml_mul_mat(ctx.get(), w, y));
  ggml_set_output(y);
  ggml_cgraph* gf = ggml_new_graph(ctx.get());
  ggml_build_forward_expand(gf, y);
  if (s->sched == nullptr) {
    s->sched = ggml_backend_sched_new(m->plan.backends.data(), nullptr, static_cast<int>(m->plan.backends.size()),
                                      GGML_DEFAULT_GRAPH_SIZE, false, true);
  }
  ggml_backend_sched_reset(s->sched);
  if (!ggml_backend_sched_alloc_graph(s->sched, gf)) return TRANSCRIBE_ERR_BACKEND;
  ggml_backend_tensor_set(x, pcm, 0, ggml_nbytes(x));
  transcribe::configure_sched_n_threads(s->sched, s->n_threads);
  if (ggml_backend_sched_graph_compute(s->sched, gf) != GGML_STATUS_SUCCESS) return TRANSCRIBE_ERR_BACKEND;
  s->out.resize(static_cast<size_t>(ggml_nelements(y)));
  ggml_backend_tensor_get(y, s->out.data(), 0, ggml_nbytes(y));
  s->valid = true;
  return TRANSCRIBE_OK;
}

const transcribe::Arch kMat = {"mat", &mat_load, &mat_init, &mat_run, nullptr, nullptr,
                               nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
const transcribe::Arch* const kMatRegistry[] = {&kMat};

// Two sessions of one model, each on its own thread, must give what they give one after
// the other: they share the model's backends, and with them the CPU backend's work
// buffer that each compute fills with its own converted input.
TEST_F(LoadTest, SessionsOfOneModelOnTwoThreadsGiveTheirSequentialResults) {
  testkit::GgufBuilder b;
  b.arch("mat");
  for (int i = 0; i < kLayers; ++i) b.tensor("layer." + std::to_string(i), GGML_TYPE_F16, {kDim, kDim}, 11 + i);
  transcribe_model_load_params lp;
  transcribe_model_load_params_init(&lp);
  lp.backend = TRANSCRIBE_BACKEND_CPU;
  transcribe_model* m = nullptr;
  ASSERT_EQ(transcribe::load_model_file(write(b).c_str(), &lp, &m, kMatRegistry), TRANSCRIBE_OK);
  std::unique_ptr<transcribe_model, decltype(&transcribe_model_free)> model(m, &transcribe_model_free);

  // One thread per session, so the two computes really overlap.
  transcribe_session_params sp;
  transcribe_session_params_init(&sp);
  sp.n_threads = 1;
  constexpr int kSessions = 2, kRuns = 30, kFrames = 64;
  std::vector<std::unique_ptr<transcribe_session, decltype(&transcribe_session_free)>> sessions;
  std::vector<std::vector<float>> input, alone;
  for (int i = 0; i < kSessions; ++i) {
    transcribe_session* s = nullptr;
    ASSERT_EQ(transcribe_session_init(m, &sp, &s), TRANSCRIBE_OK);
    sessions.emplace_back(s, &transcribe_session_free);
    input.push_back(testkit::seeded_f32(100 + i, kDim * kFrames));
    ASSERT_EQ(transcribe_run(s, input[i].data(), kDim * kFrames, nullptr), TRANSCRIBE_OK);
    alone.push_back(static_cast<MatSession*>(s)->out);
  }
  ASSERT_NE(alone[0], alone[1]);

  std::vector<int> mismatches(kSessions, 0), failures(kSessions, 0);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kSessions; ++i) {
      threads.emplace_back([&, i] {
        auto* s = static_cast<MatSession*>(sessions[i].get());
        for (int r = 0; r < kRuns; ++r) {
          if (transcribe_run(s, input[i].data(), kDim * kFrames, nullptr) != TRANSCRIBE_OK) ++failures[i];
          else if (s->out != alone[i]) ++mismatches[i];
        }
      });
    }
  }
  for (int i = 0; i < kSessions; ++i) {
    EXPECT_EQ(failures[i], 0) << "session " << i;
    EXPECT_EQ(mismatches[i], 0) << "session " << i << " differed from its sequential result";
  }
}

// ---- logging ----

TEST(EngineLog, CallbackReceivesEngineAndGgmlMessagesAndCanBeSilenced) {
  using Rec = std::pair<transcribe_log_level, std::string>;
  {
    LogCapture log;
    transcribe::log_msg(TRANSCRIBE_LOG_INFO, "unit: %d", 42);
    transcribe_ggml_log_bridge(3, "from ggml\n", nullptr);  // ggml warn
    transcribe_ggml_log_bridge(1, "dbg", nullptr);           // ggml debug
    transcribe_ggml_log_bridge(9, "odd level", nullptr);
    transcribe_ggml_log_bridge(4, nullptr, nullptr);
    const auto recs = log.records();
    ASSERT_EQ(recs.size(), 4u);
    EXPECT_EQ(recs[0], Rec(TRANSCRIBE_LOG_INFO, std::string("unit: 42")));
    EXPECT_EQ(recs[1], Rec(TRANSCRIBE_LOG_WARN, std::string("from ggml")));
    EXPECT_EQ(recs[2], Rec(TRANSCRIBE_LOG_DEBUG, std::string("dbg")));
    EXPECT_EQ(recs[3], Rec(TRANSCRIBE_LOG_INFO, std::string("odd level")));

    // Long text is cut to 1023 bytes.
    log.clear();
    transcribe::log_msg(TRANSCRIBE_LOG_INFO, "%s", std::string(3000, 'x').c_str());
    EXPECT_EQ(log.records().at(0).second.size(), 1023u);
  }
  // Off: neither the engine's nor ggml's messages reach standard error.
  transcribe_log_set(nullptr, nullptr);
  ::testing::internal::CaptureStderr();
  transcribe::log_msg(TRANSCRIBE_LOG_ERROR, "silenced");
  transcribe_ggml_log_bridge(4, "silenced too", nullptr);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(EngineLog, ThrowingCallbackIsContained) {
  transcribe_log_set([](transcribe_log_level, const char*, void*) { throw std::runtime_error("nope"); }, nullptr);
  ::testing::internal::CaptureStderr();
  transcribe::log_msg(TRANSCRIBE_LOG_INFO, "lost");
  const std::string err = ::testing::internal::GetCapturedStderr();
  transcribe_log_set(nullptr, nullptr);
  EXPECT_EQ(err, "transcribe: log callback threw; message dropped: nope\n");
}

TEST(EngineLogDeathTest, BeforeAnyCallbackMessagesGoToStandardError) {
  // A fresh process, so no earlier test has installed a callback yet.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        transcribe::log_msg(TRANSCRIBE_LOG_WARN, "engine: first words %d", 1);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "engine: first words 1");
}

}  // namespace
