#include "meeting_notes/summarize_heuristics.h"

#include <gtest/gtest.h>

namespace meeting_notes::summarize {
namespace {

using Strings = std::vector<std::string>;

TEST(NotesWords, ListsHoldTheirPublishedCounts) {
  const auto s = word_list_sizes();
  EXPECT_EQ(s.common, 147u);
  EXPECT_EQ(s.non_name, 104u);
  EXPECT_EQ(s.imperative, 35u);
  EXPECT_EQ(s.commitment, 13u);
  EXPECT_EQ(s.question, 6u);
  EXPECT_EQ(s.open_decision, 14u);
  EXPECT_EQ(s.status, 16u);
  EXPECT_EQ(s.courtesy, 28u);
  EXPECT_EQ(s.filler, 51u);
  EXPECT_EQ(s.courtesy_object, 64u);
  EXPECT_EQ(s.object_filler, 30u);
  EXPECT_EQ(s.time, 29u);
  EXPECT_EQ(s.business, 15u);
  EXPECT_EQ(s.courtesy_verb, 6u);
}

TEST(NotesWords, WordRules) {
  // Content words: pieces of letters and digits, lower-cased, 3+ bytes, no stop words.
  EXPECT_EQ(content_words("The Budget-review and Q3 plan, for Zoë's team"),
            (Strings{"budget", "review", "plan", "zoë", "team"}));
  // Anchor words keep apostrophes, need 4+ characters and drop disfluency words.
  EXPECT_EQ(anchor_words("Basically Priya's deck, you know, like really late"),
            (Strings{"priya's", "deck", "really", "late"}));
  EXPECT_EQ(plain_words("Send the deck -- to Priya!"), (Strings{"send", "the", "deck", "to", "priya"}));
  // Non-ASCII letters count as letters and lower-case through Unicode rules.
  EXPECT_EQ(plain_words("ÉCOLE Straße"), (Strings{"école", "straße"}));
}

TEST(NotesSentences, SplitsAtSentenceEndsOnly) {
  const std::pair<const char*, Strings> cases[] = {
      {"Call Dr. Smith tomorrow.", {"Call Dr. Smith tomorrow."}},
      {"We meet at 5 p.m. tomorrow.", {"We meet at 5 p.m. tomorrow."}},
      {"Done at 5 p.m. Then we left.", {"Done at 5 p.m.", "Then we left."}},
      {"Wait... what?", {"Wait...", "what?"}},
      {"It grew 3.5 percent. Good!", {"It grew 3.5 percent.", "Good!"}},
      {"Use e.g. this one. Fine", {"Use e.g. this one.", "Fine"}},
      {"  ", {}},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(split_sentences(text), want) << text;
}

TEST(NotesHeuristics, CompletionAndStatus) {
  for (const char* yes : {"we wrapped it", "it's finalized", "done", "the demo went well"})
    EXPECT_TRUE(says_completion(yes)) << yes;
  for (const char* no : {"undone", "abandon", "we started"}) EXPECT_FALSE(says_completion(no)) << no;

  EXPECT_TRUE(status_supported("Okay. we finished the budget review.", "The budget is done"));
  EXPECT_FALSE(status_supported("We talked about the budget. It is big.", "The budget is done"));
  EXPECT_TRUE(status_supported("", "We talked about the budget"));
  // Only the subject before the status phrase has to be backed.
  EXPECT_FALSE(status_supported("The review is complete.", "The budget is done"));
}

TEST(NotesHeuristics, QuestionsDecisionsImperativesCommitments) {
  EXPECT_TRUE(is_strong_question("should we move it?  "));
  EXPECT_TRUE(is_strong_question("pricing is still open"));
  EXPECT_FALSE(is_strong_question("we move it."));
  EXPECT_TRUE(open_about_decision("nobody decided on the venue"));
  EXPECT_FALSE(open_about_decision("we decided on the venue"));
  EXPECT_TRUE(starts_imperative("Send the deck"));
  EXPECT_TRUE(starts_imperative("\"Email\" Priya"));
  EXPECT_FALSE(starts_imperative("Priya sends"));
  EXPECT_TRUE(generic_commitment("it will ship"));
  EXPECT_TRUE(generic_commitment("follow up with legal"));
  EXPECT_FALSE(generic_commitment("it shipped"));
}

TEST(NotesHeuristics, NameWords) {
  const std::pair<const char*, bool> cases[] = {
      {"Priya", true}, {"B", true},        {"A", false},       {"I", false},      {"McKenzie", false},
      {"Thanks", false}, {"Friday", false}, {"They", false},    {"priya", false},  {"(Sam),", true},
      {"Élodie", true}, {"", false},        {"...", false},
  };
  for (const auto& [word, want] : cases) EXPECT_EQ(is_name_word(word), want) << word;
  EXPECT_TRUE(is_common_word("friday"));
  EXPECT_FALSE(is_common_word("Friday"));
}

TEST(NotesHeuristics, OwnerCommitment) {
  const std::pair<const char*, bool> cases[] = {
      {"Priya will send the deck", true}, {"I'll check", true},          {"We will circulate it", true},
      {"I\u2019ll check", true},          {"We agreed to ship", false},  {"The group will ship", false},
      {"So we can", false},               {"'ll do it", false},          {"Priya", false},
      {"Sam owns the budget", true},      {"Friday will be busy", false}, {"I can do it", true},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(owner_commitment(text), want) << text;
}

TEST(NotesHeuristics, ActionOwner) {
  const Strings names{"Priya", "Sam"};
  EXPECT_EQ(action_owner("Priya will send the deck", names), "Priya");
  EXPECT_EQ(action_owner("Priya will send the deck", Strings{"Sam"}), std::nullopt);
  EXPECT_EQ(action_owner("This will ship", Strings{"This"}), std::nullopt);
  EXPECT_EQ(action_owner("Sam's deck is late", names), std::nullopt);
  EXPECT_EQ(action_owner("Sam: owns pricing", names), "Sam");
  EXPECT_EQ(action_owner("Priya", names), std::nullopt);
}

Courtesy judge(std::string_view clause) {
  std::vector<std::string_view> words;
  std::vector<std::string> lowered;
  std::size_t i = 0;
  while (i < clause.size()) {
    while (i < clause.size() && clause[i] == ' ') ++i;
    const auto j = clause.find(' ', i);
    const auto end = j == std::string_view::npos ? clause.size() : j;
    if (end > i) {
      words.push_back(clause.substr(i, end - i));
      lowered.push_back(base::text::lower(words.back()));
    }
    i = end;
  }
  return pleasantry_clause(words, lowered);
}

TEST(NotesHeuristics, PleasantryClause) {
  const std::pair<const char*, Courtesy> cases[] = {
      {"Thanks everyone for joining", Courtesy::courtesy},
      {"Hi Sam", Courtesy::courtesy},
      {"Sam", Courtesy::neutral},
      {"", Courtesy::neutral},
      {"Okay", Courtesy::substantive},
      {"thanks for sending the contract", Courtesy::substantive},
      {"thanks for setting up the demo", Courtesy::substantive},
      {"thanks for setting up", Courtesy::courtesy},
      {"happy Friday", Courtesy::courtesy},
      {"thank you so much", Courtesy::courtesy},
      {"thank Sam", Courtesy::substantive},
      {"thanks to", Courtesy::substantive},
      {"thanks for making the time", Courtesy::courtesy},
      {"thanks for the time tomorrow", Courtesy::substantive},
      {"see you next week", Courtesy::courtesy},
      {"appreciate your patience", Courtesy::courtesy},
      {"we ship Friday", Courtesy::substantive},
  };
  for (const auto& [clause, want] : cases) EXPECT_EQ(judge(clause), want) << clause;
}

}  // namespace
}  // namespace meeting_notes::summarize
