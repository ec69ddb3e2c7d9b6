#include "models/catalog.h"

#include <filesystem>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "models/download.h"
#include "models/model_files.h"

namespace models {
namespace {

TEST(Catalog, ShippedDocumentHasEveryListAndTheDocumentedChoices) {
  auto parsed = parse_catalog(shipped_catalog_text());
  ASSERT_TRUE(parsed) << parsed.error();
  const Catalog& c = *parsed;
  struct Row {
    std::string id, quant;
    std::size_t files, languages;
  };
  const std::vector<Row> rows = {
      {"murmel/moonshine-tiny-gguf", "Q8_0", 1, 1}, {"parakeet-tdt-0.6b-v3", "Q8_0", 3, 25},
      {"whisper-large-v3-turbo", "Q8_0", 3, 100},   {"whisper-small", "Q8_0", 2, 99},
      {"whisper-small.en", "F16", 1, 1},            {"whisper-base", "Q8_0", 2, 99},
      {"whisper-base.en", "F16", 1, 1},             {"whisper-tiny", "F16", 1, 99},
      {"whisper-tiny.en", "F16", 1, 1},
  };
  ASSERT_EQ(c.models.size(), rows.size());
  std::set<std::string> ids, filenames;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const CatalogModel& m = c.models[i];
    EXPECT_EQ(m.id, rows[i].id);
    EXPECT_EQ(m.files.size(), rows[i].files) << m.id;
    ASSERT_NE(m.selected_file(), nullptr);
    EXPECT_EQ(m.selected_file()->quant, rows[i].quant) << m.id;
    EXPECT_EQ(m.languages.size(), rows[i].languages) << m.id;
    EXPECT_EQ(m.languages.front(), "en") << m.id;
    EXPECT_EQ(std::set<std::string>(m.languages.begin(), m.languages.end()).size(), m.languages.size()) << m.id;
    EXPECT_TRUE(ids.insert(m.id).second) << m.id;
    // Two entries sharing a file name would overwrite each other in the models folder.
    for (const auto& f : m.files) EXPECT_TRUE(filenames.insert(f.filename).second) << f.filename;
  }
  EXPECT_EQ(c.polish_models.size(), 2u);
  EXPECT_EQ(c.diarize_models.size(), 2u);
  // No mirror of ours serves the files: the hub is the only host asked.
  EXPECT_TRUE(c.mirrors.empty());
  EXPECT_EQ(c.hub, "https://huggingface.co");
  EXPECT_EQ(c.polish_models[0].description.find("Primary polish model \u2014"), 0u);
  ASSERT_TRUE(c.diarize_models[0].archive);
  EXPECT_EQ(c.diarize_models[0].archive->extracted_size_bytes, 5992913u);
  EXPECT_FALSE(c.diarize_models[1].archive);
  EXPECT_EQ(c.diarize_models[1].role, DiarizeModelRole::embedding);

  // The model this build makes and installs with the program is the default and the
  // command line's choice (the smallest); then the downloads a user should pick first.
  const CatalogModel& moonshine = c.models[0];
  EXPECT_TRUE(moonshine.bundled);
  EXPECT_EQ(moonshine.architecture, "moonshine");
  EXPECT_EQ(&recommended_in(c), &moonshine);
  EXPECT_EQ(moonshine.recommended_rank, 1u);
  EXPECT_EQ(&smallest_in(c), &moonshine);
  std::vector<std::string> recommended;
  for (std::uint32_t rank = 1; rank < 10; ++rank)
    for (const auto& m : c.models)
      if (m.recommended && m.recommended_rank == rank) recommended.push_back(m.id);
  EXPECT_EQ(recommended, (std::vector<std::string>{"murmel/moonshine-tiny-gguf", "parakeet-tdt-0.6b-v3",
                                                   "whisper-small", "whisper-base"}));
  for (std::size_t i = 1; i < c.models.size(); ++i) EXPECT_FALSE(c.models[i].bundled) << c.models[i].id;
  EXPECT_EQ(c.models[1].architecture, "parakeet");
  for (std::size_t i = 2; i < c.models.size(); ++i) EXPECT_EQ(c.models[i].architecture, "whisper");
}

// The files of the public hub, each at the revision its entry is pinned to: the URL a
// download asks for and the size and digest of what that URL serves.
TEST(Catalog, EveryWhisperAndParakeetFileIsThePublishedOneAtThePinnedRevision) {
  auto parsed = parse_catalog(shipped_catalog_text());
  ASSERT_TRUE(parsed) << parsed.error();
  const Catalog& c = *parsed;
  const std::string whisper = "ggerganov/whisper.cpp/resolve/5359861c739e955e79d9a303bcbc70fb988958b1/";
  const std::string parakeet = "ggml-org/parakeet-GGUF/resolve/35156454d1a39de06863303dd209fd2bed6ee079/";
  const struct {
    std::string path;
    std::uint64_t size;
    std::string sha256;
  } published[] = {
      {whisper + "ggml-tiny.bin", 77691713, "be07e048e1e599ad46341c8d2a135645097a538221678b7acdd1b1919c6e1b21"},
      {whisper + "ggml-tiny.en.bin", 77704715, "921e4cf8686fdd993dcd081a5da5b6c365bfde1162e72b08d75ac75289920b1f"},
      {whisper + "ggml-base.bin", 147951465, "60ed5bc3dd14eea856493d334349b405782ddcaf0028d4b5df4088345fba2efe"},
      {whisper + "ggml-base.en.bin", 147964211, "a03779c86df3323075f5e796cb2ce5029f00ec8869eee3fdfb897afe36c6d002"},
      {whisper + "ggml-base-q8_0.bin", 81768585, "c577b9a86e7e048a0b7eada054f4dd79a56bbfa911fbdacf900ac5b567cbb7d9"},
      {whisper + "ggml-small.bin", 487601967, "1be3a9b2063867b937e64e2ec7483364a79917e157fa98c5d94b5c1fffea987b"},
      {whisper + "ggml-small.en.bin", 487614201, "c6138d6d58ecc8322097e0f987c32f1be8bb0a18532a3f88f734d1bbf9c41e5d"},
      {whisper + "ggml-small-q8_0.bin", 264464607, "49c8fb02b65e6049d5fa6c04f81f53b867b5ec9540406812c643f177317f779f"},
      {whisper + "ggml-large-v3-turbo.bin", 1624555275,
       "1fc70f774d38eb169993ac391eea357ef47c88757ef72ee5943879b7e8e2bc69"},
      {whisper + "ggml-large-v3-turbo-q5_0.bin", 574041195,
       "394221709cd5ad1f40c46e6031ca61bce88931e6e088c188294c6d5a55ffa7e2"},
      {whisper + "ggml-large-v3-turbo-q8_0.bin", 874188075,
       "317eb69c11673c9de1e1f0d459b253999804ec71ac4c23c17ecf5fbe24e259a1"},
      {parakeet + "ggml-parakeet-tdt-0.6b-v3-q8_0.bin", 668757119,
       "4d64e9e96c2792186d072fde0034df0ad670cf680a2f53069052ead827fd600e"},
      {parakeet + "ggml-parakeet-tdt-0.6b-v3-f16.bin", 1255897319,
       "833bffc9513b2cae867ee9e51633cfd11e4d51aaa5597c8ac02159385a2b426f"},
      {parakeet + "ggml-parakeet-tdt-0.6b-v3-q4_k.bin", 415611879,
       "8b205b8b39c6535e153de6fb11c51db46125d45c4f16ba496fe41a0fe71b885e"},
  };
  std::map<std::string, const ModelFile*> offered;  // by URL
  for (const auto& m : c.models) {
    if (m.bundled) continue;
    EXPECT_TRUE(m.architecture == "whisper" || m.architecture == "parakeet") << m.id;
    EXPECT_FALSE(download_refusal(c, m)) << m.id;
    for (const auto& f : m.files) {
      const auto urls = download_urls(c, m, f);
      ASSERT_EQ(urls.size(), 1u) << m.id;
      offered[urls[0]] = &f;
    }
  }
  ASSERT_EQ(offered.size(), std::size(published));
  for (const auto& p : published) {
    const auto it = offered.find("https://huggingface.co/" + p.path);
    ASSERT_NE(it, offered.end()) << p.path;
    EXPECT_EQ(it->second->size_bytes, p.size) << p.path;
    EXPECT_EQ(it->second->sha256, p.sha256) << p.path;
  }
}

// The build writes the size and digest of the file it installs beside the program.
TEST(Catalog, TheBundledModelCarriesTheSizeAndDigestOfTheFileTheBuildInstalled) {
  const std::filesystem::path file = MURMEL_BUNDLED_MODEL;
  ASSERT_TRUE(std::filesystem::is_regular_file(file)) << file << " is missing: run scripts/deps.sh";
  auto parsed = parse_catalog(shipped_catalog_text());
  ASSERT_TRUE(parsed) << parsed.error();
  const ModelFile* f = parsed->models[0].selected_file();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->filename, file.filename().string());
  EXPECT_EQ(f->size_bytes, std::filesystem::file_size(file));
  EXPECT_EQ(f->sha256, sha256_hex(file).value());
}

// Every entry the program would fetch names a real revision and digest; every other one
// is refused before any request. The two polish files carry their published digests.
TEST(Catalog, NoShippedEntryOffersADownloadWithoutARealDigest) {
  auto parsed = parse_catalog(shipped_catalog_text());
  ASSERT_TRUE(parsed) << parsed.error();
  const Catalog& c = *parsed;
  const auto real_revision = [](const std::string& r) { return r.size() == 40 && r != std::string(40, '0'); };
  for (const auto& m : c.models) {
    const auto refused = download_refusal(c, m);
    if (!refused) {
      for (const auto& f : m.files) {
        EXPECT_TRUE(real_digest(f.sha256)) << f.filename;
        EXPECT_GT(f.size_bytes, 0u) << f.filename;
      }
      EXPECT_TRUE(real_revision(m.revision)) << m.id;
    } else {
      EXPECT_NE(refused->find(m.name), std::string::npos) << *refused;
    }
  }
  for (const auto& m : c.polish_models) {
    const auto refused = download_refusal(c, m);
    if (!refused) {
      EXPECT_TRUE(real_digest(m.file.sha256)) << m.id;
      EXPECT_TRUE(real_revision(m.revision)) << m.id;
    }
  }
  const struct {
    std::string id, revision, sha256;
  } published[] = {
      {"qwen2.5-1.5b-instruct-q4_k_m", "91cad51170dc346986eccefdc2dd33a9da36ead9",
       "6a1a2eb6d15622bf3c96857206351ba97e1af16c30d7a74ee38970e434e9407e"},
      {"qwen2.5-0.5b-instruct-q4_k_m", "9217f5db79a29953eb74d5343926648285ec7e67",
       "74a4da8c9fdbcd15bd1f6d01d621410d31c6fc00986f5eb687824e7b93d7a9db"},
  };
  ASSERT_EQ(c.polish_models.size(), std::size(published));
  for (std::size_t i = 0; i < c.polish_models.size(); ++i) {
    EXPECT_EQ(c.polish_models[i].id, published[i].id);
    EXPECT_EQ(c.polish_models[i].revision, published[i].revision);
    EXPECT_EQ(c.polish_models[i].file.sha256, published[i].sha256);
    EXPECT_FALSE(download_refusal(c, c.polish_models[i]));
  }
  EXPECT_EQ(download_refusal(c, c.models[0]),
            "Moonshine Tiny comes with Murmel and is never downloaded; its file beside the program is missing or "
            "damaged. Reinstall Murmel to restore it.");
}

TEST(Catalog, DigestsAndHostsDecideWhetherADownloadIsOffered) {
  EXPECT_TRUE(real_digest(std::string(63, '0') + "1"));
  EXPECT_TRUE(real_digest(std::string(64, 'A')));
  EXPECT_FALSE(real_digest(std::string(64, '0')));
  EXPECT_FALSE(real_digest(std::string(63, 'a')));
  EXPECT_FALSE(real_digest(std::string(63, 'a') + "g"));
  EXPECT_FALSE(real_digest(""));

  Catalog c;
  c.mirrors = {"https://mirror.example"};
  CatalogModel m;
  m.name = "Some Model";
  m.files = {{"m.gguf", "Q8_0", 10, std::string(64, 'a')}};
  EXPECT_FALSE(download_refusal(c, m));
  c.hub.clear();
  EXPECT_FALSE(download_refusal(c, m));  // the mirror still serves it
  c.mirrors.clear();
  EXPECT_EQ(download_refusal(c, m),
            "Some Model is not available in this build: no server offers its file, so it cannot be downloaded.");
  c.hub = "https://hub.example";
  m.files[0].sha256 = std::string(64, '0');
  EXPECT_TRUE(download_refusal(c, m));
  m.files.clear();
  EXPECT_TRUE(download_refusal(c, m));

  PolishCatalogModel p;
  p.name = "Polish";
  p.file = {"p.gguf", "Q4_K_M", 10, std::string(64, 'b')};
  EXPECT_FALSE(download_refusal(c, p));
  c.hub.clear();
  c.mirrors = {"https://mirror.example"};  // polish files come from the hub alone
  EXPECT_TRUE(download_refusal(c, p));
}

// A minimal valid document, with `patch` merged in at the top level.
std::string doc(const nlohmann::json& patch = nlohmann::json::object()) {
  nlohmann::json d = {{"mirrors", nlohmann::json::array()},
                      {"models", {{{"id", "o/a"}, {"revision", "r"}, {"name", "A"}, {"description", "d"},
                                   {"architecture", "whisper"},
                                   {"files", {{{"filename", "a.gguf"}, {"quant", "Q8_0"}, {"size_bytes", 5},
                                               {"sha256", std::string(64, 'a')}}}}}}}};
  d.merge_patch(patch);
  return d.dump();
}

TEST(Catalog, DocumentShapeRules) {
  struct Case {
    std::string text;
    std::string error;  // empty: parses
  };
  const std::vector<Case> cases = {
      {doc(), ""},
      {doc({{"extra", {{"nested", 1}}}}), ""},
      {R"({"models": [], "mirrors": [], "mirrors": []})", "duplicate field `mirrors`"},
      {R"({"models": []})", "missing field `mirrors`"},
      {R"({"mirrors": []})", "missing field `models`"},
      {R"({"mirrors": [], "models": [{"id":"a","id":"b"}]})", "duplicate field `id`"},
      {R"({"mirrors": "x", "models": []})", "invalid type for `mirrors`"},
      {R"({"mirrors": [], "models": []} x)", "parse error"},
      {doc({{"diarize_models", {{{"id", "d"}, {"role", "speaker"}, {"repo", "r"}, {"revision", "v"}, {"name", "n"},
                                 {"license", "l"}, {"description", "d"},
                                 {"file", {{"filename", "f"}, {"quant", "q"}, {"size_bytes", 1}, {"sha256", "s"}}}}}}}),
       "unknown variant `speaker`"},
      {doc({{"polish_models", {{{"id", "p"}}}}}), "missing field `repo`"},
  };
  for (const auto& c : cases) {
    auto r = parse_catalog(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.text << " -> " << r.error();
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
    }
  }
  auto minimal = parse_catalog(doc());
  ASSERT_TRUE(minimal);
  EXPECT_TRUE(minimal->polish_models.empty());
  EXPECT_TRUE(minimal->diarize_models.empty());
  EXPECT_EQ(minimal->models[0].hub_repo(), "o/a");
  nlohmann::json shared = nlohmann::json::parse(doc());
  shared["models"][0]["repo"] = "o/shared";
  auto named = parse_catalog(shared.dump());
  ASSERT_TRUE(named) << named.error();
  EXPECT_EQ(named->models[0].id, "o/a");
  EXPECT_EQ(named->models[0].hub_repo(), "o/shared");
  shared["models"][0]["repo"] = 5;
  EXPECT_FALSE(parse_catalog(shared.dump()));
}

CatalogModel entry(std::string id, std::vector<std::uint64_t> sizes, std::optional<std::string> quant, bool rec,
                   std::optional<std::uint32_t> rank) {
  CatalogModel m;
  m.id = std::move(id);
  for (std::size_t i = 0; i < sizes.size(); ++i)
    m.files.push_back({m.id + std::to_string(i), i == 1 ? "Q8_0" : "F16", sizes[i], ""});
  m.default_quant = std::move(quant);
  m.recommended = rec;
  m.recommended_rank = rank;
  return m;
}

TEST(Catalog, SelectedFileRecommendedAndSmallestChoices) {
  EXPECT_EQ(entry("a", {1, 2}, "Q8_0", false, {}).selected_file()->size_bytes, 2u);
  EXPECT_EQ(entry("a", {1, 2}, std::nullopt, false, {}).selected_file()->size_bytes, 1u);
  EXPECT_EQ(entry("a", {1, 2}, "q8_0", false, {}).selected_file()->size_bytes, 1u);  // case-sensitive
  EXPECT_EQ(entry("a", {}, "Q8_0", false, {}).selected_file(), nullptr);

  Catalog c;
  c.models = {entry("none", {9}, {}, false, {}), entry("unranked", {9}, {}, true, {}), entry("r3", {9}, {}, true, 3),
              entry("r3b", {9}, {}, true, 3)};
  EXPECT_EQ(recommended_in(c).id, "r3");
  c.models = {entry("none", {9}, {}, false, {}), entry("unranked", {9}, {}, true, {}),
              entry("max", {9}, {}, true, 4294967295u)};
  EXPECT_EQ(recommended_in(c).id, "unranked");
  c.models = {entry("x", {9}, {}, false, {}), entry("y", {9}, {}, false, {})};
  EXPECT_EQ(recommended_in(c).id, "x");

  c.models = {entry("empty", {}, {}, false, {}), entry("big", {7}, {}, false, {}), entry("tie1", {5}, {}, false, {}),
              entry("tie2", {5}, {}, false, {})};
  EXPECT_EQ(smallest_in(c).id, "tie1");
  c.models = {entry("e1", {}, {}, false, {}), entry("e2", {}, {}, false, {})};
  EXPECT_EQ(smallest_in(c).id, "e1");
}

}  // namespace
}  // namespace models
