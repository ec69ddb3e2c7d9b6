#include "app/settings_file.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <cstdlib>
#include <cerrno>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/logging.h"
#include "models/catalog.h"
#include "tests/testkit/testkit.h"

namespace app {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

class SettingsFileTest : public ::testing::Test {
 protected:
  testkit::TempDir dir;
  fs::path path = dir / "settings.json";
  fs::path bak = dir / "settings.json.bak";
  fs::path tmp = dir / "settings.json.tmp";
  base::logging::ScopedCapture log;

  void write(const std::string& text) { testkit::write_text(path, text); }
  std::string read() { return testkit::read_text(path); }
  Json read_json() { return Json::parse(read()); }
};

// An object holding `arrays` arrays nested in each other.
std::string deep_nesting(std::size_t arrays) {
  return "{\"language\":" + std::string(arrays, '[') + std::string(arrays, ']') + "}";
}

TEST_F(SettingsFileTest, NestingUpToTheLimitAndBracketsInTextsStillLoad) {
  // Brackets inside strings, escaped quotes included, are text, not nesting.
  const std::string brackets = std::string(100, '[') + "\\\"" + std::string(100, '{');
  write("{\"signature\": \"" + brackets + "\", \"x\": " + std::string(31, '[') + std::string(31, ']') + "}");
  const auto loaded = load_settings(path);
  EXPECT_EQ(loaded.signature, std::string(100, '[') + "\"" + std::string(100, '{'));
  EXPECT_FALSE(fs::exists(bak));
}

TEST(DefaultSettings, SelectTheRecommendedModel) {
  const base::AppSettings d = default_settings();
  EXPECT_EQ(d.native_model, models::recommended_model().id);
  EXPECT_EQ(d.native_model, "murmel/moonshine-tiny-gguf");  // the model installed with the program
  base::AppSettings rest = d;
  rest.native_model.clear();
  EXPECT_EQ(rest, base::AppSettings{});
}

TEST_F(SettingsFileTest, MissingFileGivesDefaultsSilently) {
  EXPECT_EQ(load_settings(path), default_settings());
  EXPECT_TRUE(log.records().empty());
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(fs::exists(bak));
}

TEST_F(SettingsFileTest, UnusableFilesAreSetAsideAndDefaultsLoad) {
  struct Case {
    const char* name;
    std::string content;
    const char* reason;
  };
  const Case cases[] = {
      {"empty", "", "settings.json is not valid JSON ("},
      {"truncated", R"({"language": "de")", "settings.json is not valid JSON ("},
      {"array", "[1, 2]", "settings.json is not a JSON object"},
      {"string", R"("hello")", "settings.json is not a JSON object"},
      {"latin1", "{\"signature\": \"Jos\xe9\"}", "settings.json is not valid UTF-8"},
      {"surrogate", "{\"signature\": \"\xed\xa0\x80\"}", "settings.json is not valid UTF-8"},
      // Its tree alone would take the stack: never built.
      {"deep", deep_nesting(100000), "settings.json nests deeper than 32 levels"},
      {"just too deep", deep_nesting(32), "settings.json nests deeper than 32 levels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::logging::ScopedCapture local;
    write(c.content);
    EXPECT_EQ(load_settings(path), default_settings());
    EXPECT_FALSE(fs::exists(path));
    ASSERT_TRUE(fs::exists(bak));
    EXPECT_EQ(testkit::read_text(bak), c.content);  // nothing the user had is lost
    auto records = local.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, base::logging::Level::Error);
    EXPECT_EQ(records[0].message.rfind(c.reason, 0), 0u) << records[0].message;
    EXPECT_NE(records[0].message.find("; kept the corrupt file at " + bak.string() + " and starting from defaults"),
              std::string::npos)
        << records[0].message;
    fs::remove(bak);  // each case's copy under the first name
  }
}

TEST_F(SettingsFileTest, UnreadableFileIsSetAsideNotOverwritten) {
  fs::create_directory(path);  // exists, but reading it fails
  testkit::write_text(path / "inside", "x");
  EXPECT_EQ(load_settings(path), default_settings());
  EXPECT_TRUE(log.contains("settings.json could not be read ("));
  EXPECT_TRUE(fs::exists(bak / "inside"));
  // With the obstacle moved aside, the first write succeeds.
  EXPECT_TRUE(write_settings_file(path, base::AppSettings{}));
}

// Two unusable files in a row: the second copy never replaces the first, and a name
// taken by something else (here a folder) is passed over.
TEST_F(SettingsFileTest, EveryUnusableFileIsKeptUnderItsOwnName) {
  write("not json");
  EXPECT_EQ(load_settings(path), default_settings());
  write("[1]");
  EXPECT_EQ(load_settings(path), default_settings());
  fs::create_directory(dir / "settings.json.bak.3");
  write("{\"a\":");
  EXPECT_EQ(load_settings(path), default_settings());
  EXPECT_EQ(testkit::read_text(bak), "not json");
  EXPECT_EQ(testkit::read_text(dir / "settings.json.bak.2"), "[1]");
  EXPECT_EQ(testkit::read_text(dir / "settings.json.bak.4"), "{\"a\":");
  EXPECT_TRUE(log.contains("; kept the corrupt file at " + (dir / "settings.json.bak.4").string()));
  EXPECT_FALSE(fs::exists(path));
}

// A settings file that is a pipe, a link (to a device, to nothing, to a file) or far too
// large is set aside unread, and the defaults are used at once. Writing afterwards makes
// a fresh regular file; the thing set aside is untouched.
TEST_F(SettingsFileTest, ALinkAPipeOrAnOversizedFileIsSetAsideUnread) {
  testkit::write_text(dir / "elsewhere.json", R"({"language": "de"})");
  struct Case {
    const char* name;
    std::function<void()> make;
    const char* reason;
  } cases[] = {
      {"pipe", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, "is a named pipe, not a file"},
      {"device link", [&] { fs::create_symlink("/dev/zero", path); }, "is a symbolic link, not a file"},
      {"dangling link", [&] { fs::create_symlink(dir / "absent.json", path); }, "is a symbolic link, not a file"},
      {"file link", [&] { fs::create_symlink(dir / "elsewhere.json", path); }, "is a symbolic link, not a file"},
      {"oversized", [&] { write("{\"x\": \"" + std::string(1u << 20, 'a') + "\"}"); }, "is larger than the"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::logging::ScopedCapture local;
    c.make();
    EXPECT_EQ(load_settings(path), default_settings());
    EXPECT_TRUE(local.contains(std::string("settings.json could not be read (") + path.string() + " " + c.reason))
        << (local.records().empty() ? "" : local.records()[0].message);
    EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
    ASSERT_TRUE(write_settings_file(path, base::AppSettings{}));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path)));
    fs::remove(path);
  }
  EXPECT_EQ(testkit::read_text(dir / "elsewhere.json"), R"({"language": "de"})");
  EXPECT_EQ(fs::read_symlink(dir / "settings.json.bak.2"), "/dev/zero");
  EXPECT_TRUE(fs::exists(dir / "settings.json.bak.5"));
}

TEST_F(SettingsFileTest, BadMembersAreSalvagedOneByOneWithoutRewrite) {
  const std::string stored =
      R"({"schemaVersion": 2, "autoPaste": "yes", "language": "de", "earcons": true,
          "meetingChord": {"ctrl": true}, "cleanupLevel": "light", "futureKey": 1})";
  write(stored);
  base::AppSettings s = load_settings(path);
  EXPECT_TRUE(s.auto_paste);
  EXPECT_FALSE(s.meeting_chord);
  EXPECT_EQ(s.language, "de");
  EXPECT_TRUE(s.earcons);
  EXPECT_EQ(s.cleanup_level, "light");  // version 2: no migration
  EXPECT_EQ(log.count("settings.json did not parse as a whole ("), 1);
  EXPECT_EQ(log.count("dropping invalid settings field 'autoPaste', keeping its default"), 1);
  EXPECT_EQ(log.count("dropping invalid settings field 'meetingChord', keeping its default"), 1);
  EXPECT_EQ(log.count("dropping invalid settings field"), 2);
  EXPECT_EQ(read(), stored);
  EXPECT_FALSE(fs::exists(tmp));
}

TEST_F(SettingsFileTest, VersionZeroIsMigratedAndRewrittenOnce) {
  write(R"({"cleanupLevel": "light", "nativeModel": "someone/gone-model", "language": "fr"})");
  base::AppSettings s = load_settings(path);
  EXPECT_EQ(s.cleanup_level, "medium");
  EXPECT_TRUE(s.formatting_notice_pending);
  EXPECT_EQ(s.native_model, models::recommended_model().id);
  EXPECT_EQ(s.schema_version, 2u);
  EXPECT_EQ(s.language, "fr");
  EXPECT_TRUE(log.contains("settings migration v0→v2: model 'someone/gone-model' is not in the bundled catalog; "
                           "selecting the recommended model"));
  EXPECT_TRUE(log.contains("settings migration v0→v2: Auto-Cleanup \"light\" never reached the formatting stage; "
                           "raising it to \"medium\""));
  EXPECT_TRUE(log.contains("settings migrated to schema v2 and rewritten"));

  Json file = read_json();
  EXPECT_EQ(file["schemaVersion"], 2);
  EXPECT_EQ(file["cleanupLevel"], "medium");
  EXPECT_EQ(file["formattingNoticePending"], true);
  EXPECT_EQ(file["nativeModel"], models::recommended_model().id);
  EXPECT_EQ(file.size(), 44u);

  // The next start finds version 2 and leaves the file alone.
  const std::string after = read();
  base::logging::ScopedCapture second;
  EXPECT_EQ(load_settings(path), s);
  EXPECT_FALSE(second.contains("rewritten"));
  EXPECT_EQ(read(), after);
}

TEST_F(SettingsFileTest, MigrationRulesByStoredVersion) {
  struct Case {
    const char* name;
    std::string version_member;  // spliced into the stored object
    std::string cleanup;
    bool rewritten;
    const char* expect_cleanup;
    bool expect_recommended_model;
    std::uint32_t expect_version;
  };
  const Case cases[] = {
      {"v1 raises cleanup, keeps model", R"("schemaVersion": 1,)", " Light ", true, "medium", false, 2},
      {"v0 with nothing to change", R"("schemaVersion": 0,)", "high", true, "high", true, 2},
      {"string version counts as 0", R"("schemaVersion": "2",)", "light", true, "medium", true, 2},
      {"fractional version counts as 0", R"("schemaVersion": 1.0,)", "light", true, "medium", true, 2},
      {"negative version counts as 0", R"("schemaVersion": -3,)", "light", true, "medium", true, 2},
      {"v2 untouched", R"("schemaVersion": 2,)", "light", false, "light", false, 2},
      {"newer version untouched", R"("schemaVersion": 5,)", "light", false, "light", false, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::logging::ScopedCapture local;
    const std::string stored = "{" + c.version_member + R"("nativeModel": "x/unknown", "cleanupLevel": ")" +
                               c.cleanup + R"("})";
    write(stored);
    base::AppSettings s = load_settings(path);
    EXPECT_EQ(s.cleanup_level, c.expect_cleanup);
    EXPECT_EQ(s.formatting_notice_pending, std::string(c.expect_cleanup) != c.cleanup);
    EXPECT_EQ(s.native_model, c.expect_recommended_model ? models::recommended_model().id : "x/unknown");
    EXPECT_EQ(s.schema_version, c.expect_version);
    EXPECT_EQ(local.contains("settings migrated to schema v2 and rewritten"), c.rewritten);
    if (c.rewritten)
      EXPECT_EQ(read_json()["schemaVersion"], 2);
    else
      EXPECT_EQ(read(), stored);
  }
}

TEST_F(SettingsFileTest, MigrationKeepsAKnownModel) {
  write(R"({"nativeModel": "whisper-tiny"})");
  EXPECT_EQ(load_settings(path).native_model, "whisper-tiny");
}

TEST_F(SettingsFileTest, CmdShiftVDependsOnWholeDecodeOrSalvage) {
  write(R"({"schemaVersion": 2, "language": "de"})");
  EXPECT_TRUE(load_settings(path).keep_cmd_shift_v);
  write(R"({"schemaVersion": 2, "language": "de", "earcons": 1})");
  base::AppSettings salvaged = load_settings(path);
  EXPECT_FALSE(salvaged.keep_cmd_shift_v);  // the salvage starts from the encoded defaults
  EXPECT_EQ(salvaged.language, "de");
}

TEST_F(SettingsFileTest, FailedMigrationWriteStillUsesTheMigratedRecord) {
  write(R"({"cleanupLevel": "light"})");
  fs::create_directory(tmp);  // the temporary file cannot be created
  testkit::write_text(tmp / "x", "x");
  base::AppSettings s = load_settings(path);
  EXPECT_EQ(s.cleanup_level, "medium");
  EXPECT_TRUE(log.contains("settings migration could not be persisted (write " + tmp.string() + " failed: "));
  EXPECT_EQ(read(), R"({"cleanupLevel": "light"})");
}

TEST_F(SettingsFileTest, WriteKeepsUnknownMembersSortedAndPrivate) {
  write(R"({"zzzFromTheFuture": {"b": [1, {"c": null}], "a": "x"}, "autoPaste": false, "Aardvark": 3})");
  base::AppSettings s;
  s.language = "nl";
  ASSERT_TRUE(write_settings_file(path, s));

  const std::string text = read();
  Json file = Json::parse(text);
  EXPECT_EQ(file["zzzFromTheFuture"], Json::parse(R"({"a": "x", "b": [1, {"c": null}]})"));
  EXPECT_EQ(file["Aardvark"], 3);
  EXPECT_EQ(file["autoPaste"], true);  // the record's value wins over the stored one
  EXPECT_EQ(file["language"], "nl");
  EXPECT_EQ(file.size(), 46u);

  // Two-space indentation, sorted keys, no newline at the end.
  EXPECT_EQ(text.rfind("{\n  \"Aardvark\": 3,\n  \"autoPaste\": true,\n", 0), 0u) << text;
  EXPECT_NE(text.find("\n  \"languageSet\": [],\n"), std::string::npos);
  EXPECT_NE(text.find("\n  \"polishStyles\": {},\n"), std::string::npos);
  EXPECT_NE(text.find("\n  \"zzzFromTheFuture\": {\n    \"a\": \"x\",\n    \"b\": [\n"), std::string::npos);
  EXPECT_EQ(text.back(), '}');

  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(tmp));

  // And the record reads back as written.
  EXPECT_EQ(load_settings(path), s);
}

TEST_F(SettingsFileTest, WriteOverUnparsableFileHoldsExactlyTheRecord) {
  for (const std::string& old : {std::string("{broken"), std::string("[1]"), std::string(), deep_nesting(100000)}) {
    SCOPED_TRACE(old.substr(0, 20));
    write(old);
    ASSERT_TRUE(write_settings_file(path, base::AppSettings{}));
    Json file = read_json();
    EXPECT_EQ(file.size(), 44u);
    EXPECT_EQ(file.begin().key(), "autoPaste");
    EXPECT_EQ((--file.end()).key(), "structureEnabled");
  }
}

TEST_F(SettingsFileTest, WriteReplacesIllFormedUtf8InsteadOfFailing) {
  base::AppSettings s;
  s.signature = "bad \xff byte";
  ASSERT_TRUE(write_settings_file(path, s));
  EXPECT_NO_THROW((void)read_json());
}

TEST_F(SettingsFileTest, FailedRenameLeavesTheOldFileAndNoTemporary) {
  base::AppSettings old;
  old.language = "sv";
  ASSERT_TRUE(write_settings_file(path, old));
  const std::string before = read();

  base::AppSettings next;
  next.language = "da";
  bool renamed_attempted = false;
  auto result = write_settings_file(path, next, [&](const fs::path& from, const fs::path&) {
    renamed_attempted = fs::exists(from);  // the complete temporary file was there
    return EIO;
  });
  ASSERT_FALSE(result);
  EXPECT_TRUE(renamed_attempted);
  EXPECT_EQ(result.error(), "rename " + tmp.string() + " -> " + path.string() + " failed: Input/output error");
  EXPECT_EQ(read(), before);
  EXPECT_FALSE(fs::exists(tmp));
}

TEST_F(SettingsFileTest, FailedWriteNamesTheTemporaryFile) {
  ASSERT_TRUE(write_settings_file(path, base::AppSettings{}));
  const std::string before = read();
  fs::create_directory(tmp);
  auto result = write_settings_file(path, base::AppSettings{});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().rfind("write " + tmp.string() + " failed: ", 0), 0u) << result.error();
  EXPECT_EQ(read(), before);
}

// The folder lives in memory where the machine has one: 2,000 flushes to a busy disk
// take half a minute and prove nothing more about tearing.
TEST(SettingsFileConcurrency, ConcurrentWritersNeverLeaveATornFile) {
  std::error_code ec;
  testkit::ScopedEnv tmpdir("TMPDIR", fs::is_directory("/dev/shm", ec) ? "/dev/shm" : std::getenv("TMPDIR"));
  testkit::TempDir dir;
  const fs::path path = dir / "settings.json", tmp = dir / "settings.json.tmp";
  base::AppSettings a, b;
  a.language = "en";
  b.language = "de";
  b.polish_styles = {{"email", std::string(4096, 'x')}};  // a longer file makes tearing visible
  ASSERT_TRUE(write_settings_file(path, a));

  std::atomic<bool> done{false};
  std::atomic<int> unparsable{0}, failures{0};
  std::thread reader([&] {
    while (!done.load()) {
      std::string text = testkit::read_text(path);
      if (!Json::accept(text)) unparsable.fetch_add(1);
    }
  });
  auto writer = [&](const base::AppSettings& s) {
    for (int i = 0; i < 1000; ++i)
      if (!write_settings_file(path, s)) failures.fetch_add(1);
  };
  std::thread w1(writer, std::cref(a)), w2(writer, std::cref(b));
  w1.join();
  w2.join();
  done = true;
  reader.join();

  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(unparsable.load(), 0);
  EXPECT_FALSE(fs::exists(tmp));
  base::AppSettings last = load_settings(path);
  EXPECT_TRUE(last == a || last == b);
}

}  // namespace
}  // namespace app
