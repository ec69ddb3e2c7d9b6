#include "engine/families/granite/run.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/core/log_capture_for_tests.h"
#include "engine/families/granite/granite_testutil.h"
#include "tests/testkit/testkit.h"

namespace transcribe::granite {
namespace {

using granite_test::audio;
using granite_test::Loaded;
using granite_test::TinyModel;
using granite_test::vocab;
using Words = std::vector<transcribe_session::WordEntry>;
using Segments = std::vector<transcribe_session::SegmentEntry>;

transcribe_run_params params(int32_t task = 0, int32_t granularity = 0, const char* target = nullptr) {
  transcribe_run_params p;
  transcribe_run_params_init(&p);
  p.task = task;
  p.timestamp_granularity = granularity;
  p.target_language = target;
  return p;
}

TEST(GraniteWordTags, TagsBecomeWordEndTimes) {
  struct Word {
    std::string text;
    int64_t t0, t1;
  };
  struct Case {
    std::string text;
    int64_t duration;
    std::string clean;
    std::vector<Word> words;
  };
  const std::vector<Case> cases = {
      {"hello [T:45] world [T:82]", 1000, "hello world", {{"hello", 0, 450}, {"world", 450, 820}}},
      {"a [T:990] b [T:5]", 20000, "a b", {{"a", 0, 9900}, {"b", 9900, 10050}}},
      {"x [T: 12 ] y", 100, "x y", {{"x", 0, 120}, {"y", 120, 120}}},
      {"x [T:] y [T:12", 500, "x [T:] y [T:12", {{"x [T:] y [T:12", 0, 500}}},
      {"  just text  ", 700, "just text", {{"just text", 0, 700}}},
      {"_ [T:10] word [T:20]", 300, "word", {{"word", 100, 200}}},
      {"tail [T:30] end", 1000, "tail end", {{"tail", 0, 300}, {"end", 300, 1000}}},
      {"", 1000, "", {}},
  };
  for (const Case& c : cases) {
    Words words;
    Segments segs;
    EXPECT_EQ(parse_granite_word_timestamps(c.text, c.duration, words, segs), c.clean) << c.text;
    ASSERT_EQ(words.size(), c.words.size()) << c.text;
    for (size_t i = 0; i < words.size(); ++i) {
      EXPECT_EQ(words[i].text, c.words[i].text) << c.text;
      EXPECT_EQ(words[i].t0_ms, c.words[i].t0) << c.text;
      EXPECT_EQ(words[i].t1_ms, c.words[i].t1) << c.text;
    }
    ASSERT_EQ(segs.size(), c.words.empty() ? 0u : 1u) << c.text;
    if (!segs.empty()) {
      EXPECT_EQ(segs[0].text, c.clean);
      EXPECT_EQ(segs[0].t0_ms, c.words.front().t0);
      EXPECT_EQ(segs[0].t1_ms, c.words.back().t1);
      EXPECT_EQ(segs[0].n_words, static_cast<int32_t>(c.words.size()));
    }
  }
}

class GraniteRun : public testutil::ModelFileTest {
 protected:
  std::string steered(const std::vector<std::pair<int32_t, int32_t>>& edges, bool chat = false,
                      const char* name = "steered.gguf") {
    TinyModel m;
    m.steer(edges);
    m.num("stt.capability.word_timestamps", GGUF_TYPE_BOOL, 1);
    if (chat) m.chat_form();
    return write(m, name);
  }
};

TEST_F(GraniteRun, PromptFormsAndInstructions) {
  Loaded plain(write(TinyModel{}, "plain.gguf"));
  ASSERT_EQ(plain.status, TRANSCRIBE_OK) << log_.all();
  const Tokenizer& tok = plain.m().vocab;
  std::vector<int32_t> pre, suf;
  ASSERT_EQ(build_granite_affixes(plain.m(), nullptr, pre, suf), TRANSCRIBE_OK);
  EXPECT_EQ(tok.decode(pre.data(), static_cast<int32_t>(pre.size())), "USER: ");
  EXPECT_EQ(tok.decode(suf.data(), static_cast<int32_t>(suf.size())),
            "can you transcribe the speech into a written format?\n ASSISTANT:");
  EXPECT_EQ(suf.back(), vocab().id(":"));

  TinyModel chat_model;
  chat_model.chat_form();
  Loaded chat(write(chat_model, "chat.gguf"));
  ASSERT_EQ(chat.status, TRANSCRIBE_OK) << log_.all();
  const auto& v = vocab();
  transcribe_run_params tr = params(1, 0, "FR");
  ASSERT_EQ(build_granite_affixes(chat.m(), &tr, pre, suf), TRANSCRIBE_OK);
  EXPECT_EQ(pre.front(), v.sor);
  EXPECT_EQ(pre[1], v.id("system"));
  EXPECT_EQ(pre[2], v.eor);
  EXPECT_EQ(pre.back(), v.eor);
  EXPECT_EQ(pre[pre.size() - 2], v.id("user"));
  const std::vector<int32_t> tail = {v.eot, v.id("\n"), v.sor, v.id("assistant"), v.eor};
  ASSERT_GT(suf.size(), tail.size());
  EXPECT_EQ(std::vector<int32_t>(suf.end() - 5, suf.end()), tail);
  const std::string head = tok.decode(pre.data(), static_cast<int32_t>(pre.size()));
  EXPECT_NE(head.find("You are a helpful assistant. Please ensure responses are professional, accurate, and safe."),
            std::string::npos)
      << head;
  const std::string ask = tok.decode(suf.data(), static_cast<int32_t>(suf.size() - 5));
  EXPECT_EQ(ask, "can you translate the speech into French?");

  struct Case {
    transcribe_run_params p;
    transcribe_status want;
    std::string instruction;
    const char* message;
  };
  const std::vector<Case> cases = {
      {params(1, 0, "FR"), TRANSCRIBE_OK, "can you translate the speech into French?", nullptr},
      {params(1, 0, "zh-CN"), TRANSCRIBE_OK, "can you translate the speech into Mandarin?", nullptr},
      {params(1, 3, "deu"), TRANSCRIBE_OK, "can you translate the speech into German?", nullptr},
      {params(1, 0, "fr-FR"), TRANSCRIBE_ERR_INVALID_ARGUMENT, "", "granite: target_language 'fr-FR' is not advertised"},
      {params(1, 0, ""), TRANSCRIBE_ERR_INVALID_ARGUMENT, "", "granite: translate task requires --target-language"},
      {params(0, 3), TRANSCRIBE_OK,
       " Timestamps: Transcribe the speech. After each word, add a timestamp tag showing the end time in centiseconds, "
       "e.g. hello [T:45] world [T:82]",
       nullptr},
  };
  for (const Case& c : cases) {
    log_.clear();
    std::string got;
    EXPECT_EQ(granite_instruction(plain.m(), &c.p, got), c.want) << c.instruction;
    if (c.want == TRANSCRIBE_OK) {
      EXPECT_EQ(got, c.instruction);
    }
    if (c.message != nullptr) {
      EXPECT_TRUE(log_.contains(TRANSCRIBE_LOG_ERROR, c.message)) << log_.all();
    }
  }
}

TEST_F(GraniteRun, VariantPicksTheInstruction) {
  struct Case {
    const char* variant;
    const char* want;
  };
  for (const Case& c : {Case{"granite-speech-4.1-2b", "transcribe the speech with proper punctuation and capitalization."},
                        Case{"granite-speech-4.1-2b-plus", " can you transcribe the speech into a written format?"},
                        Case{"other", "can you transcribe the speech into a written format?"}}) {
    GraniteModel m;
    m.hparams.variant = c.variant;
    std::string got;
    ASSERT_EQ(granite_instruction(m, nullptr, got), TRANSCRIBE_OK);
    EXPECT_EQ(got, c.want) << c.variant;
  }
}

TEST_F(GraniteRun, SteeredAnswerComesThroughTheRun) {
  for (bool chat : {false, true}) {
    const auto& v = vocab();
    std::vector<std::pair<int32_t, int32_t>> edges = granite_test::hello_world_edges();
    if (chat) edges[0].first = v.eor;
    Loaded l(steered(edges, chat, chat ? "chat.gguf" : "plain.gguf"));
    ASSERT_EQ(l.status, TRANSCRIBE_OK) << log_.all();
    ASSERT_EQ(l.run(audio(16000)), TRANSCRIBE_OK) << log_.all();
    EXPECT_EQ(l.text(), "hello world") << chat;
    ASSERT_EQ(l.s().segments.size(), 1u);
    EXPECT_EQ(l.s().segments[0].t0_ms, 0);
    EXPECT_EQ(l.s().segments[0].t1_ms, 1000);
    EXPECT_EQ(l.s().timestamp_kind, 0);
    EXPECT_GT(l.s().n_audio, 0);
    // The cache holds the prompt and the answer budget, rounded to 256 positions.
    EXPECT_EQ(l.s().kv.n_ctx % 256, 0);
    EXPECT_GE(l.s().kv.n_ctx, l.s().kv.used + 256 - 3);
  }
}

TEST_F(GraniteRun, WordTagsThroughTheRun) {
  Loaded l(steered(granite_test::tagged_edges()));
  ASSERT_EQ(l.status, TRANSCRIBE_OK) << log_.all();
  transcribe_run_params p = params(0, 3);
  ASSERT_EQ(l.run(audio(16000), &p), TRANSCRIBE_OK) << log_.all();
  EXPECT_EQ(l.text(), "hello world");
  EXPECT_EQ(l.s().timestamp_kind, 3);
  ASSERT_EQ(l.s().words.size(), 2u);
  EXPECT_EQ(l.s().words[0].text, "hello");
  EXPECT_EQ(l.s().words[0].t0_ms, 0);
  EXPECT_EQ(l.s().words[0].t1_ms, 450);
  EXPECT_EQ(l.s().words[1].text, "world");
  EXPECT_EQ(l.s().words[1].t0_ms, 450);
  EXPECT_EQ(l.s().words[1].t1_ms, 820);
  ASSERT_EQ(l.s().segments.size(), 1u);
  EXPECT_EQ(l.s().segments[0].t0_ms, 0);
  EXPECT_EQ(l.s().segments[0].t1_ms, 820);
  // Without the word request the tags stay in the text.
  ASSERT_EQ(l.run(audio(16000)), TRANSCRIBE_OK);
  EXPECT_EQ(l.text(), "hello [T:45] world [T:82]");
  EXPECT_EQ(l.s().timestamp_kind, 0);
}

TEST_F(GraniteRun, EndOfTextFirstAndTheGenerationCap) {
  const auto& v = vocab();
  {
    Loaded l(steered({{v.id(":"), v.eot}}, false, "eos.gguf"));
    ASSERT_EQ(l.status, TRANSCRIBE_OK);
    ASSERT_EQ(l.run(audio(8000)), TRANSCRIBE_OK) << log_.all();
    EXPECT_EQ(l.text(), "");
    EXPECT_FALSE(l.s().truncated);
  }
  Loaded l(steered({{v.id(":"), v.id("hello")}, {v.id("hello"), v.id("hello")}}, false, "loop.gguf"));
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  ASSERT_EQ(l.run(audio(8000)), TRANSCRIBE_ERR_OUTPUT_TRUNCATED) << log_.all();
  std::string want;
  for (int i = 0; i < 256; ++i) want += "hello";
  EXPECT_EQ(l.text(), want);
  EXPECT_TRUE(l.s().truncated);
  EXPECT_TRUE(log_.contains(TRANSCRIBE_LOG_WARN,
                            "granite run: output truncated at 256 tokens — decode reached the generation budget before "
                            "end-of-stream; the transcript may be incomplete."));
  // The next run starts untruncated.
  Loaded e(steered({{v.id(":"), v.eot}}, false, "eos2.gguf"));
  ASSERT_EQ(e.run(audio(8000)), TRANSCRIBE_OK);
}

TEST_F(GraniteRun, ContextLimitAndBadInput) {
  const auto& v = vocab();
  const std::string path = steered(granite_test::hello_world_edges());
  {
    Loaded small(path, 200);
    ASSERT_EQ(small.status, TRANSCRIBE_OK);
    EXPECT_EQ(small.run(audio(16000)), TRANSCRIBE_ERR_AUDIO_TOO_LONG);
    EXPECT_TRUE(log_.contains(TRANSCRIBE_LOG_ERROR, "granite run: input too long — "));
    EXPECT_TRUE(log_.contains(TRANSCRIBE_LOG_ERROR, "-token context (need "));
    EXPECT_EQ(small.s().kv.k, nullptr);  // refused before any cache
  }
  Loaded l(path);
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  transcribe_run_params tr = params(1, 0, "fr-FR");
  EXPECT_EQ(l.run(audio(16000), &tr), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(transcribe_run(l.session, nullptr, 10, nullptr), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  // Too short for two mel frames.
  EXPECT_NE(l.run(audio(100)), TRANSCRIBE_OK);
  (void)v;
}

TEST_F(GraniteRun, AbortCallbackDoesNotStopASingleRun) {
  Loaded l(steered(granite_test::hello_world_edges()));
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  transcribe_set_abort_callback(l.session, [](void*) { return true; }, nullptr);
  ASSERT_EQ(l.run(audio(16000)), TRANSCRIBE_OK) << log_.all();
  EXPECT_EQ(l.text(), "hello world");
}

TEST(GraniteCache, SizesForPromptAndAnswer) {
  EXPECT_EQ(single_cache_positions(300), 768);
  EXPECT_EQ(single_cache_positions(0), 256);
  EXPECT_EQ(single_cache_positions(1), 512);
  EXPECT_EQ(batched_cache_positions(1100, 4096), 2048);
  EXPECT_EQ(batched_cache_positions(700, 4096), 1024);
  EXPECT_EQ(batched_cache_positions(1100, 1500), 1500);
}

}  // namespace
}  // namespace transcribe::granite
