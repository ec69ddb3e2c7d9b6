#include "support/redact.h"

#include <gtest/gtest.h>

#include <source_location>
#include <string>
#include <vector>

#include "base/logging.h"

namespace {

using support::redact;
using support::redact_line;

constexpr std::string_view kHead = "[2026-12-17T08:00:01Z INFO  murmel::startup]";

TEST(RedactHeader, OnlyAWellFormedLogPrefixIsAHeader) {
  struct Case {
    std::string line;
    std::string header;
  };
  const std::vector<Case> cases = {
      {"[2026-12-17T08:00:01Z INFO  murmel::startup] x", "[2026-12-17T08:00:01Z INFO  murmel::startup]"},
      {"[2024-02-29T23:59:60.123+05:30 ERROR _a1::b_] x", "[2024-02-29T23:59:60.123+05:30 ERROR _a1::b_]"},
      {"[2026-12-17T08:00:01Z info murmel::startup] x", ""},
      {"[2026-13-17T08:00:01Z INFO murmel::startup] x", ""},
      {"[2023-02-29T08:00:01Z INFO murmel::startup] x", ""},
      {"[2026-12-17 INFO murmel::startup] x", ""},
      {"[2026-12-17T08:00:01Z INFO murmel::startup extra] x", ""},
      {"[2026-12-17T08:00:01Z INFO murmel::::startup] x", ""},
      {"[2026-12-17T08:00:01Z INFO 9murmel] x", ""},
      {"[2026-12-17T08:00:01Z INFO murmel::startup x", ""},
      {" [2026-12-17T08:00:01Z INFO murmel] x", ""},
  };
  for (const auto& c : cases) {
    const auto split = support::split_header(c.line);
    EXPECT_EQ(split.header, c.header) << c.line;
    EXPECT_EQ(std::string(split.header) + std::string(split.body), c.line);
  }
}

TEST(RedactTrimPunct, SplitsLeadCoreAndTrail) {
  struct Case {
    std::string token, lead, core, trail;
  };
  const std::vector<Case> cases = {
      {"(\"a.b\"),", "(\"", "a.b", "\"),"}, {"'x'", "'", "x", "'"},  {"[[", "[[", "", ""},
      {"a:", "", "a", ":"},                 {"{}", "{", "", "}"},    {"plain", "", "plain", ""},
  };
  for (const auto& c : cases) {
    const auto p = support::trim_punct(c.token);
    EXPECT_EQ(p.lead, c.lead) << c.token;
    EXPECT_EQ(p.core, c.core) << c.token;
    EXPECT_EQ(p.trail, c.trail) << c.token;
  }
}

// Lines of our own messages (their templates are in the compiled-in vocabulary), one
// per scrubbing step, with what each must become.
TEST(RedactLine, ScrubsValuesInsideOurOwnMessages) {
  const std::string h(kHead);
  struct Case {
    std::string line, want;
  };
  const std::vector<Case> cases = {
      // A valid header is kept byte for byte, two spaces after the level included.
      {h + " startup: warm silero VAD loaded from /home/mara/.local/share/murmel/models/silero.onnx",
       h + " startup: warm silero VAD loaded from \u2039path\u203a"},
      {h + " startup: warm silero VAD loaded from ~/models/silero.onnx",
       h + " startup: warm silero VAD loaded from \u2039path\u203a"},
      // A URL keeps scheme and host; credentials before the host go with the path.
      {h + " model download attempt failed (https://cdn.example.com/m/a.gguf?sig=9f8e): Connection refused",
       h + " model download attempt failed (https://cdn.example.com/\u2039redacted\u203a): Connection refused"},
      {h + " model download attempt failed (https://mara:hunter2@cdn.example.com/a.gguf): timed out",
       h + " model download attempt failed (https://\u2039redacted\u203a@cdn.example.com/\u2039redacted\u203a): timed out"},
      {h + " dropping invalid settings field 'mara.lindqvist@example.com', keeping its default",
       h + " dropping invalid settings field '\u2039email\u203a', keeping its default"},
      // Quoted spans go whole, an e-mail address inside them too.
      {h + " second launch: stale instance \u2014 \"x mara@example.com\"",
       h + " second launch: stale instance \u2014 \u2039redacted\u203a"},
      {h + " instance lock unavailable (mlindqvist) \u2014 launching without it",
       h + " instance lock unavailable (\u2039user\u203a) \u2014 launching without it"},
      // A 27-character key of letters and digits is a value; from 28 on it is a token.
      {h + " instance lock unavailable (k3y9a8b7c6d5e4f3g2h1i0j9k8l) \u2014 launching without it",
       h + " instance lock unavailable (k3y9a8b7c6d5e4f3g2h1i0j9k8l) \u2014 launching without it"},
      {h + " instance lock unavailable (k3y9a8b7c6d5e4f3g2h1i0j9k8l7) \u2014 launching without it",
       h + " instance lock unavailable (\u2039token\u203a) \u2014 launching without it"},
      // Long numbers: one token with dashes, or a run of short ones.
      {h + " instance lock unavailable (555-123-4567) \u2014 launching without it",
       h + " instance lock unavailable (\u2039digits\u203a) \u2014 launching without it"},
      {h + " second launch: stale instance \u2014 555 123 4567",
       h + " second launch: stale instance \u2014 \u2039digits\u203a"},
      {h + " second launch: stale instance \u2014 555 123",
       h + " second launch: stale instance \u2014 555 123"},
      // Whitespace collapses; leading spaces after the header stay, a tab does not.
      {h + "   hide hint: could not record  /tmp/a:\tPermission denied",
       h + "   hide hint: could not record \u2039path\u203a: Permission denied"},
      {"\thide hint: could not record /tmp/a: No such file or directory.",
       "hide hint: could not record \u2039path\u203a: No such file or directory."},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_line(c.line, "mlindqvist"), c.want) << c.line;
}

TEST(RedactLine, PanicKeepsItsSiteAndLosesItsMessage) {
  const std::string h = "[2026-12-17T08:00:01Z ERROR murmel::logging]";
  EXPECT_EQ(redact_line("PANIC at app/x.cpp:3:7: anything", "mara"), "PANIC at app/x.cpp:3:7: \u2039redacted\u203a");
  EXPECT_EQ(redact_line(h + " PANIC at dictation/take.cpp:88:12: text 'call Jonas at 555 123 4567' too long", "mara"),
            h + " PANIC at dictation/take.cpp:88:12: \u2039redacted\u203a");
  // Our builds write panic sites relative to the project root, so a real one survives.
  const auto here = std::source_location::current();
  const std::string site = fmt::format("{}:{}:{}", here.file_name(), here.line(), here.column());
  EXPECT_EQ(site.rfind("support/redact_test.cpp:", 0), 0u) << site;
  EXPECT_EQ(redact_line(h + " PANIC at " + site + ": user text", "mara"),
            h + " PANIC at " + site + ": \u2039redacted\u203a");
}

TEST(RedactLine, LinesThatAreNotOursKeepOnlyStructuralTokens) {
  const std::string h(kHead);
  struct Case {
    std::string line, want;
  };
  const std::vector<Case> cases = {
      {h + " the quick brown fox jumps", h + " \u2039redacted-prose:5\u203a"},
      {"   please call me back", "   \u2039redacted-prose:4\u203a"},
      {h + " opened app/main.cpp:12 for murmel::app::run then /etc/passwd and stopped",
       h + " \u2039redacted-prose:1\u203a app/main.cpp:12 \u2039redacted-prose:1\u203a murmel::app::run "
           "\u2039redacted-prose:1\u203a \u2039path\u203a \u2039redacted-prose:2\u203a"},
      // An own template with a sentence in its gap is no longer ours.
      {h + " second launch: stale instance \u2014 tell Jonas the offer is 40k",
       h + " \u2039redacted-prose:11\u203a"},
      // A lower-case level makes no header: the whole line is judged.
      {"[2026-12-17T08:00:01Z info murmel::x] file logging", "\u2039redacted-prose:2\u203a murmel::x] "
                                                             "\u2039redacted-prose:2\u203a"},
      // Backtrace frames are never prose.
      {"       3: murmel::app::run", "       3: murmel::app::run"},
      {"             at app/main.cpp:12:5", "             at app/main.cpp:12:5"},
      {"", ""},
      {"    ", "    "},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_line(c.line, "mara"), c.want) << c.line;
}

TEST(RedactText, EveryLineEndsWithALineFeed) {
  EXPECT_EQ(redact("", "mara"), "");
  EXPECT_EQ(redact("backtrace:", "mara"), "backtrace:\n");
  EXPECT_EQ(redact("backtrace:\r\nbacktrace:\n", "mara"), "backtrace:\nbacktrace:\n");
  EXPECT_EQ(redact("\n\n", "mara"), "\n\n");
  // An account name of only whitespace turns the account step off.
  EXPECT_EQ(redact_line("instance lock unavailable (42) \u2014 launching without it", "  "),
            "instance lock unavailable (42) \u2014 launching without it");
}

// A log of the program's own lines as a user's machine writes them, carrying an e-mail
// address, paths in the home folder, the account name, API keys, phone numbers and
// dictated sentences.
constexpr std::string_view kPersonalLog =
    "[2026-12-17T08:00:01Z INFO  murmel::logging] file logging \u2192 /home/mlindqvist/.local/share/TamrelZuzez/logs/murmel.log\n"
    "[2026-12-17T08:00:01Z INFO  murmel::startup] startup: warm silero VAD loaded from /home/mlindqvist/.local/share/TamrelZuzez/models/silero_vad.onnx\n"
    "[2026-12-17T08:00:02Z WARN  murmel::settings] dropping invalid settings field 'mara.lindqvist@example.com', keeping its default\n"
    "[2026-12-17T08:00:02Z WARN  murmel::startup] instance lock unavailable (mlindqvist) \u2014 launching without it\n"
    "[2026-12-17T08:00:03Z WARN  murmel::models] model download attempt failed (https://mara.lindqvist:hunter2@models.example.com/parakeet.gguf?token=abc): Connection refused\n"
    "[2026-12-17T08:00:04Z WARN  murmel::teardown] hide hint: could not record /home/mlindqvist/.local/share/TamrelZuzez/hide-hint: Permission denied\n"
    "[2026-12-17T08:01:10Z INFO  murmel::transcription] take 7 text: Hi Jonas, please call me back at 555 123 4567 about the Lindqvist contract\r\n"
    "[2026-12-17T08:01:11Z INFO  murmel::notes] provider test with key sk-proj-4f9Q2x8LmN3vB7kT1pZ6rW0yH5jD for mara.lindqvist@example.com\n"
    "[2026-12-17T08:01:12Z WARN  murmel::notes] provider answered 401: \"Incorrect API key provided: AKIA2EXAMPLEKEY7Q4ZB\"\n"
    "[2026-12-17T08:01:13Z WARN  murmel::startup] second launch: stale instance \u2014 remind me to book the dentist for Saturday at +1 (555) 987-6543\n"
    "[2026-12-17T08:01:14Z INFO  murmel::dictation] delivered \u201cDear Dr. Okafor, my new number is 0151 2345 6789\u201d to com.apple.mail\n"
    "[2026-12-17T08:01:15Z ERROR murmel::logging] PANIC at dictation/take.cpp:88:12: take for Mara Lindqvist (mara.lindqvist@example.com) failed\n"
    "    backtrace:\n"
    "       0: /home/mlindqvist/bin/murmel(+0x1a2b3c) [0x55d0c0ffee00]\n"
    "I'm dictating this line straight into the log: my card number is 4111 1111 1111 1111";

TEST(RedactText, PersonalDataNeverSurvivesAndOurLinesKeepTheirWording) {
  const std::string out = redact(kPersonalLog, "mlindqvist");
  for (std::string_view secret :
       {"mlindqvist", "lindqvist", "Lindqvist", "mara", "Mara", "@example.com", "/home", "hunter2", "sk-proj",
        "4f9Q2x8LmN3vB7kT1pZ6rW0yH5jD", "AKIA2EXAMPLEKEY7Q4ZB", "555", "4567", "987-6543", "6789", "4111", "Jonas",
        "contract", "dentist", "Saturday", "Okafor", "dictating", "parakeet.gguf", "token=abc", "TamrelZuzez"})
    EXPECT_EQ(out.find(secret), std::string::npos) << secret << " survived in:\n" << out;

  std::vector<std::string> lines;
  for (std::size_t start = 0; start < out.size();) {
    const auto nl = out.find('\n', start);
    ASSERT_NE(nl, std::string::npos);
    lines.push_back(out.substr(start, nl - start));
    start = nl + 1;
  }
  ASSERT_EQ(lines.size(), 15u);
  const std::vector<std::string> ours = {
      "[2026-12-17T08:00:01Z INFO  murmel::logging] file logging \u2192 \u2039path\u203a",
      "[2026-12-17T08:00:01Z INFO  murmel::startup] startup: warm silero VAD loaded from \u2039path\u203a",
      "[2026-12-17T08:00:02Z WARN  murmel::settings] dropping invalid settings field '\u2039email\u203a', keeping its default",
      "[2026-12-17T08:00:02Z WARN  murmel::startup] instance lock unavailable (\u2039user\u203a) \u2014 launching without it",
      "[2026-12-17T08:00:03Z WARN  murmel::models] model download attempt failed "
      "(https://\u2039redacted\u203a@models.example.com/\u2039redacted\u203a): Connection refused",
      "[2026-12-17T08:00:04Z WARN  murmel::teardown] hide hint: could not record \u2039path\u203a: Permission denied",
  };
  for (std::size_t i = 0; i < ours.size(); ++i) EXPECT_EQ(lines[i], ours[i]);
  // Dictated text, in a line of its own or in the gap of one of ours, is prose markers.
  EXPECT_EQ(lines[6],
            "[2026-12-17T08:01:10Z INFO  murmel::transcription] \u2039redacted-prose:10\u203a \u2039digits\u203a "
            "\u2039redacted-prose:4\u203a");
  EXPECT_EQ(lines[9], "[2026-12-17T08:01:13Z WARN  murmel::startup] \u2039redacted-prose:16\u203a \u2039digits\u203a");
  EXPECT_EQ(lines[11], "[2026-12-17T08:01:15Z ERROR murmel::logging] PANIC at dictation/take.cpp:88:12: \u2039redacted\u203a");
  EXPECT_EQ(lines[12], "    backtrace:");
}

}  // namespace
