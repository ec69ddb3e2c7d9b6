// The headless modes of the built program, run from a shell in a scratch data root:
// usage errors, the speech model installed with the program transcribing offline, a
// tiny speech model chosen from the settings or fetched from a test catalog over
// loopback HTTPS (in smoke runs, the only runs that read the test variables), a
// recorded meeting turned into a report, and the call-signal probe against a sound
// server of the test's own.
#include <pulse/error.h>
#include <pulse/simple.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <memory>

#include "audio/wav.h"
#include "engine/families/whisper/whisper_testutil.h"
#include "models/https_server_testutil.h"
#include "models/model_files.h"
#include "tests/real_speech/word_error_rate.h"
#include "tests/testkit/pulse_server.h"
#include "tests/testkit/testkit.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Env = std::map<std::string, std::string>;

const char* kExe = MURMEL_EXE;
constexpr std::string_view kModelId = "test/tiny-whisper";
constexpr std::string_view kModelFile = "tiny-whisper-F32.gguf";
constexpr std::string_view kKnownText = "hello world again";

// One model, one certificate authority and one HTTPS server for the whole program. The
// model is a whisper model steered to write "hello world again" whatever it hears.
struct ModelServer {
  testkit::TempDir dir;
  fs::path certs = dir / "certs";
  fs::path model = dir / "model.gguf";
  fs::path catalog = dir / "catalog.json";
  fs::path speech = dir / "speech.wav";
  std::string bytes;
  std::unique_ptr<models::test_support::HttpsServer> server;

  ModelServer() {
    fs::create_directories(certs);
    models::test_support::make_certificates(certs);
    transcribe::whisper_test::Tiny tiny;
    tiny.steer = transcribe::whisper_test::hello_world_again();
    transcribe::whisper_test::write_gguf(tiny, model);
    bytes = testkit::read_text(model);
    const std::string path = fmt::format("/{}/resolve/main/{}", kModelId, kModelFile);
    server = std::make_unique<models::test_support::HttpsServer>(
        certs, [this, path](const models::test_support::Request& r) -> models::test_support::Reply {
          if (r.path == path) return {200, {}, bytes, {}};
          return {404, {}, "not here", {}};
        });
    const json doc = {
        {"hub", server->base()},
        {"mirrors", json::array()},
        {"models",
         {{{"id", kModelId},
           {"revision", "main"},
           {"name", "Tiny Whisper"},
           {"description", "a steered test model"},
           {"architecture", "whisper"},
           {"files",
            {{{"filename", kModelFile}, {"quant", "F32"}, {"size_bytes", bytes.size()},
              {"sha256", *models::sha256_hex(model)}}}},
           {"default_quant", "F32"},
           {"recommended", true},
           {"recommended_rank", 1}}}}};
    testkit::write_text(catalog, doc.dump());
    // One second of recorded speech: the model's window.
    auto samples = audio::record::read_wav_16k_mono(testkit::fixture("echo/local.wav")).value();
    samples.resize(16000, 0.0f);
    if (!audio::record::write_wav_i16(speech, 16000, samples)) throw std::runtime_error("cannot write speech.wav");
  }
};

ModelServer& shared() {
  static ModelServer s;
  return s;
}

// A scratch home for one run: its own default root, and MURMEL_DATA_DIR at `root`.
struct Scratch {
  testkit::TempDir home;
  fs::path root = home / "root";
  fs::path default_root = home / "xdg" / "TamrelZuzez";

  // With the test catalog and its certificate authority, which a run reads only with
  // `--smoke`.
  Env env() const {
    return {{"HOME", home.path().string()},
            {"XDG_DATA_HOME", (home / "xdg").string()},
            {"MURMEL_DATA_DIR", root.string()},
            {"MURMEL_LOG", "\x01"},
            {"MURMEL_FAKE_MIC", "\x01"},
            {"MURMEL_TEST_CATALOG", shared().catalog.string()},
            {"MURMEL_TEST_CA_FILE", (shared().certs / "ca.pem").string()}};
  }
  // As a user runs it: no test variable at all.
  Env plain_env() const {
    auto e = env();
    e["MURMEL_TEST_CATALOG"] = "\x01";
    e["MURMEL_TEST_CA_FILE"] = "\x01";
    return e;
  }
  // A private runtime folder in the home, as a desktop session has one.
  fs::path runtime_dir() const {
    const fs::path runtime = home / "run";
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    return runtime;
  }
  // The tiny model downloaded into the root, and, with `select`, chosen in the settings.
  void install(bool select) const {
    fs::create_directories(root / "models");
    fs::copy_file(shared().model, root / "models" / std::string(kModelFile));
    if (select) testkit::write_text(root / "settings.json", json{{"nativeModel", kModelId}}.dump());
  }
};

testkit::ProcessResult murmel(const std::vector<std::string>& args, const Env& env, double timeout = 120) {
  std::vector<std::string> argv{kExe};
  argv.insert(argv.end(), args.begin(), args.end());
  return testkit::run_process(argv, env, timeout);
}

std::vector<std::string> keys_of(const nlohmann::ordered_json& j) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  return keys;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(text.substr(start, nl - start));
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

TEST(CliE2E, UsageErrorsEndWithTheirLineAndCode) {
  Scratch s;
  const struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  } cases[] = {
      {{"--timed", "--cleanup"}, 2, "--cleanup and --timed are mutually exclusive\n"},
      {{"--soak", "abc"}, 2, "--soak requires a positive run count\n"},
      {{"--transcribe-file"}, 2, "--transcribe-file requires a path to a .wav file\n"},
      {{"--transcribe-file="}, 1, "transcribe failed: no such wav file: \n"},
      {{"--aec-prepass", "a", "b"}, 2, "usage: --aec-prepass <mic.wav> <sys.wav> <out.wav>\n"},
  };
  for (const auto& c : cases) {
    auto r = murmel(c.args, s.env());
    EXPECT_EQ(r.exit_code, c.code) << c.err;
    EXPECT_TRUE(r.err.ends_with(c.err)) << r.err;
    EXPECT_EQ(r.out, "");
  }
  // None of them opened the application's files.
  EXPECT_FALSE(fs::exists(s.root / "tamrel_zuzez.db"));
  EXPECT_FALSE(fs::exists(s.root / "logs"));
}

// Help, version and refused arguments answer at once, as a user would type them (the data
// folder the default one), and leave no data folder, socket or file behind.
TEST(CliE2E, HelpVersionAndUnusableArgumentsAnswerWithoutADataFolder) {
  Scratch s;
  const fs::path runtime = s.runtime_dir();
  auto user = s.plain_env();
  user["MURMEL_DATA_DIR"] = "\x01";
  user["XDG_RUNTIME_DIR"] = runtime.string();
  auto scratch = s.plain_env();
  scratch["XDG_RUNTIME_DIR"] = runtime.string();
  const struct Case {
    std::vector<std::string> args;
    int code;
    std::string out_starts, err_starts;
  } cases[] = {
      {{"--help"}, 0, "Usage: murmel", ""},
      {{"-h"}, 0, "Usage: murmel", ""},
      {{"help"}, 0, "Usage: murmel", ""},
      {{"file.wav"}, 2, "",
       "murmel does not open files given on their own.\nTo transcribe a WAV file, run: murmel --transcribe-file "
       "file.wav\n"},
      {{"--smoke", "--help"}, 0, "Usage: murmel", ""},
      {{"--version"}, 0, "Murmel 0.1.0\n", ""},
      {{"--bogus"}, 2, "", "unknown option: --bogus\n\nUsage: murmel"},
      {{"--timed=1"}, 2, "", "--timed takes no value\n\nUsage: murmel"},
      {{"--title"}, 2, "", "--title requires a value\n\nUsage: murmel"},
      {{"--sys", "--smoke"}, 2, "", "--sys requires a value\n\nUsage: murmel"},
  };
  for (const auto& env : {user, scratch}) {
    for (const auto& c : cases) {
      auto r = murmel(c.args, env, 60);
      EXPECT_EQ(r.exit_code, c.code) << c.args.front() << r.err;
      EXPECT_TRUE(r.out.starts_with(c.out_starts)) << r.out;
      EXPECT_TRUE(r.err.starts_with(c.err_starts)) << r.err;
      if (c.code == 0) EXPECT_EQ(r.err, "");
      else EXPECT_EQ(r.out, "");
    }
  }
  const auto help = murmel({"--help"}, user, 60);
  // Every mode, and every key command the README and the Shortcut tab tell people to bind.
  for (const char* flag : {"--transcribe-file", "--transcribe-meeting", "--aec-prepass", "--asr-capabilities",
                           "--probe-calls", "--smoke", "--release-smoke", "--version", "--ptt press", "--ptt release",
                           "--toggle", "--hands-free", "--cancel", "--meeting", "--paste-last", "--undo-ai-edit",
                           "--copy-last", "--scratchpad"})
    EXPECT_NE(help.out.find(fmt::format("  {} ", flag)), std::string::npos) << flag;
  // Nothing was created: the home holds only the runtime folder, and that is empty.
  std::vector<fs::path> left;
  for (const auto& e : fs::recursive_directory_iterator(s.home.path())) left.push_back(e.path());
  EXPECT_EQ(left, std::vector<fs::path>{runtime}) << left.size();
}

// The running program is called murmel, as ps, top, pgrep and killall show it: its
// start-up restart (which lets OpenMP read its waiting) keeps the program's own name.
TEST(CliE2E, TheRunningProgramIsNamedMurmel) {
  Scratch s;
  auto env = s.plain_env();
  env["XDG_RUNTIME_DIR"] = s.runtime_dir().string();
  env["DISPLAY"] = "\x01";
  env["WAYLAND_DISPLAY"] = "\x01";
  env["DBUS_SESSION_BUS_ADDRESS"] = "\x01";
  env["OMP_WAIT_POLICY"] = "\x01";  // so the program restarts itself, as it does for a user
  env["GOMP_SPINCOUNT"] = "\x01";
  env["MURMEL_LOG"] = "info";
  testkit::Child app({kExe}, env, s.home.path());
  // The log is opened after the restart, so the process seen now is the restarted one.
  ASSERT_TRUE(testkit::eventually([&] { return fs::exists(s.root / "logs" / "murmel.log"); }, 60)) << app.err();
  EXPECT_EQ(testkit::read_text(fs::path("/proc") / std::to_string(app.pid()) / "comm"), "murmel\n");
  const auto found = testkit::run_process({"/usr/bin/pgrep", "-x", "murmel"}, {}, 30);
  EXPECT_EQ(found.exit_code, 0) << found.err;
  EXPECT_NE(("\n" + found.out).find(fmt::format("\n{}\n", app.pid())), std::string::npos) << found.out;
  app.send(SIGTERM);
  EXPECT_EQ(app.wait(30).exit_code, 0);
}

// A WAV cut off after its first second of eleven, a folder and a named pipe nobody
// writes: each is refused with its own sentence, before any model is chosen.
TEST(CliE2E, AWavCutShortAFolderAndAPipeAreEachRefusedWithTheirSentence) {
  Scratch s;
  const fs::path cut = s.home / "cut.wav", folder = s.home / "folder.wav", pipe = s.home / "pipe.wav";
  ASSERT_TRUE(audio::record::write_wav_i16(cut, 16000, std::vector<float>(16000 * 11, 0.1f)));
  fs::resize_file(cut, 44 + 16000 * 2);
  fs::create_directories(folder);
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  const struct Case {
    fs::path wav;
    std::string why;
  } cases[] = {
      {cut, cut.string() + " is cut short: its header promises 11.0 s of audio but the file holds 1.0 s"},
      {folder, folder.string() + " is a folder, not a wav file"},
      {pipe, pipe.string() + " is a named pipe, not a wav file"},
  };
  for (const auto& c : cases) {
    auto r = murmel({"--transcribe-file", c.wav.string()}, s.plain_env(), 60);
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_EQ(r.err, "transcribe failed: " + c.why + "\n");
    EXPECT_EQ(r.out, "");
  }
  EXPECT_FALSE(fs::exists(s.root / "models"));
}

// Runs the program in a network namespace of its own where the system allows one (no
// network at all), else as it is; the callers also send any request to a closed port.
testkit::ProcessResult offline(const std::vector<std::string>& args, Env env) {
  static const bool isolated = testkit::run_process({"/usr/bin/unshare", "-rn", "/bin/true"}, {}, 30).exit_code == 0;
  for (const char* proxy : {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY"}) env[proxy] = "http://127.0.0.1:9";
  // The engine's threads wait for each other by spinning, which on a machine busier than
  // its cores turns a second of decoding into minutes; let them sleep instead.
  env["OMP_WAIT_POLICY"] = "passive";
  std::vector<std::string> argv;
  if (isolated) argv = {"/usr/bin/unshare", "-rn"};
  argv.push_back(kExe);
  argv.insert(argv.end(), args.begin(), args.end());
  return testkit::run_process(argv, env, 120);
}

constexpr std::string_view kShippedModel = "murmel/moonshine-tiny-gguf";

// A clean set-up, as a user runs it: an empty data folder, no settings, no test
// variable and no network. The model installed beside the program is the one chosen.
TEST(CliE2E, AnEmptyRootTranscribesOfflineWithTheModelInstalledWithTheProgram) {
  const fs::path jfk = fs::path(MURMEL_THIRD_PARTY_DIR) / "speech" / "jfk.wav";
  ASSERT_TRUE(fs::is_regular_file(jfk)) << jfk << " is missing: run scripts/deps.sh";
  Scratch s;
  auto r = offline({"--transcribe-file", jfk.string()}, s.plain_env());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(lines_of(r.out).size(), 1u) << r.out;
  EXPECT_EQ(testkit::speech_test::normalise(r.out), testkit::speech_test::normalise(testkit::speech_test::kJfkSentence))
      << r.out;
  EXPECT_NE(r.err.find(fmt::format("using model {}\n", kShippedModel)), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("downloading"), std::string::npos) << r.err;

  auto caps = offline({"--asr-capabilities"}, s.plain_env());
  ASSERT_EQ(caps.exit_code, 0) << caps.err;
  const auto cap_lines = lines_of(caps.out);
  ASSERT_GE(cap_lines.size(), 2u) << caps.out;
  EXPECT_EQ(cap_lines[0], fmt::format("model: {}", kShippedModel));
  EXPECT_EQ(cap_lines[1], "arch: moonshine");

  // Nothing was fetched into the data folder.
  std::error_code ec;
  EXPECT_TRUE(!fs::exists(s.root / "models") || fs::is_empty(s.root / "models", ec));
}

// The test catalog and certificate authority count only in a smoke run on a scratch
// root, as the test microphone does; a catalog that cannot be read or parsed there is
// reported and the shipped one used, and the run goes on.
TEST(CliE2E, TestVariablesCountOnlyInASmokeRunAndABadOneNeverEndsTheRun) {
  Scratch s;
  testkit::write_text(s.home / "not-a-catalog.json", "{");
  const std::string ignored = "MURMEL_TEST_CATALOG is set but this is not a --smoke run — ignored";
  auto default_root = s.env();
  default_root["MURMEL_DATA_DIR"] = "\x01";
  auto unreadable = s.env();
  unreadable["MURMEL_TEST_CATALOG"] = (s.home / "no-such-catalog.json").string();
  auto unparsable = s.env();
  unparsable["MURMEL_TEST_CATALOG"] = (s.home / "not-a-catalog.json").string();
  const struct Case {
    std::string name;
    std::vector<std::string> args;
    Env env;
    std::string log;
  } cases[] = {
      {"not a smoke run", {"--asr-capabilities"}, s.env(), ignored},
      {"a smoke run on the default root", {"--asr-capabilities", "--smoke"}, default_root, ignored},
      {"an unreadable catalog", {"--asr-capabilities", "--smoke"}, unreadable,
       "cannot read the catalog named by MURMEL_TEST_CATALOG: " + (s.home / "no-such-catalog.json").string() +
           " — using the shipped catalog"},
      {"a document that is not a catalog", {"--asr-capabilities", "--smoke"}, unparsable,
       "is not a catalog: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = murmel(c.args, c.env);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(lines_of(r.out).at(0), fmt::format("model: {}", kShippedModel));
    EXPECT_NE(r.err.find(c.log), std::string::npos) << r.err;
  }
}

TEST(CliE2E, TheSelectedTinyModelTranscribesPlainTimedCleanedAndSoaked) {
  Scratch s;
  s.install(true);
  const std::string wav = shared().speech.string();

  auto plain = murmel({"--transcribe-file", wav, "--smoke"}, s.env());
  ASSERT_EQ(plain.exit_code, 0) << plain.err;
  EXPECT_EQ(plain.out, std::string(kKnownText) + "\n");
  EXPECT_NE(plain.err.find(fmt::format("using selected model {}\n", kModelId)), std::string::npos) << plain.err;

  auto timed = murmel({"--timed", "--transcribe-file=" + wav, "--smoke"}, s.env());
  ASSERT_EQ(timed.exit_code, 0) << timed.err;
  ASSERT_EQ(lines_of(timed.out).size(), 1u) << timed.out;
  const auto t = json::parse(timed.out);
  EXPECT_EQ(keys_of(nlohmann::ordered_json::parse(timed.out)),
            (std::vector<std::string>{"text", "kind", "segments", "words"}));
  EXPECT_EQ(t["text"], kKnownText);
  EXPECT_EQ(t["kind"], "segment");
  ASSERT_FALSE(t["segments"].empty());
  EXPECT_EQ(keys_of(nlohmann::ordered_json::parse(timed.out)["segments"][0]),
            (std::vector<std::string>{"startSeconds", "endSeconds", "text"}));

  auto cleaned = murmel({"--transcribe-file", wav, "--cleanup", "--smoke"}, s.env());
  ASSERT_EQ(cleaned.exit_code, 0) << cleaned.err;
  const auto c = nlohmann::ordered_json::parse(cleaned.out);
  EXPECT_EQ(keys_of(c), (std::vector<std::string>{"cleaned", "level", "mode", "raw", "stages"}));
  EXPECT_EQ(c["raw"], kKnownText);
  EXPECT_EQ(c["level"], "medium");

  // The soak paces itself by standard input; a closed input runs the three back to back.
  auto soak = testkit::run_process({"/bin/sh", "-c", std::string(kExe) + " --transcribe-file \"$0\" --soak=+3 --smoke </dev/null", wav},
                                   s.env(), 300);
  ASSERT_EQ(soak.exit_code, 0) << soak.err;
  EXPECT_EQ(lines_of(soak.out), (std::vector<std::string>{"soak iter=1 chars=17", "soak iter=2 chars=17",
                                                          "soak iter=3 chars=17", "soak done runs=3"}));

  auto caps = murmel({"--asr-capabilities", "--smoke"}, s.env());
  ASSERT_EQ(caps.exit_code, 0) << caps.err;
  const auto cap_lines = lines_of(caps.out);
  ASSERT_EQ(cap_lines.size(), 9u) << caps.out;
  EXPECT_EQ(cap_lines[0], fmt::format("model: {}", kModelId));
  EXPECT_EQ(cap_lines[1], "arch: whisper");
  EXPECT_EQ(cap_lines[8].rfind("supports_streaming: ", 0), 0u);

  // Nothing the file modes do touches the history.
  EXPECT_FALSE(fs::exists(s.root / "tamrel_zuzez.db"));
}

TEST(CliE2E, AnEmptyRootFetchesTheSmallestModelWithProgressFirst) {
  Scratch s;
  auto r = murmel({"--transcribe-file", shared().speech.string(), "--smoke"}, s.env());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, std::string(kKnownText) + "\n");
  const auto size = shared().bytes.size();
  const auto announce = fmt::format("downloading Tiny Whisper ({:.0f} MB) — one time…\n", size / 1e6);
  const auto progress = fmt::format("  100% ({}/{} bytes)\n", size, size);
  const auto using_line = fmt::format("using model {}\n", kModelId);
  const auto a = r.err.find(announce), p = r.err.find(progress), u = r.err.find(using_line);
  ASSERT_NE(a, std::string::npos) << r.err;
  ASSERT_NE(p, std::string::npos) << r.err;
  ASSERT_NE(u, std::string::npos) << r.err;
  EXPECT_LT(a, p);
  EXPECT_LT(p, u);
  EXPECT_EQ(testkit::read_text(s.root / "models" / std::string(kModelFile)), shared().bytes);
}

TEST(CliE2E, ACallSignalProbeWithoutASoundServerFailsThroughTheLog) {
  Scratch s;
  auto env = s.env();
  env["PULSE_SERVER"] = "unix:" + (s.home / "no-server").string();
  auto r = murmel({"--probe-calls", "--raw-titles"}, env);
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("ERROR murmel::cli] call_signals probe_calls_failed error=\""), std::string::npos) << r.err;
}

// Against a sound server of the test's own, where this test process holds a record
// stream open: the probe prints one pretty snapshot that lists it, names whose grant the
// titles are read under, and logs the counts of what it printed.
TEST(CliE2E, ACallSignalProbeListsTheRecordingProcessAndWhoseGrantItReadsTitlesUnder) {
  testkit::PulseServer server(false);
  if (!testkit::PulseServer::installed()) GTEST_SKIP() << "no PulseAudio server installed";
  ASSERT_TRUE(server.up()) << server.log();
  const pa_sample_spec spec{PA_SAMPLE_S16LE, 16000, 1};
  int error = 0;
  // A record stream runs from the moment it is created; nobody needs to read it.
  std::unique_ptr<pa_simple, decltype(&pa_simple_free)> recorder(
      pa_simple_new(server.address().c_str(), "Call recorder", PA_STREAM_RECORD, nullptr, "call", &spec, nullptr,
                    nullptr, &error),
      pa_simple_free);
  ASSERT_TRUE(recorder) << pa_strerror(error);

  Scratch s;
  const struct Case {
    std::vector<std::string> args;
    std::string term_program;  // "\x01": unset
    std::string ax_json, ax_log, raw_log;
  } cases[] = {
      {{"--probe-calls"}, "\x01", "unknown", "Unknown", "false"},
      {{"--raw-titles", "--probe-calls"}, "", "terminal", "Terminal", "true"},
      {{"--probe-calls", "--raw-titles"}, "xterm", "terminal", "Terminal", "true"},
  };
  const auto own = static_cast<std::int32_t>(::getpid());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.term_program + " " + c.raw_log);
    auto env = s.env();
    env["PULSE_SERVER"] = server.address();
    env["TERM_PROGRAM"] = c.term_program;
    env["MURMEL_LOG"] = "info";
    // Standard input from /dev/null: no terminal even when the tests run from one.
    std::vector<std::string> argv{"/bin/sh", "-c", "exec \"$0\" \"$@\" </dev/null", kExe};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = testkit::run_process(argv, env, 60);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err.find(" ERROR "), std::string::npos) << r.err;

    const auto snap = nlohmann::ordered_json::parse(r.out);
    EXPECT_EQ(r.out, snap.dump(2) + "\n");
    EXPECT_EQ(keys_of(snap), (std::vector<std::string>{"synthetic", "own_pid", "procs", "running_apps", "frontmost",
                                                        "browser_titles", "ax_source", "calendar"}));
    EXPECT_EQ(snap["synthetic"], false);
    EXPECT_GT(snap["own_pid"].get<std::int32_t>(), 0);
    EXPECT_NE(snap["own_pid"].get<std::int32_t>(), own);
    EXPECT_EQ(snap["ax_source"], c.ax_json);
    EXPECT_EQ(snap["calendar"], nullptr);
    const nlohmann::ordered_json mine = {{"pid", own},
                                         {"parent_pid", static_cast<std::int32_t>(::getppid())},
                                         {"bundle_id", "Call recorder"},
                                         {"running_input", true},
                                         {"running_output", false}};
    EXPECT_NE(std::find(snap["procs"].begin(), snap["procs"].end(), mine), snap["procs"].end()) << r.out;

    const long titles = snap["browser_titles"].is_null() ? -1 : static_cast<long>(snap["browser_titles"].size());
    const auto line = fmt::format("INFO  murmel::cli] call_signals probe_calls procs={} apps={} ax_source={} titles={} "
                                  "raw_titles={} ms=",
                                  snap["procs"].size(), snap["running_apps"].size(), c.ax_log, titles, c.raw_log);
    EXPECT_NE(r.err.find(line), std::string::npos) << r.err;
  }
}

TEST(CliE2E, TheMeetingModeRefusesAnythingButAScratchRoot) {
  Scratch s;
  const std::string wav = shared().speech.string();
  const std::string unset =
      "cli transcribe_meeting_refused reason=data_dir — --transcribe-meeting requires MURMEL_DATA_DIR=<a scratch "
      "state root>; it is unset, so this run would write into the real meeting history. Refusing to start.";
  const std::string is_default =
      "cli transcribe_meeting_refused reason=data_dir — --transcribe-meeting was given MURMEL_DATA_DIR = the default "
      "state root; the proof never touches the real meeting history. Refusing to start.";
  const struct Case {
    std::string data_dir;
    std::string line;
  } cases[] = {
      {"\x01", unset},
      {"", unset},
      {"   ", unset},
      {"/tmp/not-text-\xff", unset},
      {s.default_root.string(), is_default},
      {(s.default_root / "inside").string(), is_default},
  };
  for (const auto& c : cases) {
    auto env = s.env();
    env["MURMEL_DATA_DIR"] = c.data_dir;
    auto r = murmel({"--asr-capabilities", "--transcribe-meeting", wav}, env);
    EXPECT_EQ(r.exit_code, 78) << c.data_dir;
    EXPECT_NE(r.err.find(c.line), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
  EXPECT_FALSE(fs::exists(s.default_root));
}

TEST(CliE2E, TheMeetingModeReportsUsageAndMissingTracks) {
  Scratch s;
  const std::string wav = shared().speech.string();
  const struct Case {
    std::vector<std::string> args;
    int code;
    std::string line;
  } cases[] = {
      {{"--transcribe-meeting"}, 2, "cli transcribe_meeting_refused reason=usage — --transcribe-meeting requires a value"},
      {{"--transcribe-meeting", wav, "--sys", "--title", "x"}, 2,
       "cli transcribe_meeting_refused reason=usage — --sys requires a value"},
      {{"--transcribe-meeting=" + (s.home / "gone" / "a.wav").string()}, 1,
       "cli transcribe_meeting_failed reason=no such wav file: a.wav"},
      {{"--transcribe-meeting", wav, "--sys", (s.home / "b.wav").string()}, 1,
       "cli transcribe_meeting_failed reason=no such wav file: b.wav"},
  };
  for (const auto& c : cases) {
    auto r = murmel(c.args, s.env());
    EXPECT_EQ(r.exit_code, c.code) << c.line;
    EXPECT_NE(r.err.find(c.line), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
  EXPECT_FALSE(fs::exists(s.root / "tamrel_zuzez.db"));
}

TEST(CliE2E, ARecordedMeetingBecomesACompleteMeetingAndOneReportLine) {
  Scratch s;
  s.install(false);
  auto r = murmel({"--transcribe-meeting", shared().speech.string(), "--title", "Standup", "--smoke"}, s.env(), 300);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ASSERT_EQ(lines_of(r.out).size(), 1u) << r.out;
  const auto report = nlohmann::ordered_json::parse(r.out);
  EXPECT_EQ(keys_of(report), (std::vector<std::string>{"asrModel", "durationSeconds", "export", "id", "notes",
                                                       "notesError", "notesMs", "segmentsMic", "segmentsSys", "state",
                                                       "summary", "tracks", "transcribeMs"}));
  EXPECT_EQ(report["notes"], "notes_queued");
  EXPECT_EQ(report["notesError"], nullptr);
  EXPECT_EQ(report["state"], "complete");
  EXPECT_EQ(report["tracks"], 1);
  EXPECT_EQ(report["asrModel"], kModelId);
  EXPECT_GE(report["segmentsMic"].get<int>(), 1);
  EXPECT_DOUBLE_EQ(report["durationSeconds"].get<double>(), 1.0);
  const std::string id = report["id"];
  EXPECT_EQ(testkit::read_text(s.root / "meetings" / (id + ".t0.wav")), testkit::read_text(shared().speech));
  EXPECT_TRUE(fs::is_regular_file(report["export"].get<std::string>()));
  EXPECT_NE(testkit::read_text(report["export"].get<std::string>()).find("hello"), std::string::npos);
  EXPECT_NE(r.err.find("cli transcribe_meeting_finish id=" + id + " state=complete"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("cli notes_waiting model="), std::string::npos) << r.err;
}

}  // namespace
