#include "transcription/larynx/error.h"

#include <gtest/gtest.h>

namespace transcription::larynx {
namespace {

TEST(ErrorForStatus, EveryStatusHasItsKindAndText) {
  struct Case {
    int status;
    ErrorKind kind;
    const char* display;
  } cases[] = {
      {0, ErrorKind::Other, "ctx: ok (status 0)"},
      {1, ErrorKind::InvalidArgument, "invalid argument: ctx: invalid argument (status 1)"},
      {2, ErrorKind::NotImplemented, "not implemented by this model: ctx: not implemented (status 2)"},
      {3, ErrorKind::ModelNotFound, "model file not found: ctx: file not found (status 3)"},
      {4, ErrorKind::ModelLoad, "model load failed: ctx: gguf load error (status 4)"},
      {5, ErrorKind::ModelLoad, "model load failed: ctx: unsupported architecture (status 5)"},
      {6, ErrorKind::ModelLoad, "model load failed: ctx: unsupported variant (status 6)"},
      {7, ErrorKind::OutOfMemory, "out of memory: ctx: out of memory (status 7)"},
      {8, ErrorKind::Backend, "backend error: ctx: backend error (status 8)"},
      {9, ErrorKind::InvalidArgument, "invalid argument: ctx: sample rate mismatch (status 9)"},
      {10, ErrorKind::Unsupported, "unsupported request: ctx: unsupported language (status 10)"},
      {11, ErrorKind::Unsupported, "unsupported request: ctx: unsupported task (status 11)"},
      {12, ErrorKind::Unsupported, "unsupported request: ctx: unsupported timestamp granularity (status 12)"},
      {13, ErrorKind::Aborted, "operation aborted: ctx: aborted by callback (status 13)"},
      {14, ErrorKind::AbiMismatch,
       "ABI struct-size mismatch: ctx: caller-owned struct missing or has bad struct_size (status 14)"},
      {15, ErrorKind::Unsupported,
       "unsupported request: ctx: model does not support runtime PNC control (reserved; not currently returned) "
       "(status 15)"},
      {16, ErrorKind::Unsupported,
       "unsupported request: ctx: model does not support runtime ITN control (reserved; not currently returned) "
       "(status 16)"},
      {17, ErrorKind::InputTooLong, "input too long: ctx: input audio too long for model context (status 17)"},
      {18, ErrorKind::Truncated,
       "output truncated before end-of-stream: ctx: output truncated: decode hit the context/generation cap before "
       "end-of-stream (status 18)"},
      {19, ErrorKind::Other, "ctx: unknown status (status 19)"},
  };
  for (const auto& c : cases) {
    const Error e = error_for_status(c.status, "ctx");
    EXPECT_EQ(e.kind, c.kind) << c.status;
    EXPECT_EQ(e.display(), c.display);
    EXPECT_FALSE(e.partial);
  }
  EXPECT_EQ(error_for_status(7, "").display(), "out of memory: out of memory (status 7)");
}

TEST(ErrorDisplay, TheKindsWithoutAStatusHaveTheirOwnPrefix) {
  EXPECT_EQ((Error{ErrorKind::VersionMismatch, "x", nullptr, 0, {}}).display(), "native library version mismatch: x");
  EXPECT_EQ((Error{ErrorKind::Busy, "x", nullptr, 0, {}}).display(), "model busy: x");
  const Error nul = nul_error(std::string("ab\0c", 4), 2);
  EXPECT_EQ(nul.kind, ErrorKind::Nul);
  EXPECT_EQ(nul.nul_position, 2u);
  EXPECT_EQ(nul.nul_bytes.size(), 4u);
  EXPECT_EQ(nul.display(), "string contains an interior NUL byte: NUL byte at position 2 of a 4-byte text");
  EXPECT_FALSE(check_no_nul("abc"));
}

}  // namespace
}  // namespace transcription::larynx
