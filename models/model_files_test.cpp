#include "models/model_files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "models/catalog_env_rig.h"

namespace models {
namespace {

using namespace testkit;
using ::testing::HasSubstr;

struct ModelFiles : ::testing::Test {
  void SetUp() override {
    (void)test_support::shared_env();
    std::filesystem::create_directories(models_dir());
    for (const auto& e : std::filesystem::directory_iterator(models_dir())) std::filesystem::remove_all(e.path());
  }
  const CatalogModel& tiny = *find_model("test/tiny");
  const PolishCatalogModel& polish = *find_polish_model("polish-one");
};

TEST_F(ModelFiles, ReadinessIsTheExactSizeOfARegularFile) {
  const auto path = *model_path(tiny);
  EXPECT_EQ(path, models_dir() / "tiny-Q8_0.gguf");
  const auto size = tiny.selected_file()->size_bytes;
  struct Case {
    std::string name;
    std::function<void()> make;
    bool ready;
  };
  const std::vector<Case> cases = {
      {"missing", [] {}, false},
      {"right length, wrong content", [&] { write_text(path, std::string(size, '?')); }, true},
      {"one byte short", [&] { write_text(path, std::string(size - 1, '?')); }, false},
      {"one byte long", [&] { write_text(path, std::string(size + 1, '?')); }, false},
      {"link to a complete file",
       [&] {
         write_text(models_dir() / "elsewhere", std::string(size, '?'));
         std::filesystem::create_symlink(models_dir() / "elsewhere", path);
       },
       true},
      {"a folder of that name", [&] { std::filesystem::create_directory(path); }, false},
      {"only a partial", [&] { write_text(partial_path(path), std::string(size, '?')); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    c.make();
    EXPECT_EQ(is_downloaded(tiny), c.ready);
  }
  write_text(*polish_model_path(polish), std::string(polish.file.size_bytes, 'p'));
  EXPECT_TRUE(is_polish_downloaded(polish));
}

TEST_F(ModelFiles, FileNamesNeverLeaveTheFolder) {
  for (std::string bad : {"", ".", "..", "../x", "a/b", "/etc/passwd"})
    EXPECT_FALSE(file_in(models_dir(), bad)) << bad;
  EXPECT_EQ(*file_in(models_dir(), "a.gguf"), models_dir() / "a.gguf");
}

TEST_F(ModelFiles, VerificationAndTheVerifiedStamp) {
  const auto p = models_dir() / "v.bin";
  write_text(p, "abc");
  const std::string digest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  EXPECT_EQ(*sha256_hex(p), digest);
  EXPECT_TRUE(verify_sha256(p, "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"));
  EXPECT_EQ(verify_sha256(p, digest + "0").error(),
            fmt::format("sha256 mismatch for {}: expected {}0, got {}", p.string(), digest, digest));
  EXPECT_THAT(sha256_hex(models_dir() / "none").error(), HasSubstr("open " + (models_dir() / "none").string() + " for hashing: "));

  EXPECT_FALSE(known_verified(p));
  mark_verified(p);
  EXPECT_TRUE(known_verified(p));
  const auto later = std::filesystem::last_write_time(p) + std::chrono::seconds(5);
  std::filesystem::last_write_time(p, later);  // same content, touched
  EXPECT_FALSE(known_verified(p));
}

TEST_F(ModelFiles, DeleteRemovesFileAndPartialOrReportsWhatBlocksIt) {
  const auto path = *model_path(tiny);
  write_text(partial_path(path), "half");
  EXPECT_TRUE(delete_downloaded(tiny));  // the model file is already gone
  EXPECT_FALSE(std::filesystem::exists(partial_path(path)));

  std::filesystem::create_directory(path);
  write_text(path / "inside", "x");
  write_text(partial_path(path), "half");
  auto r = delete_downloaded(tiny);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), HasSubstr("delete " + path.string() + ": "));
  EXPECT_TRUE(std::filesystem::exists(partial_path(path)));

  CatalogModel empty;
  empty.id = "o/empty";
  EXPECT_EQ(delete_downloaded(empty).error(), "catalog model 'o/empty' lists no files");
}

// A model installed with the program lies beside it, is hashed the first time it is
// asked about, and is hashed again only once its file changes.
TEST_F(ModelFiles, AModelInstalledWithTheProgramIsFoundBesideItAndCheckedOnce) {
  TempDir program;
  const auto path = program / "bundled.gguf";
  const std::string body = "bundled speech weights";
  write_text(path, body);
  CatalogModel m;
  m.id = "o/bundled";
  m.name = "Bundled";
  m.bundled = true;
  m.files = {{"bundled.gguf", "Q8_0", body.size(), *sha256_hex(path)}};
  const auto reset = [&](const std::string& text) {
    write_text(path, text);
    std::filesystem::last_write_time(path, std::filesystem::last_write_time(path) + std::chrono::seconds(7));
  };

  EXPECT_EQ(bundled_model_path(m, program.path()), path);
  ASSERT_TRUE(program_dir());
  EXPECT_EQ(model_path(m), *program_dir() / "bundled.gguf");  // beside the running program
  EXPECT_FALSE(is_downloaded(m));                            // which has no such file

  EXPECT_TRUE(is_bundled_ready(m, program.path()));
  EXPECT_TRUE(known_verified(path));
  // Same length and stamp, other bytes: the proof stands and nothing is hashed again.
  const auto stamp = std::filesystem::last_write_time(path);
  write_text(path, std::string(body.size(), '?'));
  std::filesystem::last_write_time(path, stamp);
  EXPECT_TRUE(is_bundled_ready(m, program.path()));
  // Changed: hashed again and refused, until it changes back.
  reset(std::string(body.size(), '?'));
  EXPECT_FALSE(is_bundled_ready(m, program.path()));
  EXPECT_FALSE(is_bundled_ready(m, program.path()));
  reset(body);
  EXPECT_TRUE(is_bundled_ready(m, program.path()));
  reset(body + "x");
  EXPECT_FALSE(is_bundled_ready(m, program.path()));
  std::filesystem::remove(path);
  EXPECT_FALSE(is_bundled_ready(m, program.path()));

  // Its file belongs to the installation.
  EXPECT_EQ(delete_downloaded(m).error(), "Bundled comes with Murmel and is not deleted: it is part of the installation");
}

TEST_F(ModelFiles, PolishFreeSpaceRule) {
  PolishCatalogModel big;
  big.name = "Qwen2.5 1.5B Instruct";
  big.file.size_bytes = 1'117'320'736;
  const std::uint64_t needed = 1'117'320'736ull + 536'870'912ull;
  EXPECT_TRUE(check_polish_free_space(big, std::nullopt));
  EXPECT_TRUE(check_polish_free_space(big, needed));
  EXPECT_FALSE(check_polish_free_space(big, needed - 1));
  EXPECT_EQ(check_polish_free_space(big, 1'000'000'000).error(),
            "not enough free space to install Qwen2.5 1.5B Instruct: 1.0 GB free, 1.7 GB needed (1.1 GB for the model "
            "plus 537 MB headroom). Free up 654 MB and try again.");
  EXPECT_EQ(human_bytes(999'600'000), "1000 MB");
}

TEST_F(ModelFiles, PolishSelectionChecksTheFileBesideItsPartial) {
  const auto path = *polish_model_path(polish);
  EXPECT_EQ(verified_polish_selection("nope", path).error(), "unknown polish model 'nope'");
  EXPECT_THAT(verified_polish_selection("polish-one", path).error(),
              HasSubstr("polish model 'polish-one' is not on disk at " + path.string() + ": "));
  write_text(path, "short");
  EXPECT_EQ(verified_polish_selection("polish-one", path).error(),
            fmt::format("polish model 'polish-one' is incomplete: 5 bytes on disk, {} expected — not selecting it",
                        polish.file.size_bytes));
  write_text(path, std::string(polish.file.size_bytes, 'p'));
  write_text(partial_path(path), "x");
  EXPECT_EQ(verified_polish_selection("polish-one", path).error(),
            fmt::format("polish model 'polish-one' still has an interrupted download beside it ({}) — not selecting it",
                        partial_path(path).string()));
  std::filesystem::remove(partial_path(path));
  EXPECT_EQ(*verified_polish_selection("polish-one", path), "polish-one");
}

}  // namespace
}  // namespace models
