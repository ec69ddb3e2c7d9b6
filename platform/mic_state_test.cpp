// The microphone's state from the sound server's answer and the last stream: a refusal
// or an absence wins over what a stream showed, and each state has its own word, note
// and sentence.
#include "platform/mic_state.h"

#include <gtest/gtest.h>

#include <set>

namespace {

using platform::MicAccess;
using platform::MicState;
using platform::StreamSeen;

TEST(MicState, TheServersAnswerWinsAndAReadyServerIsQualifiedByItsLastStream) {
  const struct Case {
    MicAccess access;
    StreamSeen seen;
    MicState want;
  } cases[] = {
      {MicAccess::Ready, StreamSeen::Nothing, MicState::Ready},
      {MicAccess::Ready, StreamSeen::Sound, MicState::Ready},
      {MicAccess::Ready, StreamSeen::Silence, MicState::Silent},
      {MicAccess::Ready, StreamSeen::Busy, MicState::Busy},
      {MicAccess::NoServer, StreamSeen::Sound, MicState::NoServer},
      {MicAccess::NoServer, StreamSeen::Busy, MicState::NoServer},
      {MicAccess::Refused, StreamSeen::Silence, MicState::Refused},
      {MicAccess::NoSource, StreamSeen::Sound, MicState::NoSource},
  };
  for (const auto& c : cases)
    EXPECT_EQ(platform::mic_state(c.access, c.seen), c.want)
        << static_cast<int>(c.access) << "/" << static_cast<int>(c.seen);
}

TEST(MicState, EachStateHasItsOwnWordNoteAndSentence) {
  std::set<std::string> words, notes, hints;
  for (auto s :
       {MicState::Ready, MicState::NoServer, MicState::Refused, MicState::NoSource, MicState::Busy, MicState::Silent}) {
    words.insert(std::string(platform::mic_state_word(s)));
    notes.insert(std::string(platform::mic_state_note(s)));
    hints.insert(platform::mic_state_hint(s, "Murmel"));
  }
  EXPECT_EQ(words, (std::set<std::string>{"authorized", "no_server", "denied", "no_source", "busy", "silent"}));
  EXPECT_EQ(notes.size(), 6u);
  EXPECT_EQ(hints.size(), 6u);
  // A take may start only where the server offers a microphone; one that gave silence
  // may have been unmuted since.
  for (auto s : {MicState::Ready, MicState::Silent}) EXPECT_TRUE(platform::mic_state_usable(s));
  for (auto s : {MicState::NoServer, MicState::Refused, MicState::NoSource, MicState::Busy})
    EXPECT_FALSE(platform::mic_state_usable(s));
}

}  // namespace
