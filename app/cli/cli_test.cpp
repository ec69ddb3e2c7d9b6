// The headless modes' argument rules, their helpers and the modes that need no model.
#include "app/cli/cli.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <cstdio>

#include "app/cli/cli_meeting.h"
#include "audio/wav.h"
#include "hotkeys/remote_keys.h"
#include "tests/testkit/testkit.h"

namespace app::cli {
namespace {

using Args = std::vector<std::string>;

// A stream in memory that a mode writes to, read back as text.
class Capture {
 public:
  Capture() : file_(open_memstream(&buf_, &len_)) {}
  ~Capture() {
    std::fclose(file_);
    std::free(buf_);
  }
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  std::FILE* file() const { return file_; }
  std::string text() {
    std::fflush(file_);
    return std::string(buf_, len_);
  }

 private:
  char* buf_ = nullptr;
  std::size_t len_ = 0;
  std::FILE* file_;
};

TEST(CliFlagValue, ReadsTheFirstNamingArgumentAndRefusesMissingOrBlankValues) {
  using Result = std::expected<std::optional<std::string>, std::string>;
  const Result refused = std::unexpected(std::string("--sys requires a value"));
  const struct Case {
    Args args;
    Result want;
  } cases[] = {
      {{"--title", "x"}, std::nullopt},
      {{"--sys", "b.wav"}, "b.wav"},
      {{"--sys= b.wav "}, " b.wav "},  // untrimmed
      {{"--sys", " b.wav"}, " b.wav"},
      {{"--sys", "first.wav", "--sys", "second.wav"}, "first.wav"},
      {{"--sys=first.wav", "--sys"}, "first.wav"},
      {{"--system", "x"}, std::nullopt},  // another flag that only begins the same way
      {{"--sys"}, refused},
      {{"--sys", "--title"}, refused},
      {{"--sys", "  "}, refused},
      {{"--sys", ""}, refused},
      {{"--sys="}, refused},
      {{"--sys=\t"}, refused},
      {{"--sys", "-x.wav"}, "-x.wav"},  // one dash is a value
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += "[" + a + "]";
    EXPECT_EQ(flag_value(c.args, "--sys"), c.want) << shown;
  }
}

TEST(CliRunCount, TakesPositiveUnsigned32BitDecimalsWithAnOptionalPlus) {
  const struct Case {
    std::string text;
    std::optional<std::uint32_t> want;
  } cases[] = {
      {"3", 3},           {"+3", 3},       {"007", 7},           {"4294967295", 4294967295u},
      {"4294967296", {}}, {"0", {}},       {"+0", {}},           {"-1", {}},
      {"abc", {}},        {"+", {}},       {"", {}},             {" 3", {}},
      {"3 ", {}},         {"3x", {}},      {"++3", {}},          {"1e3", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_run_count(c.text), c.want) << "'" << c.text << "'";
}

// Which mode the dispatcher chose, with what.
struct Chosen {
  std::string mode;
  Args args;
  bool raw_titles = false;
  FileRequest file;
};

Modes recording(Chosen& chosen) {
  return Modes{
      [&](const Args& a) { chosen = {"meeting", a}; return 11; },
      [&](const Args& a) { chosen = {"aec", a}; return 12; },
      [&] { chosen = {"capabilities"}; return 13; },
      [&](bool raw) { chosen = {"probe"}; chosen.raw_titles = raw; return 14; },
      [&](const FileRequest& r) { chosen = {"file"}; chosen.file = r; return 15; },
  };
}

TEST(CliDispatch, ChoosesTheModeByTheRulesInOrder) {
  const struct Case {
    Args args;
    std::optional<int> code;
    std::string mode;
  } cases[] = {
      {{}, std::nullopt, ""},
      {{"--asr-capabilities", "--transcribe-meeting=a.wav"}, 11, "meeting"},
      {{"--aec-prepass", "--transcribe-meeting"}, 11, "meeting"},
      {{"--transcribe-meetings"}, std::nullopt, ""},
      {{"--aec-prepass", "a", "b", "c"}, 12, "aec"},
      {{"--aec-prepass"}, 12, "aec"},  // the mode itself refuses the count
      {{"x", "--aec-prepass", "a", "b", "c"}, std::nullopt, ""},
      {{"--aec-prepass", "a", "--asr-capabilities"}, 12, "aec"},
      {{"--probe-calls", "--asr-capabilities"}, 13, "capabilities"},
      {{"--probe-calls"}, 14, "probe"},
      {{"--transcribe-file", "a.wav", "--probe-calls"}, 14, "probe"},
      {{"--transcribe-file", "a.wav"}, 15, "file"},
      {{"--timed"}, std::nullopt, ""},
      {{"--cleanup"}, std::nullopt, ""},
      {{"--raw-titles"}, std::nullopt, ""},
      {{"--soak", "3"}, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    Chosen chosen;
    Capture err;
    std::string shown;
    for (const auto& a : c.args) shown += "[" + a + "]";
    EXPECT_EQ(dispatch(c.args, recording(chosen), err.file()), c.code) << shown;
    EXPECT_EQ(chosen.mode, c.mode) << shown;
    EXPECT_EQ(err.text(), "") << shown;
    if (c.mode == "meeting" || c.mode == "aec") { EXPECT_EQ(chosen.args, c.args); }
  }
}

TEST(CliDispatch, UsageErrorsAreWrittenAndNoModeRuns) {
  const std::string exclusive = "--cleanup and --timed are mutually exclusive\n";
  const std::string soak = "--soak requires a positive run count\n";
  const std::string file = "--transcribe-file requires a path to a .wav file\n";
  const struct Case {
    Args args;
    std::string err;
  } cases[] = {
      {{"--timed", "--cleanup"}, exclusive},
      {{"--cleanup", "--transcribe-file", "a.wav", "--timed"}, exclusive},
      {{"--timed", "--cleanup", "--soak", "abc"}, exclusive},  // checked before the count
      {{"--soak", "abc"}, soak},
      {{"--soak", "0"}, soak},
      {{"--soak", "-1"}, soak},
      {{"--soak"}, soak},
      {{"--soak="}, soak},
      {{"--transcribe-file", "a.wav", "--soak", "x"}, soak},
      {{"--transcribe-file"}, file},
      {{"--soak=2", "--transcribe-file"}, file},
  };
  for (const auto& c : cases) {
    Chosen chosen;
    Capture err;
    std::string shown;
    for (const auto& a : c.args) shown += "[" + a + "]";
    EXPECT_EQ(dispatch(c.args, recording(chosen), err.file()), kExitUsage) << shown;
    EXPECT_EQ(err.text(), c.err) << shown;
    EXPECT_EQ(chosen.mode, "") << shown;
  }
}

TEST(CliAnswer, HelpAndVersionAnswerOnStandardOutputBeforeAnyMode) {
  for (const Args& args : {Args{"--help"}, Args{"-h"}, Args{"help"}, Args{"--transcribe-file", "a.wav", "--help"},
                           Args{"--bogus", "--help"}, Args{"--smoke", "-h"}}) {
    Chosen chosen;
    Capture out, err;
    EXPECT_EQ(answer(args, recording(chosen), {out.file(), err.file(), stdin}), kExitOk);
    EXPECT_EQ(out.text(), usage());
    EXPECT_EQ(err.text(), "");
    EXPECT_EQ(chosen.mode, "");
  }
  // Every flag of the table is in the help, the hidden modes included, and every key
  // command the desktop's bindings run.
  for (const auto& f : known_flags()) EXPECT_NE(usage().find(fmt::format("  {}", f.name)), std::string::npos) << f.name;
  for (const auto& c : hotkeys::remote_keys::commands())
    EXPECT_NE(usage().find(fmt::format("  {} ", c.args)), std::string::npos) << c.args;
  Chosen chosen;
  Capture out, err;
  EXPECT_EQ(answer({"--version"}, recording(chosen), {out.file(), err.file(), stdin}), kExitOk);
  EXPECT_EQ(out.text(), "Murmel 0.1.0\n");
}

TEST(CliAnswer, UnknownFlagsSwitchesWithValuesAndOptionsWithoutOneAreRefusedWithTheUsage) {
  const struct Case {
    Args args;
    std::string why;
  } cases[] = {
      {{"--bogus"}, "unknown option: --bogus"},
      {{"--bogus=1"}, "unknown option: --bogus"},
      {{"--"}, "unknown option: --"},
      {{"--smoke", "--hepl"}, "unknown option: --hepl"},
      {{"--transcribe-file", "a.wav", "--tmied"}, "unknown option: --tmied"},
      {{"--transcribe-meeting", "a.wav", "--sis", "b.wav"}, "unknown option: --sis"},
      {{"--title", "--bogus"}, "unknown option: --bogus"},  // a flag is never a title
      {{"--timed=yes"}, "--timed takes no value"},
      {{"--smoke=1"}, "--smoke takes no value"},
      {{"--sys"}, "--sys requires a value"},
      {{"--title", " "}, "--title requires a value"},
      {{"--smoke", "--title"}, "--title requires a value"},
  };
  for (const auto& c : cases) {
    Chosen chosen;
    Capture out, err;
    std::string shown;
    for (const auto& a : c.args) shown += "[" + a + "]";
    EXPECT_EQ(answer(c.args, recording(chosen), {out.file(), err.file(), stdin}), kExitUsage) << shown;
    EXPECT_EQ(err.text(), c.why + "\n\n" + usage()) << shown;
    EXPECT_EQ(out.text(), "") << shown;
    EXPECT_EQ(chosen.mode, "") << shown;
  }
}

// "murmel talk.wav" starts no window: it says how to transcribe the file. A first
// argument that is neither a WAV name nor a file is left to the application.
TEST(CliAnswer, AFileGivenOnItsOwnIsAnsweredWithTheTranscribeHint) {
  testkit::TempDir dir;
  const auto file = dir / "notes.txt";
  testkit::write_text(file, "x");
  for (const std::string& name : {std::string("talk.wav"), std::string("TALK.WAV"), file.string()}) {
    Chosen chosen;
    Capture out, err;
    EXPECT_EQ(answer({name}, recording(chosen), {out.file(), err.file(), stdin}), kExitUsage) << name;
    EXPECT_EQ(err.text(), "murmel does not open files given on their own.\nTo transcribe a WAV file, run: murmel "
                          "--transcribe-file " + name + "\n");
    EXPECT_EQ(out.text(), "");
    EXPECT_EQ(chosen.mode, "");
  }
}

TEST(CliAnswer, KnownFlagsAndTheirValuesGoOnToTheDispatchRules) {
  const struct Case {
    Args args;
    std::optional<int> code;
  } cases[] = {
      {{}, std::nullopt},
      {{"--smoke"}, std::nullopt},
      {{"--release-smoke", "--smoke"}, std::nullopt},
      {{"--timed"}, std::nullopt},
      {{"--soak", "3"}, std::nullopt},
      {{"--title", "Weekly"}, std::nullopt},
      {{"not-a-flag"}, std::nullopt},  // only "--" arguments are judged
      {{"--transcribe-file", "--odd.wav"}, 15},  // the path, whatever it is
      {{"--aec-prepass", "--a.wav", "--b.wav", "--c.wav"}, 12},
      {{"--transcribe-meeting", "a.wav", "--sys=b.wav", "--title", "x"}, 11},
      {{"--soak"}, kExitUsage},  // the dispatch's own line
  };
  for (const auto& c : cases) {
    Chosen chosen;
    Capture out, err;
    std::string shown;
    for (const auto& a : c.args) shown += "[" + a + "]";
    EXPECT_EQ(answer(c.args, recording(chosen), {out.file(), err.file(), stdin}), c.code) << shown << err.text();
    EXPECT_EQ(err.text().find("unknown option"), std::string::npos) << shown;
  }
}

TEST(CliDispatch, TheFileRequestCarriesPathSwitchesAndCount) {
  const struct Case {
    Args args;
    std::string path;
    bool timed, cleanup;
    std::optional<std::uint32_t> soak;
  } cases[] = {
      {{"--transcribe-file", "a.wav"}, "a.wav", false, false, {}},
      {{"--transcribe-file", "--timed"}, "--timed", true, false, {}},  // the next argument, whatever it is
      {{"--transcribe-file="}, "", false, false, {}},
      {{"--timed", "--transcribe-file=b c.wav", "--transcribe-file", "d.wav"}, "b c.wav", true, false, {}},
      {{"--cleanup", "--transcribe-file", "a.wav"}, "a.wav", false, true, {}},
      {{"--soak=+3", "--transcribe-file", "a.wav"}, "a.wav", false, false, 3},
      {{"--transcribe-file", "a.wav", "--soak", "2", "--soak", "x"}, "a.wav", false, false, 2},
  };
  for (const auto& c : cases) {
    Chosen chosen;
    Capture err;
    ASSERT_EQ(dispatch(c.args, recording(chosen), err.file()), 15);
    EXPECT_EQ(chosen.file.path, c.path);
    EXPECT_EQ(chosen.file.timed, c.timed);
    EXPECT_EQ(chosen.file.cleanup, c.cleanup);
    EXPECT_EQ(chosen.file.soak, c.soak);
  }
  Chosen chosen;
  Capture err;
  dispatch({"--probe-calls", "--timed", "--raw-titles"}, recording(chosen), err.file());
  EXPECT_TRUE(chosen.raw_titles);
}

TEST(CliWavSeconds, MeasuresAWavAndNamesOnlyTheFileOfAMissingOne) {
  testkit::TempDir dir;
  const auto wav = dir / "one.wav";
  ASSERT_TRUE(audio::record::write_wav_i16(wav, 16000, std::vector<float>(24000, 0.1f)));
  EXPECT_DOUBLE_EQ(wav_seconds(wav).value(), 1.5);

  EXPECT_EQ(wav_seconds(dir / "sub" / "a.wav").error(), "no such wav file: a.wav");
  EXPECT_EQ(wav_seconds(dir.path()).error(), dir.path().filename().string() + " is a folder, not a wav file");
  EXPECT_EQ(wav_seconds("").error(), "no such wav file: ");
  testkit::write_text(dir / "text.wav", "not a wav");
  auto bad = wav_seconds(dir / "text.wav");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("text.wav"), std::string::npos) << bad.error();
}

TEST(CliWavRefusal, NamesAFolderAPipeAndAFileCutShortWithoutOpeningThePipe) {
  testkit::TempDir dir;
  const auto whole = dir / "whole.wav";
  ASSERT_TRUE(audio::record::write_wav_i16(whole, 16000, std::vector<float>(16000 * 11, 0.1f)));
  EXPECT_EQ(wav_refusal(whole, "w"), std::nullopt);
  const auto cut = dir / "cut.wav";
  std::filesystem::copy_file(whole, cut);
  std::filesystem::resize_file(cut, 44 + 16000 * 2);
  const auto fifo = dir / "pipe.wav";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);  // nobody writes it: an open would block
  EXPECT_EQ(wav_refusal(cut, "c"), "c is cut short: its header promises 11.0 s of audio but the file holds 1.0 s");
  EXPECT_EQ(wav_refusal(fifo, "p"), "p is a named pipe, not a wav file");
  EXPECT_EQ(wav_refusal(dir.path(), "d"), "d is a folder, not a wav file");
  EXPECT_EQ(wav_refusal("/dev/null", "n"), "n is a device, not a wav file");
  EXPECT_EQ(wav_refusal(dir / "none.wav", "x"), "no such wav file: x");
  EXPECT_EQ(wav_seconds(cut).error(), "cut.wav is cut short: its header promises 11.0 s of audio but the file holds 1.0 s");
}

TEST(CliCleanup, ReportsTheDefaultCleanupWithSortedKeys) {
  const auto line = cleanup_report("um so send the report tomorrow");
  const auto j = nlohmann::json::parse(line);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"cleaned", "level", "mode", "raw", "stages"}));
  EXPECT_EQ(line.find("{\"cleaned\":"), 0u);
  EXPECT_EQ(j["level"], "medium");
  EXPECT_EQ(j["mode"], "plain");
  EXPECT_EQ(j["raw"], "um so send the report tomorrow");
  EXPECT_EQ(j["cleaned"].get<std::string>().find("um "), std::string::npos) << j;
  EXPECT_NE(j["stages"].get<std::string>().find("rules"), std::string::npos) << j;
  EXPECT_EQ(line.find('\n'), std::string::npos);
}

TEST(CliAecPrepass, WritesTheCancelledTrackAndOneSortedJsonLine) {
  testkit::TempDir dir;
  const auto mic = testkit::fixture("echo/local.wav"), sys = testkit::fixture("echo/far.wav");
  Capture out, err;
  const Io io{out.file(), err.file(), stdin};
  ASSERT_EQ(run_aec_prepass({"--aec-prepass", mic.string(), sys.string(), (dir / "out.wav").string()}, io), kExitOk)
      << err.text();
  EXPECT_TRUE(std::filesystem::is_regular_file(dir / "out.wav"));
  const auto line = out.text();
  ASSERT_FALSE(line.empty());
  EXPECT_EQ(line.back(), '\n');
  EXPECT_EQ(line.find("{\"coupling_lag_ms\":"), 0u) << line;
  const auto j = nlohmann::json::parse(line);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j["report"].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"call_atten_p25_db", "call_atten_p50_db", "call_atten_p90_db",
                                            "call_windows", "local_loss_p50_db", "local_loss_p90_db", "local_windows",
                                            "seconds", "skipped_existing", "wall_ms"}));
  EXPECT_EQ(j["report"]["skipped_existing"], false);
  EXPECT_TRUE(j["coupling_lag_ms"].is_number() || j["coupling_lag_ms"].is_null());

  // The same tracks with no coupling: silence on the system side.
  const auto silent = dir / "silent.wav";
  ASSERT_TRUE(audio::record::write_wav_i16(silent, 16000, std::vector<float>(16000 * 3, 0.0f)));
  Capture out2, err2;
  run_aec_prepass({"--aec-prepass", mic.string(), silent.string(), (dir / "out2.wav").string()},
                  {out2.file(), err2.file(), stdin});
  if (!out2.text().empty()) {
    EXPECT_NE(out2.text().find("\"coupling_lag_ms\":null"), std::string::npos) << out2.text();
  }
}

TEST(CliAecPrepass, RefusesOtherArgumentCountsAndReportsFailures) {
  testkit::TempDir dir;
  for (const Args& args : {Args{"--aec-prepass", "a", "b"}, Args{"--aec-prepass", "a", "b", "c", "d"},
                           Args{"--aec-prepass"}}) {
    Capture out, err;
    EXPECT_EQ(run_aec_prepass(args, {out.file(), err.file(), stdin}), kExitUsage);
    EXPECT_EQ(err.text(), "usage: --aec-prepass <mic.wav> <sys.wav> <out.wav>\n");
    EXPECT_EQ(out.text(), "");
  }
  Capture out, err;
  EXPECT_EQ(run_aec_prepass({"--aec-prepass", (dir / "no.wav").string(), (dir / "none.wav").string(),
                             (dir / "out.wav").string()},
                            {out.file(), err.file(), stdin}),
            kExitFailed);
  EXPECT_EQ(err.text().rfind("aec pre-pass failed: ", 0), 0u) << err.text();
  EXPECT_EQ(out.text(), "");
  EXPECT_FALSE(std::filesystem::exists(dir / "out.wav"));
}

TEST(CliMeetingReport, WritesThirteenKeysInByteOrderWithNullsForAbsentValues) {
  MeetingReport r;
  r.id = "m1";
  r.notes = "notes_queued";
  r.state = "complete";
  r.export_path = "/x/m.md";
  r.segments_mic = 3;
  r.tracks = 1;
  r.duration_seconds = 2.5;
  const auto line = r.to_json();
  EXPECT_EQ(line,
            "{\"asrModel\":null,\"durationSeconds\":2.5,\"export\":\"/x/m.md\",\"id\":\"m1\",\"notes\":"
            "\"notes_queued\",\"notesError\":null,\"notesMs\":0,\"segmentsMic\":3,\"segmentsSys\":0,\"state\":"
            "\"complete\",\"summary\":false,\"tracks\":1,\"transcribeMs\":0}");
  r.asr_model = "test/tiny";
  r.notes_error = "The notes model could not start.";
  const auto j = nlohmann::json::parse(r.to_json());
  EXPECT_EQ(j["asrModel"], "test/tiny");
  EXPECT_EQ(j["notesError"], "The notes model could not start.");
}

}  // namespace
}  // namespace app::cli
