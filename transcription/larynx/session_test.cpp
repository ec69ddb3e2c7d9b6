#include "transcription/larynx/session.h"

#include <sys/mman.h>

#include <cstdint>
#include <future>

#include <gtest/gtest.h>

#include "transcription/larynx/fake_engine_rig.h"

namespace transcription::larynx {
namespace {

class SessionTest : public stub_engine::StubTest {
 protected:
  Session open() {
    auto m = Model::load_with(model_path(), {});
    EXPECT_TRUE(m) << m.error().display();
    auto s = m->session();
    EXPECT_TRUE(s) << s.error().display();
    return std::move(*s);
  }
  std::vector<float> samples = std::vector<float>(1600, 0.0f);
};

// An address range of `n` floats that reads as zeros and costs no memory until touched.
class ReservedSamples {
 public:
  explicit ReservedSamples(std::size_t n) : bytes_(n * sizeof(float)) {
    p_ = mmap(nullptr, bytes_, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  }
  ~ReservedSamples() {
    if (p_ != MAP_FAILED) munmap(p_, bytes_);
  }
  bool ok() const { return p_ != MAP_FAILED; }
  std::span<const float> span() const { return {static_cast<const float*>(p_), bytes_ / sizeof(float)}; }

 private:
  std::size_t bytes_;
  void* p_;
};

TEST_F(SessionTest, RunOptionsReachTheEngine) {
  auto s = open();
  RunOptions o;
  o.language = "fr";
  o.target_language = "de";
  o.task = 1;
  o.pnc = 2;
  o.itn = 1;
  o.timestamps = 3;
  o.keep_special_tokens = true;
  o.speculation_depth = 4;
  ASSERT_TRUE(s.run(samples, o));
  ASSERT_EQ(stub_engine::runs().size(), 1u);
  const auto r = stub_engine::runs()[0];
  EXPECT_EQ(r.n_samples, 1600);
  EXPECT_EQ(r.language, "fr");
  EXPECT_EQ(r.target_language, "de");
  EXPECT_EQ(r.task, 1);
  EXPECT_EQ(r.pnc, 2);
  EXPECT_EQ(r.itn, 1);
  EXPECT_EQ(r.timestamp_granularity, 3);
  EXPECT_TRUE(r.keep_special_tokens);
  EXPECT_EQ(r.spec_tokens, 4);
  EXPECT_FALSE(r.has_ext);

  ASSERT_TRUE(s.run(samples, RunOptions{}));
  const auto d = stub_engine::runs()[1];
  EXPECT_FALSE(d.language);
  EXPECT_FALSE(d.target_language);
  EXPECT_EQ(d.timestamp_granularity, 1);
  EXPECT_EQ(d.spec_tokens, -1);
}

TEST_F(SessionTest, ATextWithANulByteFailsBeforeTheEngineIsCalled) {
  auto s = open();
  RunOptions o;
  o.language = std::string("e\0n", 3);
  auto r = s.run(samples, o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Nul);
  EXPECT_EQ(r.error().nul_position, 1u);
  EXPECT_TRUE(r.error().display().starts_with("string contains an interior NUL byte: "));
  EXPECT_TRUE(stub_engine::runs().empty());
}

TEST_F(SessionTest, ARunLongerThanTheEngineCountsIsRefused) {
  constexpr std::size_t kLimit = std::size_t{1} << 31;
  ReservedSamples huge(kLimit);
  ASSERT_TRUE(huge.ok());
  auto s = open();
  auto too_long = s.run(huge.span(), {});
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().kind, ErrorKind::InvalidArgument);
  EXPECT_EQ(too_long.error().display(), "invalid argument: length 2147483648 exceeds i32::MAX");
  EXPECT_TRUE(stub_engine::runs().empty());

  ASSERT_TRUE(s.run(huge.span().first(kLimit - 1), {}));
  ASSERT_EQ(stub_engine::runs().size(), 1u);
  EXPECT_EQ(stub_engine::runs()[0].n_samples, 2147483647);
}

TEST_F(SessionTest, TheResultIsCopiedOutOfTheEngine) {
  auto& result = stub_engine::script().result;
  result.text = "hello \xff world";
  result.detected_language = "";
  result.timestamp_kind = 7;
  result.segments = {{1500, 3250, " hello world "}, {3250, 4000, std::nullopt}};
  result.words = {{1500, 2000, "hello"}};
  result.tokens = {{1500, 1600, "he"}};
  result.timings = {24, 1.5f, 2.5f, 3.5f, 4.5f};
  auto s = open();
  auto t = s.run(samples, {});
  ASSERT_TRUE(t) << t.error().display();
  EXPECT_EQ(t->text, "hello \xEF\xBF\xBD world");
  EXPECT_FALSE(t->detected_language);
  EXPECT_EQ(t->timestamp_kind, 0);
  ASSERT_EQ(t->segments.size(), 2u);
  EXPECT_EQ(t->segments[0].text, " hello world ");
  EXPECT_EQ(t->segments[0].start_ms, 1500);
  EXPECT_EQ(t->segments[0].end_ms, 3250);
  EXPECT_EQ(t->segments[1].text, "");
  ASSERT_EQ(t->words.size(), 1u);
  EXPECT_EQ(t->words[0].text, "hello");
  ASSERT_EQ(t->tokens.size(), 1u);
  EXPECT_EQ(t->tokens[0].id, 100);
  EXPECT_EQ(t->timings, (Timings{1.5f, 2.5f, 3.5f, 4.5f}));

  // The copy outlives what the engine holds for the session.
  stub_engine::script().result = {};
  stub_engine::script().result.detected_language = "fr";
  stub_engine::script().result.timestamp_kind = 2;
  auto next = s.run(samples, {});
  ASSERT_TRUE(next);
  EXPECT_EQ(next->detected_language, "fr");
  EXPECT_EQ(next->timestamp_kind, 2);
  EXPECT_EQ(t->segments[0].text, " hello world ");
}

TEST_F(SessionTest, FailedRunsBecomeErrorsAndStoppedRunsKeepTheirPartialText) {
  struct Case {
    transcribe_status status;
    ErrorKind kind;
    const char* display;
    bool partial;
  } cases[] = {
      {TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE, ErrorKind::Unsupported,
       "unsupported request: run: unsupported language (status 10)", false},
      {TRANSCRIBE_ERR_AUDIO_TOO_LONG, ErrorKind::InputTooLong,
       "input too long: run: input audio too long for model context (status 17)", false},
      {TRANSCRIBE_ERR_OUTPUT_TRUNCATED, ErrorKind::Truncated,
       "output truncated before end-of-stream: run: output truncated: decode hit the context/generation cap before "
       "end-of-stream (status 18)",
       true},
      {TRANSCRIBE_ERR_ABORTED, ErrorKind::Aborted, "operation aborted: run: aborted by callback (status 13)", true},
      {42, ErrorKind::Other, "run: unknown status (status 42)", false},
  };
  stub_engine::script().result.text = "so far";
  auto s = open();
  for (const auto& c : cases) {
    stub_engine::script().run_status = c.status;
    auto r = s.run(samples, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_EQ(r.error().display(), c.display);
    ASSERT_EQ(r.error().partial != nullptr, c.partial) << c.display;
    if (c.partial) {
      EXPECT_EQ(r.error().partial->text, "so far");
    }
  }
}

TEST_F(SessionTest, CancellingARunAbortsItUntilTheTokenIsReset) {
  auto s = open();
  CancelToken first, token;
  s.set_cancel_token(first);
  s.set_cancel_token(token);  // replaces the first: only this one aborts runs
  stub_engine::script().run_waits_for_abort = true;
  stub_engine::script().result.text = "partial";

  auto running = std::async(std::launch::async, [&] { return s.run(samples, {}); });
  ASSERT_TRUE(testkit::eventually([] { return stub_engine::run_in_progress(); }));
  first.cancel();
  EXPECT_EQ(running.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  token.cancel();
  auto r = running.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Aborted);
  ASSERT_TRUE(r.error().partial);
  EXPECT_EQ(r.error().partial->text, "partial");

  // Still set: the next run stops at once; after a reset it goes through.
  EXPECT_FALSE(s.run(samples, {}));
  token.reset();
  first.reset();
  stub_engine::script().run_waits_for_abort = false;
  EXPECT_TRUE(s.run(samples, {}));
}

TEST(AbortTrampoline, ReadsTheFlagItIsGiven) {
  CancelToken token;
  EXPECT_FALSE(abort_trampoline(token.flag()));
  token.cancel();
  EXPECT_TRUE(abort_trampoline(token.flag()));
  EXPECT_FALSE(abort_trampoline(nullptr));
}

}  // namespace
}  // namespace transcription::larynx
