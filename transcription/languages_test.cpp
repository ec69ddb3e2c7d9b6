#include "transcription/languages.h"

#include <gtest/gtest.h>

#include "base/logging.h"
#include "transcription/transcription_rig.h"

namespace transcription::languages {
namespace {

TEST(LanguageCodes, NormaliseToTheSupportedSixteen) {
  EXPECT_EQ(supported_languages().size(), 16u);
  EXPECT_EQ(supported_languages().front(), (LanguageChoice{"en", "English"}));
  EXPECT_EQ(supported_languages().back(), (LanguageChoice{"ko", "Korean"}));
  EXPECT_EQ(normalize_code("EN"), "en");
  EXPECT_EQ(normalize_code(" fr "), "fr");
  EXPECT_EQ(normalize_code("ht"), "ht");
  for (const char* bad : {"en-US", "xx", "", "  ", "eng", "e"}) EXPECT_FALSE(normalize_code(bad)) << bad;
}

TEST(LanguageNames, JoinLikeASentence) {
  EXPECT_EQ(language_name("ht"), "Haitian Creole");
  EXPECT_EQ(language_name("xx"), "xx");
  const std::vector<std::string> none, one{"fr"}, two{"fr", "de"}, three{"fr", "de", "es"};
  EXPECT_EQ(join_names(none), "");
  EXPECT_EQ(join_names(one), "French");
  EXPECT_EQ(join_names(two), "French and German");
  EXPECT_EQ(join_names(three), "French, German and Spanish");
}

TEST(IsEnglish, AcceptsEnglishAndItsRegions) {
  for (const char* yes : {"", "en", "EN", " en ", "en_GB", "en-US"}) EXPECT_TRUE(is_english(yes)) << yes;
  for (const char* no : {"eng", "fr", "e", "english", "fr-en"}) EXPECT_FALSE(is_english(no)) << no;
}

TEST(LanguagePrefsFromSettings, NormalisesDeduplicatesAndPutsThePrimaryFirst) {
  struct Case {
    std::string language;
    std::vector<std::string> set;
    std::string primary;
    std::vector<std::string> expected;
  } cases[] = {
      {"FR", {"de", "fr", "xx", "de", "es", "it", "nl"}, "fr", {"fr", "de", "es", "it"}},
      {"", {}, "en", {"en"}},
      {"xx", {" DE ", "en-US", "es"}, "de", {"de", "es"}},
      {"it", {"ja", "ko", "zh", "ru", "ar"}, "it", {"it", "ja", "ko", "zh"}},
  };
  for (const auto& c : cases) {
    const auto p = LanguagePrefs::from_settings(c.language, c.set, false);
    EXPECT_EQ(p.primary, c.primary) << c.language;
    EXPECT_EQ(p.set, c.expected) << c.language;
    EXPECT_FALSE(p.auto_detect);
  }
  EXPECT_TRUE(LanguagePrefs::from_settings("en", {}, true).auto_detect);
}

LanguagePrefs prefs(std::string primary, std::vector<std::string> set, bool auto_detect = true) {
  return {std::move(primary), std::move(set), auto_detect};
}

TEST(PlanDecode, ReconcilesTheUsersSetWithTheModel) {
  struct Case {
    const char* name;
    LanguagePrefs prefs;
    LanguageSupport support;
    DecodePlan plan;
  } cases[] = {
      {"english-only model",
       prefs("en", {"en", "fr"}),
       {{"en"}, false},
       {{"en"}, "en", "en", "This speech model can't transcribe French, so Murmel is using English.",
        DecodeMode::Single}},
      {"model that cannot detect",
       prefs("en", {"en", "fr", "de"}),
       {{"en", "fr", "de"}, false},
       {{"en"}, "en", "en",
        "This speech model can't detect languages, so Murmel uses English only — not English, French and German. "
        "Pick a multilingual (Whisper) model in Settings to switch automatically.",
        DecodeMode::FallbackNoDetect}},
      {"detecting model", prefs("en", {"en", "fr"}), {{"en", "fr", "de"}, true},
       {{"en", "fr"}, "en", std::nullopt, std::nullopt, DecodeMode::AutoWithinSet}},
      {"model naming no languages", prefs("fr", {"fr", "de"}), {{}, true},
       {{"fr", "de"}, "fr", std::nullopt, std::nullopt, DecodeMode::AutoWithinSet}},
      {"automatic choice off", prefs("fr", {"fr", "de"}, false), {{}, true},
       {{"fr"}, "fr", "fr", std::nullopt, DecodeMode::Single}},
      {"primary the model lacks",
       prefs("ht", {"ht", "es"}),
       {{"en", "es"}, true},
       {{"es"}, "es", "es", "This speech model can't transcribe Haitian Creole, so Murmel is using Spanish.",
        DecodeMode::Single}},
      {"no language of the set",
       prefs("ja", {"ja"}),
       {{"en", "es"}, true},
       {{"en"}, "en", "en", "This speech model can't transcribe Japanese, so Murmel is using English.",
        DecodeMode::Single}},
  };
  for (const auto& c : cases) EXPECT_EQ(plan_decode(c.prefs, c.support), c.plan) << c.name;
}

TEST(ResolveDetected, AcceptsOnlyLanguagesOfTheSet) {
  const DecodePlan automatic{{"en", "fr"}, "en", std::nullopt, std::nullopt, DecodeMode::AutoWithinSet};
  using Verdict = std::variant<Accepted, DecodeAgain>;
  EXPECT_EQ(resolve_detected(automatic, " FR "), Verdict(Accepted{"fr"}));
  EXPECT_EQ(resolve_detected(automatic, "de"), Verdict(DecodeAgain{"en"}));
  EXPECT_EQ(resolve_detected(automatic, ""), Verdict(DecodeAgain{"en"}));
  EXPECT_EQ(resolve_detected(automatic, std::nullopt), Verdict(DecodeAgain{"en"}));
  const DecodePlan forced{{"fr"}, "fr", "fr", std::nullopt, DecodeMode::Single};
  EXPECT_EQ(resolve_detected(forced, "de"), Verdict(Accepted{"fr"}));
}

using transcription::FakeReply;

class DecodeInSetTest : public testing::ManagerTest {
 protected:
  std::expected<SetDecode, std::string> decode(const LanguagePrefs& p) {
    transcribe_progress::NoObserver observer;
    return decode_in_set(m(), ref_a(), std::vector<float>(1600, 0.25f), p, "Kubernetes", observer);
  }
};

TEST_F(DecodeInSetTest, ADetectedLanguageInsideTheSetIsKept) {
  script->set_language_support(LanguageSupport{{"en", "fr"}, true});
  script->set_detected_language("fr");
  script->push(FakeReply::ok("bonjour"));
  auto r = decode(prefs("en", {"en", "fr"}));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->take.text, "bonjour");
  EXPECT_EQ(r->language, "fr");
  EXPECT_FALSE(r->redecoded);
  EXPECT_EQ(r->mode, DecodeMode::AutoWithinSet);
  const auto calls = script->call_log();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_FALSE(calls[0].language);
  EXPECT_EQ(calls[0].prompt, "Kubernetes");
}

TEST_F(DecodeInSetTest, ALanguageOutsideTheSetIsDecodedAgainInThePrimary) {
  script->set_language_support(LanguageSupport{{"en", "fr", "de"}, true});
  script->set_detected_language("de");
  script->push(FakeReply::ok("guten Tag"));
  script->push(FakeReply::ok("good day"));
  base::logging::ScopedCapture capture;
  auto r = decode(prefs("en", {"en", "fr"}));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->take.text, "good day");
  EXPECT_EQ(r->language, "en");
  EXPECT_TRUE(r->redecoded);
  const auto calls = script->call_log();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].language, "en");
  EXPECT_EQ(calls[1].samples, 1600u);
  EXPECT_FLOAT_EQ(calls[1].first_sample, 0.25f);
  EXPECT_TRUE(capture.contains("dictation language: detected \"de\" is outside [\"en\", \"fr\"] — decoding again as en"));
}

TEST_F(DecodeInSetTest, AForcedPlanDecodesOnceWithItsNote) {
  script->set_language_support(LanguageSupport{{"en"}, false});
  base::logging::ScopedCapture capture;
  auto r = decode(prefs("en", {"en", "fr"}));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->language, "en");
  EXPECT_EQ(r->mode, DecodeMode::Single);
  EXPECT_EQ(r->note, "This speech model can't transcribe French, so Murmel is using English.");
  ASSERT_EQ(script->call_log().size(), 1u);
  EXPECT_EQ(script->call_log()[0].language, "en");
  EXPECT_TRUE(capture.contains("dictation language: This speech model can't transcribe French"));
}

TEST_F(DecodeInSetTest, DecodeErrorsPassThrough) {
  script->set_language_support(LanguageSupport{{"en", "fr"}, true});
  script->push(FakeReply::error("transcription failed: boom"));
  auto r = decode(prefs("en", {"en", "fr"}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "transcription failed: boom");
}

TEST(LanguageOptions, BeforeTheModelIsDownloaded) {
  const auto o = language_options(prefs("en", {"en", "fr"}), std::nullopt);
  EXPECT_EQ(o.offered.size(), 16u);
  EXPECT_FALSE(o.supports_detect);
  EXPECT_EQ(o.notice, "Murmel checks whether your speech model can detect languages once it is downloaded.");
  // Planned as for a model that neither names languages nor detects them.
  EXPECT_EQ(o.mode, DecodeMode::FallbackNoDetect);
  EXPECT_FALSE(language_options(prefs("en", {"en"}), std::nullopt).notice);
  const auto j = to_json(o);
  EXPECT_EQ(j["prefs"].dump(), R"({"primary":"en","set":["en","fr"],"auto":true})");
  EXPECT_EQ(j["offered"][0].dump(), R"({"code":"en","name":"English"})");
  EXPECT_TRUE(j["supportsDetect"].is_null());
  EXPECT_EQ(j["mode"], "fallbackNoDetect");
  EXPECT_EQ(j["maxSet"], 4);
}

TEST(LanguageOptions, WithAKnownModel) {
  const auto o = language_options(prefs("en", {"en", "fr"}), LanguageSupport{{"fr", "en", "xx"}, true});
  EXPECT_EQ(o.offered, (std::vector<LanguageChoice>{{"en", "English"}, {"fr", "French"}}));
  EXPECT_EQ(o.supports_detect, true);
  EXPECT_EQ(o.mode, DecodeMode::AutoWithinSet);
  EXPECT_FALSE(o.notice);
  const auto j = to_json(o);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"prefs", "offered", "supportsDetect", "mode", "notice", "maxSet"}));
  EXPECT_EQ(j["mode"], "autoWithinSet");
}

TEST_F(DecodeInSetTest, TheProbeLoadsTheReadyModelAndAsksForItsLanguages) {
  script->set_language_support(LanguageSupport{{"en"}, false});
  auto o = probe_language_options(m(), prefs("en", {"en", "fr"}), ref_a());
  ASSERT_TRUE(o) << o.error();
  EXPECT_EQ(o->supports_detect, false);
  EXPECT_EQ(o->notice, "This speech model can't transcribe French, so Murmel is using English.");
  EXPECT_EQ(script->loads_started(), 1u);

  auto unknown = probe_language_options(m(), prefs("en", {"en", "fr"}), std::nullopt);
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(unknown->supports_detect);

  script->fail_next_load("failed to load model b: broken");
  auto failed = probe_language_options(m(), prefs("en", {"en"}), ref_b());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "failed to load model b: broken");
}

}  // namespace
}  // namespace transcription::languages
