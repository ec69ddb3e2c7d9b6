#pragma once
// Where the model files go that a test writes only to open them: one folder for the
// test program, removed when it exits, each file under a name of its own.
#include <string>

#include "tests/testkit/testkit.h"

namespace transcribe::testutil {

struct ScratchFile {
  const testkit::TempDir& dir;
  std::string name;
};

inline ScratchFile scratch_file() {
  static const testkit::TempDir dir;
  static int files = 0;
  return {dir, "model" + std::to_string(files++) + ".gguf"};
}

}  // namespace transcribe::testutil
