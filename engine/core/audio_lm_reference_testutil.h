#pragma once
// The reference test of an audio-LM family: the family's tiny model file written with
// every weight of the reference, and a session set to run from the reference's log-mel
// matrix as the reference computed it.
#include <gtest/gtest.h>

#include <vector>

#include "engine/core/reference_testutil.h"
#include "tests/testkit/tiny_gguf.h"

namespace transcribe::testutil {

class AudioLmReferenceTest : public ReferenceTest {
 protected:
  // Reads `<family>/reference.json` and writes m, every tensor of it taken from the
  // fixture's "weights", as path_.
  void write_reference_model(const char* family, testkit::TinyGguf& m) {
    ASSERT_NO_FATAL_FAILURE(read_reference(family, fx_));
    ASSERT_EQ(fx_["weights"].size(), m.tensors.size()) << "every weight comes from the reference";
    ASSERT_NO_FATAL_FAILURE(put_weights(fx_["weights"], m));
    path_ = m.write(dir_ / "reference.gguf");
  }

  // The same from `<family>/reference.json` and the float32 blob of weights beside it,
  // whose vocabulary must have the kit's `vocab_size` pieces.
  void write_blob_reference_model(const char* family, testkit::TinyGguf& m, size_t vocab_size) {
    ASSERT_NO_FATAL_FAILURE(read_blob_reference(family, fx_, m));
    ASSERT_EQ(params()["vocab"].get<size_t>(), vocab_size);
    path_ = m.write(dir_ / "reference.gguf");
  }

  // s with plain attention in the encoder and decoder (as the reference computes them)
  // and the reference's log-mel matrix as its features.
  template <class Session>
  Session& on_reference_mel(Session& s) const {
    s.dec_flash = false;
    s.enc_flash = false;
    s.mel = fx_["mel"].get<std::vector<float>>();
    return s;
  }
};

}  // namespace transcribe::testutil
