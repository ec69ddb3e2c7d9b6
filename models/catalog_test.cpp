#include "models/catalog.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace models {
namespace {

TEST(Catalog, ShippedDocumentHasEveryListAndTheDocumentedChoices) {
  auto parsed = parse_catalog(shipped_catalog_text());
  ASSERT_TRUE(parsed) << parsed.error();
  const Catalog& c = *parsed;
  ASSERT_EQ(c.models.size(), 3u);
  for (const auto& m : c.models) {
    EXPECT_EQ(m.files.size(), 6u) << m.id;
    ASSERT_NE(m.selected_file(), nullptr);
    EXPECT_EQ(m.selected_file()->quant, "Q8_0");
    for (const auto& f : m.files) EXPECT_EQ(f.sha256.size(), 64u);
  }
  EXPECT_EQ(c.polish_models.size(), 2u);
  EXPECT_EQ(c.diarize_models.size(), 2u);
  EXPECT_EQ(c.mirrors.size(), 1u);
  EXPECT_EQ(c.models[2].languages.size(), 99u);
  EXPECT_EQ(c.models[1].languages.size(), 28u);
  EXPECT_EQ(c.polish_models[0].description.find("Primary polish model \u2014"), 0u);
  ASSERT_TRUE(c.diarize_models[0].archive);
  EXPECT_EQ(c.diarize_models[0].archive->extracted_size_bytes, 5992913u);
  EXPECT_FALSE(c.diarize_models[1].archive);
  EXPECT_EQ(c.diarize_models[1].role, DiarizeModelRole::embedding);

  const CatalogModel& rec = recommended_in(c);
  EXPECT_EQ(&rec, &c.models[0]);
  EXPECT_EQ(rec.recommended_rank, 1u);
  const CatalogModel& small = smallest_in(c);
  EXPECT_EQ(small.name, "Whisper Tiny");
  EXPECT_EQ(small.selected_file()->quant, "Q8_0");
  EXPECT_EQ(small.selected_file()->size_bytes, 45'981'088u);
  EXPECT_EQ(small.selected_file()->filename, "whisper-tiny-Q8_0.gguf");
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
