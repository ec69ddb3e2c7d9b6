// Feeds arbitrary bytes to the legacy Whisper file parser and then to the whole model
// load (the whisper family's renaming, weight checks, allocation and streaming). Both
// take a path, so each input is written to one in-memory file reached through
// /proc/self/fd.
//
// Inputs that get past the header are rare from scratch; seed the corpus with the valid
// small file legacy_whisper_seed.py writes (a header with 80 mel bands, a short
// vocabulary and three tensors, as the parser's unit tests write) so the fuzzer reaches
// the tensor records quickly.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "engine/core/legacy_whisper.h"
#include "transcribe.h"

namespace {

void drop_log(transcribe_log_level, const char*, void*) {}

struct MemFile {
  int fd = -1;
  std::string path;
  MemFile() {
    fd = memfd_create("legacy-whisper-fuzz", 0);
    if (fd < 0) std::abort();
    path = "/proc/self/fd/" + std::to_string(fd);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static MemFile file;
  static const bool quiet = (transcribe_log_set(&drop_log, nullptr), true);
  (void)quiet;

  if (ftruncate(file.fd, 0) != 0) std::abort();
  size_t written = 0;
  while (written < size) {
    const ssize_t n = pwrite(file.fd, data + written, size - written, static_cast<off_t>(written));
    if (n <= 0) std::abort();
    written += static_cast<size_t>(n);
  }

  transcribe::bin_loader::WhisperBinModel model;
  const transcribe_status status = transcribe::bin_loader::parse_whisper_bin(file.path.c_str(), model);
  if (status == TRANSCRIBE_OK) {
    // Whatever the parser accepts must describe payloads that lie inside the file.
    for (const auto& t : model.tensors) {
      if (t.offset < 0 || t.nbytes <= 0 || static_cast<uint64_t>(t.offset) > size ||
          static_cast<uint64_t>(t.nbytes) > size - static_cast<uint64_t>(t.offset)) {
        std::abort();
      }
    }
  }
  // A file the loader accepts is a usable model; everything else must fail cleanly.
  transcribe_model_load_params params;
  transcribe_model_load_params_init(&params);
  params.backend = TRANSCRIBE_BACKEND_CPU;
  transcribe_model* loaded = nullptr;
  const transcribe_status load = transcribe_model_load_file(file.path.c_str(), &params, &loaded);
  if ((load == TRANSCRIBE_OK) != (loaded != nullptr)) std::abort();
  transcribe_model_free(loaded);
  return 0;
}
