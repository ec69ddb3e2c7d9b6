#include "models/catalog.h"

#include <filesystem>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "models/model_files.h"

namespace models {
namespace {

TEST(Catalog, ShippedDocumentHasEveryListAndTheDocumentedChoices) {
  auto parsed = parse_catalog(shipped_catalog_text());
  ASSERT_TRUE(parsed) << parsed.error();
  const Catalog& c = *parsed;
  ASSERT_EQ(c.models.size(), 4u);
  for (const auto& m : c.models) {
    EXPECT_EQ(m.files.size(), m.bundled ? 1u : 6u) << m.id;
    ASSERT_NE(m.selected_file(), nullptr);
    EXPECT_EQ(m.selected_file()->quant, "Q8_0");
    for (const auto& f : m.files) EXPECT_EQ(f.sha256.size(), 64u);
  }
  EXPECT_EQ(c.polish_models.size(), 2u);
  EXPECT_EQ(c.diarize_models.size(), 2u);
  EXPECT_EQ(c.mirrors.size(), 1u);
  EXPECT_EQ(c.models[3].languages.size(), 99u);
  EXPECT_EQ(c.models[2].languages.size(), 28u);
  EXPECT_EQ(c.polish_models[0].description.find("Primary polish model \u2014"), 0u);
  ASSERT_TRUE(c.diarize_models[0].archive);
  EXPECT_EQ(c.diarize_models[0].archive->extracted_size_bytes, 5992913u);
  EXPECT_FALSE(c.diarize_models[1].archive);
  EXPECT_EQ(c.diarize_models[1].role, DiarizeModelRole::embedding);

  // The model this build makes and installs with the program is the default and the
  // command line's choice (the smallest).
  const CatalogModel& moonshine = c.models[0];
  EXPECT_TRUE(moonshine.bundled);
  EXPECT_EQ(moonshine.architecture, "moonshine");
  EXPECT_EQ(moonshine.languages, std::vector<std::string>{"en"});
  EXPECT_EQ(&recommended_in(c), &moonshine);
  EXPECT_EQ(moonshine.recommended_rank, 1u);
  EXPECT_EQ(&smallest_in(c), &moonshine);
  EXPECT_FALSE(c.models[1].bundled);
  EXPECT_EQ(c.models[1].name, "Parakeet Unified EN 0.6B");
  EXPECT_EQ(c.models[1].recommended_rank, 2u);
  EXPECT_EQ(c.models[3].name, "Whisper Tiny");
  EXPECT_EQ(c.models[3].selected_file()->size_bytes, 45'981'088u);
  EXPECT_EQ(c.models[3].selected_file()->filename, "whisper-tiny-Q8_0.gguf");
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
      EXPECT_TRUE(real_digest(m.selected_file()->sha256)) << m.id;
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
  // The speech files of this build: installed with it, or served by no host.
  EXPECT_EQ(download_refusal(c, c.models[0]),
            "Moonshine Tiny comes with Murmel and is never downloaded; its file beside the program is missing or "
            "damaged. Reinstall Murmel to restore it.");
  for (std::size_t i = 1; i < c.models.size(); ++i) EXPECT_TRUE(download_refusal(c, c.models[i])) << c.models[i].id;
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
