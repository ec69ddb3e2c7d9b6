#pragma once
// What a model reports through the C interface's capabilities call, for tests that
// check a family's capabilities the way a caller sees them.
#include <gtest/gtest.h>

#include "transcribe.h"

namespace transcribe::testutil {

inline transcribe_capabilities capabilities_of(const transcribe_model* model) {
  transcribe_capabilities caps;
  transcribe_capabilities_init(&caps);
  EXPECT_EQ(transcribe_model_get_capabilities(model, &caps), TRANSCRIBE_OK);
  return caps;
}

}  // namespace transcribe::testutil
