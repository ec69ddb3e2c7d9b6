#include "base/json_fields.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace base::json_fields {
namespace {

struct Inner {
  int take_id = 0;
};
nlohmann::ordered_json to_json(const Inner& i) {
  nlohmann::ordered_json j;
  MURMEL_JSON_FIELDS(j, i, take_id);
  return j;
}

struct WithMember {
  bool on_ac = false;
  nlohmann::ordered_json to_json() const { return {{"onAc", on_ac}}; }
};

struct Outer {
  std::string zeta_name = "z";
  std::optional<std::string> missing;
  std::optional<double> p50_ms = 1.5;
  Inner inner{7};
  std::optional<Inner> maybe_inner;
  WithMember power{true};
  std::vector<Inner> takes{{1}, {2}};
  std::vector<std::string> words{"a", "b"};
  int meetings_last7 = 3;
};

TEST(JsonFields, CamelKeysDropEachUnderscoreAndRaiseTheLetterAfterIt) {
  struct Case {
    std::string_view member, key;
  };
  const Case cases[] = {{"id", "id"},         {"created_at", "createdAt"}, {"meetings_last7", "meetingsLast7"},
                        {"p50_db", "p50Db"},  {"timeout_s", "timeoutS"},   {"call_atten_p25_db", "callAttenP25Db"},
                        {"track_2", "track2"}};
  for (const auto& c : cases) EXPECT_EQ(camel_key(c.member), c.key) << c.member;
}

// The listed order is the written order, nested structs go through their own to_json
// (free or member, inside an optional or a vector), an empty optional is null, and a
// plain vector is an ordinary array.
TEST(JsonFields, WritesEachListedMemberInOrderThroughItsOwnRule) {
  const Outer o;
  nlohmann::ordered_json j;
  j["first"] = "by hand";
  MURMEL_JSON_FIELDS(j, o, zeta_name, missing, p50_ms, inner, maybe_inner, power, takes, words, meetings_last7);
  EXPECT_EQ(j.dump(),
            R"({"first":"by hand","zetaName":"z","missing":null,"p50Ms":1.5,"inner":{"takeId":7},"maybeInner":null,)"
            R"("power":{"onAc":true},"takes":[{"takeId":1},{"takeId":2}],"words":["a","b"],"meetingsLast7":3})");

  Outer set;
  set.missing = "here";
  set.maybe_inner = Inner{9};
  set.takes.clear();
  nlohmann::ordered_json k;
  MURMEL_JSON_FIELDS(k, set, missing, maybe_inner, takes);
  EXPECT_EQ(k.dump(), R"({"missing":"here","maybeInner":{"takeId":9},"takes":[]})");
}

TEST(JsonFields, AsNamedKeysKeepTheMembersSpelling) {
  const Outer o;
  nlohmann::json j;
  MURMEL_JSON_FIELDS_AS_NAMED(j, o, zeta_name, meetings_last7, p50_ms);
  EXPECT_EQ(j.dump(), R"({"meetings_last7":3,"p50_ms":1.5,"zeta_name":"z"})");
}

}  // namespace
}  // namespace base::json_fields
