#include "permissions/mic_auth.h"

#include <gtest/gtest.h>

#include "base/diagnostics.h"
#include "platform/fake_privacy_probes.h"

namespace {

using permissions::mic_auth::MicAuth;

TEST(MicAuth, RawValues) {
  EXPECT_EQ(permissions::mic_auth::from_raw(0), MicAuth::NotDetermined);
  EXPECT_EQ(permissions::mic_auth::from_raw(3), MicAuth::Authorized);
  for (std::int64_t bad : {7, -1}) {
    EXPECT_EQ(permissions::mic_auth::from_raw(bad), MicAuth::Restricted);
    bool seen = false;
    for (const auto& e : base::diagnostics::events())
      if (e.module == "mic_auth" && e.level == "ERROR" && e.fields.count("value") &&
          e.fields.at("value") == std::to_string(bad))
        seen = true;
    EXPECT_TRUE(seen) << bad;
  }
}

TEST(SystemAudioGate, OpenOnlyWithAReadableMonitor) {
  platform::FakePrivacyProbes fake;
  EXPECT_EQ(permissions::os_version_gate::system_audio_gate_now(fake),
            (permissions::os_version_gate::SystemAudioGate{true, 0, 0, 0}));
  fake.system_audio_on = false;
  EXPECT_EQ(permissions::os_version_gate::system_audio_gate_now(fake),
            (permissions::os_version_gate::SystemAudioGate{false, 0, 0, 0}));
}

}  // namespace
