#include "engine/families/voxtral_realtime/stream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "engine/families/voxtral_realtime/model.h"
#include "engine/families/voxtral_realtime/voxtral_realtime_testutil.h"
#include "tests/testkit/testkit.h"

namespace {

using namespace voxtral_realtime_test;
namespace vr = transcribe::voxtral_realtime;

transcribe_voxtral_realtime_stream_ext vrst(int32_t delay, int32_t interval) {
  transcribe_voxtral_realtime_stream_ext e{};
  e.struct_size = sizeof e;
  e.kind = TRANSCRIBE_VOXTRAL_REALTIME_STREAM_EXT_KIND;
  e.num_delay_tokens = delay;
  e.interval_ms = interval;
  return e;
}

TEST(VoxtralRealtimeStream, TheRecordSpellsVrst) {
  const uint32_t kind = TRANSCRIBE_VOXTRAL_REALTIME_STREAM_EXT_KIND;
  EXPECT_EQ(std::memcmp(&kind, "VRST", 4), 0);
}

TEST(VoxtralRealtimeStream, OptionsAreCheckedAndResolved) {
  testkit::TempDir dir;
  Loaded l(TinyModel().write(dir / "m.gguf"));
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  const int32_t def = l.m().hparams.default_num_delay_tokens;
  struct Case {
    int32_t delay, interval;
    transcribe_status want;
    int32_t delay_in_force, interval_in_force;
  };
  const Case cases[] = {
      {0, -1, TRANSCRIBE_ERR_INVALID_ARGUMENT, 0, 0},   {16, -1, TRANSCRIBE_ERR_INVALID_ARGUMENT, 0, 0},
      {29, -1, TRANSCRIBE_ERR_INVALID_ARGUMENT, 0, 0},  {-2, -1, TRANSCRIBE_ERR_INVALID_ARGUMENT, 0, 0},
      {15, -1, TRANSCRIBE_OK, 15, 1000},                {30, 250, TRANSCRIBE_OK, 30, 250},
      {1, 0, TRANSCRIBE_OK, 1, 0},                      {-1, -1, TRANSCRIBE_OK, def, 1000},
      {-1, -2, TRANSCRIBE_ERR_INVALID_ARGUMENT, 0, 0},
  };
  for (const Case& c : cases) {
    const auto e = vrst(c.delay, c.interval);
    const transcribe_stream_params sp{sizeof(transcribe_stream_params), &e};
    EXPECT_EQ(vr::stream_validate(l.session, nullptr, &sp), c.want) << c.delay << " " << c.interval;
    EXPECT_EQ(vr::arch.stream_validate(l.session, nullptr, &sp), c.want);
    vr::StreamOptions o;
    ASSERT_EQ(vr::stream_options(def, &sp, o), c.want);
    if (c.want == TRANSCRIBE_OK) {
      EXPECT_EQ(o.delay, c.delay_in_force);
      EXPECT_EQ(o.interval_ms, c.interval_in_force);
    }
  }
  // No record, or no parameters at all: the defaults.
  const transcribe_stream_params none{sizeof(transcribe_stream_params), nullptr};
  vr::StreamOptions o;
  EXPECT_EQ(vr::stream_options(def, &none, o), TRANSCRIBE_OK);
  EXPECT_EQ(o.delay, def);
  EXPECT_EQ(o.interval_ms, 1000);
  EXPECT_EQ(vr::stream_validate(l.session, nullptr, nullptr), TRANSCRIBE_OK);

  // A short record and one of another kind.
  auto shortrec = vrst(-1, -1);
  shortrec.struct_size = 16;
  const transcribe_stream_params s16{sizeof(transcribe_stream_params), &shortrec};
  EXPECT_EQ(vr::stream_validate(l.session, nullptr, &s16), TRANSCRIBE_ERR_STRUCT_SIZE);
  auto other = vrst(-1, -1);
  other.kind = TRANSCRIBE_PARAKEET_STREAM_EXT_KIND;
  const transcribe_stream_params sk{sizeof(transcribe_stream_params), &other};
  EXPECT_EQ(vr::stream_validate(l.session, nullptr, &sk), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(vr::stream_validate(nullptr, nullptr, nullptr), TRANSCRIBE_ERR_INVALID_ARGUMENT);
}

}  // namespace
