// Writes the random-weight files of the legacy-container equivalence tests (the same
// bytes the tests write) so the reference engine can be run on them:
//
//   legacy_model_writer parakeet|whisper-tiny|whisper-base|whisper-turbo f16|q8_0 LAYERS SEED OUT
//
// LAYERS is the encoder's layer count (Whisper tiny and base keep their own four and six); the kind
// "audio" writes LAYERS samples of the tests' audio as raw float32 instead.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "engine/core/legacy_models_testutil.h"

int main(int argc, char** argv) {
  using namespace transcribe::testutil;
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s parakeet|whisper-tiny|whisper-base|whisper-turbo|audio f16|q8_0 LAYERS SEED OUT\n", argv[0]);
    return 2;
  }
  const std::string kind = argv[1], type_name = argv[2];
  const LegacyType type = type_name == "q8_0" ? LegacyType::q8_0 : type_name == "f32" ? LegacyType::f32 : LegacyType::f16;
  const int layers = std::atoi(argv[3]);
  const uint64_t seed = std::strtoull(argv[4], nullptr, 10);
  try {
    if (kind == "parakeet") {
      write_legacy_parakeet(argv[5], parakeet_0_6b_shape(layers), type, seed);
    } else if (kind == "whisper-tiny") {
      write_legacy_whisper(argv[5], whisper_tiny_shape(), type, seed);
    } else if (kind == "whisper-base") {
      // base's widths: 512 wide, 8 heads, 6 + 6 layers.
      write_legacy_whisper(argv[5], {51865, 1500, 512, 8, 6, 448, 6, 80}, type, seed);
    } else if (kind == "whisper-turbo") {
      write_legacy_whisper(argv[5], whisper_turbo_shape(layers), type, seed);
    } else if (kind == "audio") {
      // LAYERS is the sample count here.
      const std::vector<float> a = legacy_test_audio(layers, seed);
      LegacyFileWriter w(argv[5]);
      w.f32s(a);
    } else {
      std::fprintf(stderr, "unknown kind %s\n", kind.c_str());
      return 2;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
