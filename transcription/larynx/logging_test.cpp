#include "transcription/larynx/logging.h"

#include <gtest/gtest.h>

#include "transcription/larynx/fake_engine.h"

namespace transcription::larynx::logging {
namespace {

TEST(EngineLogBridge, LinesArriveWithTheirLevelAndWithoutTrailingLineFeeds) {
  init_logging();
  ::base::logging::ScopedCapture capture;
  stub_engine::emit_log(TRANSCRIBE_LOG_ERROR, "parakeet run: out of memory\n\n");
  stub_engine::emit_log(TRANSCRIBE_LOG_WARN, "truncated");
  stub_engine::emit_log(TRANSCRIBE_LOG_INFO, "loaded");
  stub_engine::emit_log(TRANSCRIBE_LOG_DEBUG, "sizes");
  stub_engine::emit_log(TRANSCRIBE_LOG_CONT, "  more");
  stub_engine::emit_log(TRANSCRIBE_LOG_NONE, "level zero");
  stub_engine::emit_log(6, "level six");
  stub_engine::emit_log(TRANSCRIBE_LOG_ERROR, nullptr);
  stub_engine::emit_log(TRANSCRIBE_LOG_INFO, "bad \xFF byte\n");

  const auto records = capture.records();
  ASSERT_EQ(records.size(), 6u);
  const std::pair<::base::logging::Level, std::string> expected[] = {
      {::base::logging::Level::Error, "parakeet run: out of memory"},
      {::base::logging::Level::Warn, "truncated"},
      {::base::logging::Level::Info, "loaded"},
      {::base::logging::Level::Debug, "sizes"},
      {::base::logging::Level::Info, "  more"},
      {::base::logging::Level::Info, "bad \xEF\xBF\xBD byte"}};
  for (std::size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(records[i].level, expected[i].first) << i;
    EXPECT_EQ(records[i].message, expected[i].second);
    EXPECT_EQ(records[i].target, "larynx::logging");
  }
}

}  // namespace
}  // namespace transcription::larynx::logging
