#include "dictation/snippets.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dictation::snippets {
namespace {

using platform::focus::DictationMode;

const std::vector<SnippetRule> kRules = {
    {"addr", "12 Main Street"},
    {"sig", "short sig"},
    {"  sig line ", "the whole signature line"},
    {"stra\u00DFe", "street"},
    {"   ", "never used"},
};

TEST(SnippetsTest, InlineTriggersStandAsWholeWords) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"my addr is addr.", "my 12 Main Street is 12 Main Street."},
      {"address", "address"},
      {"myaddr", "myaddr"},
      {"addr's", "addr's"},
      {"ADDR here", "12 Main Street here"},
      {"(addr)", "(12 Main Street)"},
      // the longer trigger is tried first
      {"add the sig line now", "add the the whole signature line now"},
      {"sig", "short sig"},
      // case-insensitive by full lower-case mappings
      {"STRASSE", "STRASSE"},
      {"Stra\u00DFe", "street"},
      {"   ", "   "},
  };
  for (const auto& c : cases) EXPECT_EQ(expand_snippets(c.in, kRules, SnippetScope::Inline), c.out) << c.in;
  EXPECT_EQ(expand_snippets("addr", {}, SnippetScope::Inline), "addr");
}

TEST(SnippetsTest, WholeUtteranceNeedsTheWholeTake) {
  EXPECT_EQ(expand_snippets("  Addr! ", kRules, SnippetScope::WholeUtterance), "12 Main Street");
  EXPECT_EQ(expand_snippets("sig line.", kRules, SnippetScope::WholeUtterance), "the whole signature line");
  EXPECT_EQ(expand_snippets("my addr", kRules, SnippetScope::WholeUtterance), "my addr");
}

TEST(SnippetsTest, ExpansionToBlankKeepsTheTake) {
  EXPECT_EQ(expand_snippets("x", {{"x", " "}}, SnippetScope::Inline), "x");
}

TEST(SnippetsTest, SettingWords) {
  EXPECT_EQ(snippet_scope_from_setting(" Whole_Utterance "), SnippetScope::WholeUtterance);
  EXPECT_EQ(snippet_scope_from_setting("utterance"), SnippetScope::WholeUtterance);
  EXPECT_EQ(snippet_scope_from_setting("whole"), SnippetScope::WholeUtterance);
  EXPECT_EQ(snippet_scope_from_setting("everywhere"), SnippetScope::Inline);
  EXPECT_EQ(signature_mode_from_setting(" CUE"), SignatureMode::Cue);
  EXPECT_EQ(signature_mode_from_setting("auto"), SignatureMode::Auto);
  EXPECT_EQ(signature_mode_from_setting("on"), SignatureMode::Off);
}

TEST(SnippetsTest, CaseInsensitivePrefix) {
  EXPECT_EQ(ci_prefix_len("ADDR here", "addr"), 4u);
  EXPECT_EQ(ci_prefix_len("\u00C9t\u00E9!", "\u00E9t\u00E9"), 5u);
  EXPECT_EQ(ci_prefix_len("ad", "addr"), std::nullopt);
  EXPECT_EQ(ci_prefix_len("abc", ""), 0u);
}

TEST(SnippetsTest, SignatureFromASpokenCue) {
  const std::string sig = "\u2014 Sam";
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"Thanks for the update. Sign me off.", "Thanks for the update.\n\u2014 Sam"},
      {"See you soon, sign it off!", "See you soon,\n\u2014 Sam"},
      {"Looks good SIGN IT", "Looks good\n\u2014 Sam"},
      {"Sign off.", "Sign off."},
      {"The design off", "The design off"},
      {"Sign off on the plan", "Sign off on the plan"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(append_signature(c.in, sig, SignatureMode::Cue, DictationMode::Plain), c.out) << c.in;
}

TEST(SnippetsTest, AutoSignatureOnlyForEmailsEndingWithASignOffLine) {
  const std::string mail = "See you then.\n\nBest regards,\n";
  EXPECT_EQ(append_signature(mail, "Sam", SignatureMode::Auto, DictationMode::Email),
            "See you then.\n\nBest regards,\nSam");
  EXPECT_EQ(append_signature(mail, "Sam", SignatureMode::Auto, DictationMode::Document), mail);
  EXPECT_EQ(append_signature(mail, "Sam", SignatureMode::Cue, DictationMode::Email), mail);
}

TEST(SnippetsTest, NoSignatureWhenOffOrBlank) {
  const std::string take = "Thanks. Sign me off.";
  EXPECT_EQ(append_signature(take, "Sam", SignatureMode::Off, DictationMode::Email), take);
  EXPECT_EQ(append_signature(take, "  ", SignatureMode::Cue, DictationMode::Email), take);
}

}  // namespace
}  // namespace dictation::snippets
