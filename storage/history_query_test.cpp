#include "storage/history_query.h"

#include <gtest/gtest.h>

namespace storage::db {
namespace {

TEST(FtsPrefixQuery, QuotesEveryWordAsAPrefixString) {
  struct Case {
    const char* query;
    const char* match;
  };
  const Case cases[] = {
      {"budget", "\"budget\"*"},
      {"budget review", "\"budget\"* \"review\"*"},
      {"budget \t\n  review", "\"budget\"* \"review\"*"},        // runs of white space are one break
      {"a\u2003b", "\"a\"* \"b\"*"},                              // Unicode white space splits too
      {"say \"hi\" now", "\"say\"* \"hi\"* \"now\"*"},            // quotes removed, not escaped
      {"\"\"", "\"\"*"},                                          // all-quote word: empty prefix string
      {"NOT a OR b*", "\"NOT\"* \"a\"* \"OR\"* \"b*\"*"},         // FTS5 words stay inside strings
      {"col:x -y ^z (q)", "\"col:x\"* \"-y\"* \"^z\"* \"(q)\"*"},
      {"it's 100%", "\"it's\"* \"100%\"*"},
  };
  for (const auto& c : cases) EXPECT_EQ(fts_prefix_query(c.query), c.match) << c.query;
}

}  // namespace
}  // namespace storage::db
