#include "engine/core/legacy_whisper.h"

#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

#include "engine/core/log.h"
#include "ggml-backend.h"
#include "ggml.h"

namespace transcribe::bin_loader {
namespace {

constexpr const char* kTag = "whisper-bin";
constexpr int32_t kFilterColumns = 201;
constexpr uint32_t kMaxTokenLength = 1024;
constexpr int32_t kMaxNameLength = 256;

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

#define BIN_ERROR(...) log_msg(TRANSCRIBE_LOG_ERROR, __VA_ARGS__)

// Reads exactly `n` bytes; false on a short read.
bool read_exact(std::FILE* f, void* dst, size_t n) { return n == 0 || std::fread(dst, 1, n, f) == n; }

// The format is little-endian; so is every machine we build for.
template <class T>
bool read_le(std::FILE* f, T& value) {
  static_assert(std::endian::native == std::endian::little);
  return read_exact(f, &value, sizeof value);
}

bool known_tensor_type(int32_t type) {
  switch (type) {
    case 0: case 1: case 2: case 3: case 6: case 7: case 8:
    case 10: case 11: case 12: case 13: case 14: case 15: case 30:
      return true;
    default:
      return false;
  }
}

// The first size of the header outside what a Whisper model has, written as
// "name=value (expected …)"; empty when the header is a known Whisper geometry.
std::string whisper_geometry_fault(const WhisperBinModel& m) {
  std::string fault = first_out_of_range({
      {"n_vocab", m.n_vocab, 51864, 51866},           {"n_audio_ctx", m.n_audio_ctx, 1, 4096},
      {"n_audio_state", m.n_audio_state, 1, 1 << 20}, {"n_audio_head", m.n_audio_head, 1, 1 << 20},
      {"n_audio_layer", m.n_audio_layer, 1, 64},      {"n_text_ctx", m.n_text_ctx, 1, 4096},
      {"n_text_state", m.n_text_state, 1, 1 << 20},   {"n_text_head", m.n_text_head, 1, 1 << 20},
      {"n_text_layer", m.n_text_layer, 1, 64},        {"file_type", m.file_type % 1000, 0, 30},
  });
  if (fault.empty() && m.n_mels != 80 && m.n_mels != 128) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "n_mels=%d, expected 80 or 128", m.n_mels);
    fault = buf;
  }
  if (fault.empty()) fault = not_a_multiple("n_audio_state", m.n_audio_state, "n_audio_head", m.n_audio_head);
  if (fault.empty()) fault = not_a_multiple("n_text_state", m.n_text_state, "n_text_head", m.n_text_head);
  return fault;
}

// Payload bytes of a tensor, 0 when the element count is not whole blocks. Wide
// arithmetic: four 31-bit sizes cannot overflow 128 bits.
unsigned __int128 payload_size(int32_t type, const std::array<int64_t, 4>& ne) {
  const auto t = static_cast<ggml_type>(type);
  const int64_t block = ggml_blck_size(t);
  if (block <= 0) return 0;
  unsigned __int128 elements = 1;
  for (int64_t d : ne) elements *= static_cast<unsigned __int128>(std::max<int64_t>(d, 1));
  if (elements % static_cast<unsigned __int128>(block) != 0) return 0;
  return elements / static_cast<unsigned __int128>(block) * ggml_type_size(t);
}

unsigned long long clamp_u64(unsigned __int128 v) {
  constexpr auto kMax = std::numeric_limits<unsigned long long>::max();
  return v > kMax ? kMax : static_cast<unsigned long long>(v);
}

enum class HeaderRead { ok, end_of_file, truncated };

// The first field of a tensor record: a clean end of file ends the list.
HeaderRead read_first_field(std::FILE* f, int32_t& value) {
  unsigned char bytes[4];
  const size_t got = std::fread(bytes, 1, sizeof bytes, f);
  if (got == 0 && std::feof(f) && !std::ferror(f)) return HeaderRead::end_of_file;
  if (got != sizeof bytes) return HeaderRead::truncated;
  std::memcpy(&value, bytes, sizeof value);
  return HeaderRead::ok;
}

transcribe_status parse_tensors(std::FILE* f, uint64_t file_size, WhisperBinModel& out) {
  for (;;) {
    BinTensorEntry entry;
    int32_t name_len = 0;
    const HeaderRead first = read_first_field(f, entry.n_dims);
    if (first == HeaderRead::end_of_file) break;
    if (first == HeaderRead::truncated || !read_le(f, name_len) || !read_le(f, entry.type)) {
      BIN_ERROR("%s: truncated tensor header (after %zu tensors)", kTag, out.tensors.size());
      return TRANSCRIBE_ERR_GGUF;
    }
    if (entry.n_dims < 1 || entry.n_dims > 4) {
      BIN_ERROR("%s: tensor n_dims=%d out of range", kTag, entry.n_dims);
      return TRANSCRIBE_ERR_GGUF;
    }
    if (name_len < 1 || name_len > kMaxNameLength) {
      BIN_ERROR("%s: tensor name_len=%d out of range", kTag, name_len);
      return TRANSCRIBE_ERR_GGUF;
    }
    if (!known_tensor_type(entry.type)) {
      BIN_ERROR("%s: unknown ttype %d", kTag, entry.type);
      return TRANSCRIBE_ERR_GGUF;
    }
    for (int32_t i = 0; i < entry.n_dims; ++i) {
      int32_t size = 0;
      if (!read_le(f, size)) {
        BIN_ERROR("%s: truncated tensor dims", kTag);
        return TRANSCRIBE_ERR_GGUF;
      }
      if (size < 1) {
        BIN_ERROR("%s: tensor dim ne[%d]=%d non-positive", kTag, i, size);
        return TRANSCRIBE_ERR_GGUF;
      }
      entry.ne[i] = size;
    }
    entry.name.resize(static_cast<size_t>(name_len));
    if (!read_exact(f, entry.name.data(), entry.name.size())) {
      BIN_ERROR("%s: truncated tensor name", kTag);
      return TRANSCRIBE_ERR_GGUF;
    }
    const unsigned __int128 nbytes = payload_size(entry.type, entry.ne);
    if (nbytes == 0) {
      BIN_ERROR("%s: tensor \"%s\" has 0 nbytes (type=%s, ne=[%lld,%lld,%lld,%lld] not a multiple of block size)",
                kTag, entry.name.c_str(), ggml_type_name(static_cast<ggml_type>(entry.type)),
                static_cast<long long>(entry.ne[0]), static_cast<long long>(entry.ne[1]),
                static_cast<long long>(entry.ne[2]), static_cast<long long>(entry.ne[3]));
      return TRANSCRIBE_ERR_GGUF;
    }
    const off_t offset = ftello(f);
    // Seeking past the end succeeds on POSIX, so the payload is checked against the
    // file's size instead of trusting the seek.
    if (offset < 0 || nbytes > file_size - static_cast<uint64_t>(offset) ||
        fseeko(f, static_cast<off_t>(nbytes), SEEK_CUR) != 0) {
      BIN_ERROR("%s: tensor \"%s\" payload runs past end of file (offset=%llu nbytes=%llu) — file is truncated",
                kTag, entry.name.c_str(), static_cast<unsigned long long>(std::max<off_t>(offset, 0)),
                clamp_u64(nbytes));
      return TRANSCRIBE_ERR_GGUF;
    }
    entry.offset = offset;
    entry.nbytes = static_cast<int64_t>(nbytes);
    out.tensors.push_back(std::move(entry));
  }
  if (out.tensors.empty()) {
    BIN_ERROR("%s: file declares no tensors", kTag);
    return TRANSCRIBE_ERR_GGUF;
  }
  return TRANSCRIBE_OK;
}

}  // namespace

std::string first_out_of_range(const std::vector<HeaderRange>& ranges) {
  for (const auto& r : ranges)
    if (r.value < r.lo || r.value > r.hi) {
      char buf[160];
      std::snprintf(buf, sizeof buf, "%s=%d, expected %d..%d", r.name, r.value, r.lo, r.hi);
      return buf;
    }
  return {};
}

std::string not_a_multiple(const char* state_name, int32_t state, const char* heads_name, int32_t heads) {
  if (heads > 0 && state % heads == 0) return {};
  char buf[160];
  std::snprintf(buf, sizeof buf, "%s=%d is not a multiple of %s=%d", state_name, state, heads_name, heads);
  return buf;
}

transcribe_status parse_whisper_bin(const char* path, WhisperBinModel& out) {
  out = WhisperBinModel{};
  if (path == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  struct stat st {};
  if (::stat(path, &st) != 0 && errno == ENOENT) return TRANSCRIBE_ERR_FILE_NOT_FOUND;
  out.path = path;
  File file(std::fopen(path, "rb"));
  struct stat fst {};
  if (!file || ::fstat(fileno(file.get()), &fst) != 0 || !S_ISREG(fst.st_mode)) {
    BIN_ERROR("%s: failed to open %s", kTag, path);
    return TRANSCRIBE_ERR_GGUF;
  }
  std::FILE* f = file.get();
  const auto file_size = static_cast<uint64_t>(fst.st_size);

  uint32_t magic = 0;
  if (!read_le(f, magic)) {
    BIN_ERROR("%s: short read on magic", kTag);
    return TRANSCRIBE_ERR_GGUF;
  }
  if (magic != kWhisperBinMagic) {
    BIN_ERROR("%s: bad magic 0x%08x (expected 0x%08x)", kTag, magic, kWhisperBinMagic);
    return TRANSCRIBE_ERR_GGUF;
  }

  for (int32_t* field : {&out.n_vocab, &out.n_audio_ctx, &out.n_audio_state, &out.n_audio_head,
                         &out.n_audio_layer, &out.n_text_ctx, &out.n_text_state, &out.n_text_head,
                         &out.n_text_layer, &out.n_mels, &out.file_type}) {
    if (!read_le(f, *field)) {
      BIN_ERROR("%s: short read on hparams", kTag);
      return TRANSCRIBE_ERR_GGUF;
    }
  }
  if (const std::string fault = whisper_geometry_fault(out); !fault.empty()) {
    BIN_ERROR("%s: hparams do not match a known Whisper geometry (%s) — refusing to load as Whisper", kTag,
              fault.c_str());
    return TRANSCRIBE_ERR_UNSUPPORTED_ARCH;
  }
  out.multilingual = out.n_vocab > 51864;
  out.n_languages = out.n_vocab - 51765 - (out.multilingual ? 1 : 0);

  if (!read_le(f, out.filter_n_mel) || !read_le(f, out.filter_n_fft)) {
    BIN_ERROR("%s: short read on mel filter dims", kTag);
    return TRANSCRIBE_ERR_GGUF;
  }
  if (out.filter_n_mel != out.n_mels) {
    BIN_ERROR("%s: mel filter n_mel=%d disagrees with hparams n_mels=%d", kTag, out.filter_n_mel, out.n_mels);
    return TRANSCRIBE_ERR_GGUF;
  }
  if (out.filter_n_mel < 1 || out.filter_n_fft < 1) {
    BIN_ERROR("%s: invalid mel filter dims n_mel=%d n_fft=%d", kTag, out.filter_n_mel, out.filter_n_fft);
    return TRANSCRIBE_ERR_GGUF;
  }
  if (out.filter_n_fft != kFilterColumns) {
    BIN_ERROR("%s: mel filter n_fft=%d is not 201 (whisper canonical n_fft=400 → n_fft/2+1=201); refusing to load",
              kTag, out.filter_n_fft);
    return TRANSCRIBE_ERR_GGUF;
  }
  out.mel_filters.resize(static_cast<size_t>(out.filter_n_mel) * kFilterColumns);
  if (!read_exact(f, out.mel_filters.data(), out.mel_filters.size() * sizeof(float))) {
    BIN_ERROR("%s: short read on mel filterbank (%zu floats)", kTag, out.mel_filters.size());
    return TRANSCRIBE_ERR_GGUF;
  }

  int32_t n_tokens = 0;
  if (!read_le(f, n_tokens)) {
    BIN_ERROR("%s: short read on vocab count", kTag);
    return TRANSCRIBE_ERR_GGUF;
  }
  if (n_tokens < 1 || n_tokens > out.n_vocab + 64) {
    BIN_ERROR("%s: implausible vocab count %d (hparams n_vocab=%d)", kTag, n_tokens, out.n_vocab);
    return TRANSCRIBE_ERR_GGUF;
  }
  out.vocab.reserve(static_cast<size_t>(n_tokens));
  for (int32_t i = 0; i < n_tokens; ++i) {
    uint32_t len = 0;
    if (!read_le(f, len)) {
      BIN_ERROR("%s: short read on vocab token %d length", kTag, i);
      return TRANSCRIBE_ERR_GGUF;
    }
    if (len > kMaxTokenLength) {
      BIN_ERROR("%s: vocab token %d claims absurd length %u", kTag, i, len);
      return TRANSCRIBE_ERR_GGUF;
    }
    std::string token(len, '\0');
    if (!read_exact(f, token.data(), len)) {
      BIN_ERROR("%s: short read on vocab token %d body", kTag, i);
      return TRANSCRIBE_ERR_GGUF;
    }
    out.vocab.push_back(std::move(token));
  }

  return parse_tensors(f, file_size, out);
}

transcribe_status stream_tensor_data_from_bin(const char* path, const std::vector<BinStreamSlot>& slots,
                                              const char* log_name) {
  const char* tag = log_name ? log_name : kTag;
  File file(path ? std::fopen(path, "rb") : nullptr);
  if (!file) {
    BIN_ERROR("%s: failed to reopen %s for tensor data", tag, path ? path : "(null)");
    return TRANSCRIBE_ERR_GGUF;
  }
  std::vector<uint8_t> staging;
  for (const BinStreamSlot& slot : slots) {
    if (slot.dst == nullptr) {
      BIN_ERROR("%s: stream slot has null dst tensor", tag);
      return TRANSCRIBE_ERR_GGUF;
    }
    const size_t expected = ggml_nbytes(slot.dst);
    if (slot.nbytes != expected) {
      BIN_ERROR("%s: tensor \"%s\" byte-size mismatch (.bin says %llu, ggml expects %zu)", tag, slot.dst->name,
                static_cast<unsigned long long>(slot.nbytes), expected);
      return TRANSCRIBE_ERR_GGUF;
    }
    // Writing into a tensor without backend memory would abort inside ggml.
    if (slot.dst->buffer == nullptr) {
      BIN_ERROR("%s: tensor \"%s\" has no backend buffer", tag, slot.dst->name);
      return TRANSCRIBE_ERR_GGUF;
    }
    if (slot.offset > static_cast<uint64_t>(std::numeric_limits<off_t>::max()) ||
        fseeko(file.get(), static_cast<off_t>(slot.offset), SEEK_SET) != 0) {
      BIN_ERROR("%s: seek failed for tensor \"%s\"", tag, slot.dst->name);
      return TRANSCRIBE_ERR_GGUF;
    }
    if (staging.capacity() < expected) staging.reserve(std::max(staging.capacity() * 2, expected));
    staging.resize(expected);
    if (!read_exact(file.get(), staging.data(), expected)) {
      BIN_ERROR("%s: short read for tensor \"%s\"", tag, slot.dst->name);
      return TRANSCRIBE_ERR_GGUF;
    }
    ggml_backend_tensor_set(slot.dst, staging.data(), 0, expected);
  }
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::bin_loader
