#include "transcription/take_error.h"

#include <gtest/gtest.h>

namespace transcription::take_error {
namespace {

TEST(TakeError, PayloadsLeaveTheDetailOut) {
  const auto e = transcription_failed("engine said no");
  EXPECT_EQ(e.detail, "engine said no");
  EXPECT_EQ(error_payload(e, std::nullopt).dump(),
            R"({"code":"transcription_failed","failed":null,"message":"The speech engine could not transcribe that take — the audio was kept, press Retry."})");

  const nlohmann::json row{{"id", 7}, {"wavPath", "/r/t.wav"}};
  const auto h = history_write_failed("disk full");
  const auto p = error_payload(h, row);
  EXPECT_EQ(p["code"], "history_write_failed");
  EXPECT_EQ(p["message"], "Murmel transcribed that take but could not save it to History.");
  EXPECT_EQ(p["failed"], row);
  EXPECT_FALSE(p.contains("detail"));
}

TEST(TakeError, PasteFailedCodeFollowsTheClipboard) {
  EXPECT_EQ(paste_failed_payload("t1", true).dump(), R"({"code":"paste_not_confirmed","id":"t1"})");
  EXPECT_EQ(paste_failed_payload("t1", false).dump(), R"({"code":"paste_not_copied","id":"t1"})");
}

}  // namespace
}  // namespace transcription::take_error
