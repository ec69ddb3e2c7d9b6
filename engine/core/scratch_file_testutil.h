#pragma once
// Where the model files go that a test writes only to open them: one folder for the
// test program, removed when it exits, each file under a name of its own.
#include <filesystem>
#include <string>

#include "tests/testkit/testkit.h"

namespace transcribe::testutil {

inline std::filesystem::path scratch_path() {
  static const testkit::TempDir dir;
  static int files = 0;
  return dir / ("model" + std::to_string(files++) + ".gguf");
}

}  // namespace transcribe::testutil
