#include "updater/updater.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace updater {
namespace {

TEST(UpdaterVersions, OrderIsNumericThenPreReleaseAndMalformedVersionsDoNotParse) {
  struct Case {
    const char* lower;
    const char* higher;
  };
  for (const auto& c : std::vector<Case>{{"1.2.0", "1.10.0"},
                                         {"1.2.0-beta.1", "1.2.0"},
                                         {"1.0.0-alpha", "1.0.0-alpha.1"},
                                         {"1.0.0-alpha.1", "1.0.0-alpha.beta"},
                                         {"1.0.0-beta.2", "1.0.0-beta.11"},
                                         {"1.0.0-rc.1", "1.0.0"},
                                         {"0.9.3", "v1.0.0"},
                                         {"1.0.0", "1.0.0+build.2"}}) {
    auto a = parse_version(c.lower), b = parse_version(c.higher);
    ASSERT_TRUE(a && b) << c.lower << " " << c.higher;
    EXPECT_LT(compare(*a, *b), 0) << c.lower << " < " << c.higher;
    EXPECT_GT(compare(*b, *a), 0);
  }
  EXPECT_EQ(compare(*parse_version("vv1.10.0"), *parse_version("1.10.0")), 0);
  for (const char* bad : {"1.2", "1.2.3.4", "01.2.3", "1.2.x", "", "1.2.3-", "1.2.3-01"})
    EXPECT_FALSE(parse_version(bad)) << bad;
}

Offer offer(const std::string& version, std::string notes = "") {
  Offer o;
  o.version = version;
  o.current_version = "0.9.3";
  if (!notes.empty()) o.notes = notes;
  return o;
}

TEST(UpdaterFold, TheNewestOfferWinsThenNothingNewerThenTheFailures) {
  using Answers = std::vector<std::pair<std::string, EndpointAnswer>>;
  auto version_of = [](const Outcome& o) { return std::get<Offer>(o).version; };
  EXPECT_EQ(version_of(fold_endpoint_answers({{"E1", offer("1.2.0")}, {"E2", offer("1.10.0")}})), "1.10.0");
  EXPECT_EQ(version_of(fold_endpoint_answers({{"E1", offer("1.2.0-beta.1")}, {"E2", offer("v1.2.0")}})), "v1.2.0");
  // Equal versions keep the first endpoint's offer; one that does not parse never replaces.
  auto same = fold_endpoint_answers({{"E1", offer("1.2.0", "first")}, {"E2", offer("1.2.0", "second")}});
  EXPECT_EQ(std::get<Offer>(same).notes, "first");
  EXPECT_EQ(version_of(fold_endpoint_answers({{"E1", offer("1.2.0")}, {"E2", offer("latest")}})), "1.2.0");
  EXPECT_TRUE(std::holds_alternative<UpToDate>(fold_endpoint_answers({{"E1", Failed{"e1"}}, {"E2", NoneNewer{}}})));
  auto failed = fold_endpoint_answers(Answers{{"E1", Failed{"e1"}}, {"E2", Failed{"e2"}}});
  ASSERT_TRUE(std::holds_alternative<Failed>(failed));
  EXPECT_EQ(describe_update_failure(std::get<Failed>(failed).text, {"E1", "E2"}), "E1: e1; E2: e2 — tried E1, E2");
  EXPECT_EQ(std::get<Failed>(fold_endpoint_answers({{"E1", NoRelease{}}, {"E2", Failed{"e2"}}})).text, "E2: e2");
  EXPECT_TRUE(std::holds_alternative<UpToDate>(fold_endpoint_answers({{"E1", NoRelease{}}, {"E2", NoRelease{}}})));
  EXPECT_EQ(describe_update_failure("updater unavailable", {}),
            "updater unavailable (no update endpoint is configured in this build)");
}

}  // namespace
}  // namespace updater
