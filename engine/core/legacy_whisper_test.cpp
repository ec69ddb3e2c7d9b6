#include "engine/core/legacy_whisper.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <optional>

#include "engine/core/log_capture_for_tests.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "tests/testkit/testkit.h"

namespace transcribe::bin_loader {
namespace {

struct TensorRecord {
  std::string name;
  int32_t type = GGML_TYPE_F32;
  std::vector<int32_t> ne;             // n_dims = ne.size()
  std::vector<uint8_t> payload;        // written as is after the header
};

// Writes a legacy Whisper file field by field, so each test can bend one field.
struct LegacyFile {
  uint32_t magic = kWhisperBinMagic;
  int32_t n_vocab = 51865;
  int32_t n_audio_ctx = 1500;
  int32_t n_audio_state = 384;
  int32_t n_audio_head = 6;
  int32_t n_audio_layer = 4;
  int32_t n_text_ctx = 448;
  int32_t n_text_state = 384;
  int32_t n_text_head = 6;
  int32_t n_text_layer = 4;
  int32_t n_mels = 80;
  int32_t file_type = 1;
  int32_t filter_rows = 80;
  int32_t filter_cols = 201;
  std::vector<std::string> vocab = {"!", "", std::string("\xFF\x00\xFE", 3), "hello"};
  std::optional<int32_t> token_count;  // vocab.size() when unset
  std::vector<TensorRecord> tensors;

  template <class T>
  static void put(std::string& out, T v) {
    out.append(reinterpret_cast<const char*>(&v), sizeof v);
  }

  static float filter_value(size_t i) { return static_cast<float>(i) * 0.25f; }

  std::string header_and_vocab() const {
    std::string out;
    put(out, magic);
    for (int32_t v : {n_vocab, n_audio_ctx, n_audio_state, n_audio_head, n_audio_layer, n_text_ctx, n_text_state,
                      n_text_head, n_text_layer, n_mels, file_type}) {
      put(out, v);
    }
    put(out, filter_rows);
    put(out, filter_cols);
    for (size_t i = 0; i < static_cast<size_t>(std::max(filter_rows, 0)) * std::max(filter_cols, 0); ++i) {
      put(out, filter_value(i));
    }
    put(out, token_count.value_or(static_cast<int32_t>(vocab.size())));
    for (const auto& t : vocab) {
      put(out, static_cast<uint32_t>(t.size()));
      out += t;
    }
    return out;
  }

  std::string bytes() const {
    std::string out = header_and_vocab();
    for (const auto& t : tensors) {
      put(out, static_cast<int32_t>(t.ne.size()));
      put(out, static_cast<int32_t>(t.name.size()));
      put(out, t.type);
      for (int32_t d : t.ne) put(out, d);
      out += t.name;
      out.append(reinterpret_cast<const char*>(t.payload.data()), t.payload.size());
    }
    return out;
  }
};

std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7);
  return v;
}

// A small model with three tensors of different types.
LegacyFile valid_file() {
  LegacyFile f;
  f.tensors = {
      {"encoder.conv1.weight", GGML_TYPE_F32, {4, 3}, pattern(4 * 3 * 4, 1)},
      {"decoder.token_embedding.weight", GGML_TYPE_F16, {8}, pattern(8 * 2, 2)},
      {"encoder.blocks.0.mlp.0.weight", GGML_TYPE_Q4_0, {32, 2}, pattern(2 * 18, 3)},
  };
  return f;
}

class LegacyWhisperTest : public ::testing::Test {
 protected:
  std::string write(const std::string& bytes, const std::string& name = "model.bin") {
    const auto path = (dir_ / name).string();
    testkit::write_text(path, bytes);
    return path;
  }

  testkit::TempDir dir_;
  testing::LogCapture log_;
};

TEST_F(LegacyWhisperTest, ParsesHeaderFiltersVocabularyAndTensorDescriptions) {
  const LegacyFile file = valid_file();
  const std::string bytes = file.bytes();
  const std::string path = write(bytes);

  WhisperBinModel m;
  ASSERT_EQ(parse_whisper_bin(path.c_str(), m), TRANSCRIBE_OK) << log_.all();
  EXPECT_EQ(m.path, path);
  EXPECT_EQ(m.n_vocab, 51865);
  EXPECT_EQ(m.n_audio_ctx, 1500);
  EXPECT_EQ(m.n_text_ctx, 448);
  EXPECT_EQ(m.n_mels, 80);
  EXPECT_EQ(m.file_type, 1);
  EXPECT_TRUE(m.multilingual);
  EXPECT_EQ(m.n_languages, 99);
  EXPECT_EQ(m.filter_n_mel, 80);
  EXPECT_EQ(m.filter_n_fft, 201);
  ASSERT_EQ(m.mel_filters.size(), 80u * 201u);
  EXPECT_EQ(m.mel_filters[0], LegacyFile::filter_value(0));
  EXPECT_EQ(m.mel_filters.back(), LegacyFile::filter_value(80 * 201 - 1));
  EXPECT_EQ(m.vocab, file.vocab);  // empty and non-UTF-8 tokens kept byte for byte

  ASSERT_EQ(m.tensors.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    const BinTensorEntry& e = m.tensors[i];
    const TensorRecord& want = file.tensors[i];
    EXPECT_EQ(e.name, want.name);
    EXPECT_EQ(e.type, want.type);
    EXPECT_EQ(e.n_dims, static_cast<int32_t>(want.ne.size()));
    EXPECT_EQ(e.nbytes, static_cast<int64_t>(want.payload.size()));
    // The offset points at exactly the payload written.
    EXPECT_EQ(0, std::memcmp(bytes.data() + e.offset, want.payload.data(), want.payload.size())) << e.name;
  }
  EXPECT_EQ(m.tensors[0].ne, (std::array<int64_t, 4>{4, 3, 1, 1}));
  EXPECT_EQ(m.tensors[1].ne, (std::array<int64_t, 4>{8, 1, 1, 1}));
  EXPECT_EQ(m.tensors[2].offset + m.tensors[2].nbytes, static_cast<int64_t>(bytes.size()));
}

TEST_F(LegacyWhisperTest, AcceptsTheEdgesOfEachRange) {
  struct Case {
    const char* what;
    std::function<void(LegacyFile&)> bend;
  };
  const Case cases[] = {
      {"English-only vocabulary", [](LegacyFile& f) { f.n_vocab = 51864; }},
      {"128 mel bands", [](LegacyFile& f) { f.n_mels = f.filter_rows = 128; }},
      {"file_type 1001", [](LegacyFile& f) { f.file_type = 1001; }},
      {"token count n_vocab + 64", [](LegacyFile& f) {
         f.n_vocab = 51864;
         f.vocab.assign(51864 + 64, "t");
       }},
      {"a token of 1024 bytes", [](LegacyFile& f) { f.vocab[0] = std::string(1024, 'x'); }},
  };
  for (const auto& c : cases) {
    LegacyFile f = valid_file();
    c.bend(f);
    WhisperBinModel m;
    EXPECT_EQ(parse_whisper_bin(write(f.bytes()).c_str(), m), TRANSCRIBE_OK) << c.what << "\n" << log_.all();
  }
  LegacyFile english = valid_file();
  english.n_vocab = 51864;
  WhisperBinModel m;
  ASSERT_EQ(parse_whisper_bin(write(english.bytes()).c_str(), m), TRANSCRIBE_OK);
  EXPECT_FALSE(m.multilingual);
  EXPECT_EQ(m.n_languages, 99);
}

TEST_F(LegacyWhisperTest, RefusesEachMalformationWithItsMessage) {
  struct Case {
    const char* what;
    std::function<std::string()> bytes;
    transcribe_status status;
    std::string message;
  };
  auto bent = [](std::function<void(LegacyFile&)> bend) {
    return [bend] {
      LegacyFile f = valid_file();
      bend(f);
      return f.bytes();
    };
  };
  auto tensor = [](std::function<void(TensorRecord&)> bend) {
    return [bend] {
      LegacyFile f = valid_file();
      f.tensors.resize(1);
      bend(f.tensors[0]);
      return f.bytes();
    };
  };
  const std::string after_vocab = valid_file().header_and_vocab();
  const std::string one_tensor = [] {
    LegacyFile f = valid_file();
    f.tensors.resize(1);
    return f.bytes();
  }();

  const Case cases[] = {
      {"empty file", [] { return std::string(); }, 4, "whisper-bin: short read on magic"},
      {"only the magic", [] { return std::string("lmgg"); }, 4, "whisper-bin: short read on hparams"},
      {"another magic", bent([](LegacyFile& f) { f.magic = 0x46554747; }), 4,
       "whisper-bin: bad magic 0x46554747 (expected 0x67676d6c)"},
      {"n_vocab 51867", bent([](LegacyFile& f) { f.n_vocab = 51867; }), 5,
       "whisper-bin: hparams do not match a known Whisper geometry (n_vocab=51867, expected 51864..51866) — refusing "
       "to load as Whisper"},
      {"file_type -1", bent([](LegacyFile& f) { f.file_type = -1; }), 5, "refusing to load as Whisper"},
      {"state not a multiple of heads", bent([](LegacyFile& f) { f.n_text_state = 385; }), 5,
       "(n_text_state=385 is not a multiple of n_text_head=6)"},
      {"65 layers", bent([](LegacyFile& f) { f.n_audio_layer = 65; }), 5, "n_audio_layer=65"},
      {"zero heads", bent([](LegacyFile& f) { f.n_audio_head = 0; }), 5, "(n_audio_head=0, expected 1..1048576)"},
      // The refusal names the field that is wrong, not others that are right.
      {"audio context 4097", bent([](LegacyFile& f) { f.n_audio_ctx = 4097; }), 5,
       "known Whisper geometry (n_audio_ctx=4097, expected 1..4096)"},
      {"filter of 128 rows for 80 mels", bent([](LegacyFile& f) { f.filter_rows = 128; }), 4,
       "whisper-bin: mel filter n_mel=128 disagrees with hparams n_mels=80"},
      {"filter of 257 columns", bent([](LegacyFile& f) { f.filter_cols = 257; }), 4,
       "whisper-bin: mel filter n_fft=257 is not 201 (whisper canonical n_fft=400 → n_fft/2+1=201); refusing to load"},
      {"filter of 0 columns", bent([](LegacyFile& f) { f.filter_cols = 0; }), 4,
       "whisper-bin: invalid mel filter dims n_mel=80 n_fft=0"},
      {"filter dims cut short", [] { return valid_file().bytes().substr(0, 4 + 44 + 6); }, 4,
       "whisper-bin: short read on mel filter dims"},
      {"filterbank cut short", [] { return valid_file().bytes().substr(0, 4 + 44 + 8 + 100); }, 4,
       "whisper-bin: short read on mel filterbank (16080 floats)"},
      {"vocabulary count missing", [] { return valid_file().bytes().substr(0, 4 + 44 + 8 + 80 * 201 * 4 + 2); }, 4,
       "whisper-bin: short read on vocab count"},
      {"token count 0", bent([](LegacyFile& f) { f.token_count = 0; }), 4,
       "whisper-bin: implausible vocab count 0 (hparams n_vocab=51865)"},
      {"token count n_vocab + 65", bent([](LegacyFile& f) { f.token_count = 51865 + 65; }), 4,
       "whisper-bin: implausible vocab count 51930 (hparams n_vocab=51865)"},
      {"token of 1025 bytes", bent([](LegacyFile& f) { f.vocab[2] = std::string(1025, 'x'); }), 4,
       "whisper-bin: vocab token 2 claims absurd length 1025"},
      {"token length cut short", [after_vocab] { return after_vocab.substr(0, after_vocab.size() - 7); }, 4,
       "whisper-bin: short read on vocab token 3 length"},
      {"token body cut short", [after_vocab] { return after_vocab.substr(0, after_vocab.size() - 2); }, 4,
       "whisper-bin: short read on vocab token 3 body"},
      {"no tensors after the vocabulary", [after_vocab] { return after_vocab; }, 4,
       "whisper-bin: file declares no tensors"},
      {"two bytes into a tensor header", [one_tensor] { return one_tensor + std::string("\x02\x00", 2); }, 4,
       "whisper-bin: truncated tensor header (after 1 tensors)"},
      {"tensor header without its type", [after_vocab] { return after_vocab + std::string(6, '\x01'); }, 4,
       "whisper-bin: truncated tensor header (after 0 tensors)"},
      {"five dimensions", tensor([](TensorRecord& t) { t.ne = {1, 1, 1, 1, 1}; }), 4,
       "whisper-bin: tensor n_dims=5 out of range"},
      {"empty name", tensor([](TensorRecord& t) { t.name.clear(); }), 4, "whisper-bin: tensor name_len=0 out of range"},
      {"name of 257 bytes", tensor([](TensorRecord& t) { t.name.assign(257, 'n'); }), 4,
       "whisper-bin: tensor name_len=257 out of range"},
      {"type 4", tensor([](TensorRecord& t) { t.type = 4; }), 4, "whisper-bin: unknown ttype 4"},
      {"zero size", tensor([](TensorRecord& t) { t.ne = {4, 0}; }), 4, "whisper-bin: tensor dim ne[1]=0 non-positive"},
      {"sizes cut short", [after_vocab] {
         std::string s = after_vocab;
         for (int32_t v : {2, 4, 0, 4}) LegacyFile::put(s, v);  // n_dims 2 but only one size
         return s;
       },
       4, "whisper-bin: truncated tensor dims"},
      {"name cut short", [after_vocab] {
         std::string s = after_vocab;
         for (int32_t v : {1, 10, 0, 4}) LegacyFile::put(s, v);
         return s + "abc";
       },
       4, "whisper-bin: truncated tensor name"},
      {"Q4_0 of 33 elements", tensor([](TensorRecord& t) {
         t.name = "w";
         t.type = GGML_TYPE_Q4_0;
         t.ne = {33};
       }),
       4, "whisper-bin: tensor \"w\" has 0 nbytes (type=q4_0, ne=[33,1,1,1] not a multiple of block size)"},
      {"payload cut short", [one_tensor] { return one_tensor.substr(0, one_tensor.size() - 1); }, 4,
       "payload runs past end of file (offset="},
      {"sizes whose product overflows 64 bits", tensor([](TensorRecord& t) {
         t.name = "huge";
         t.ne = {0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF};
       }),
       4, "whisper-bin: tensor \"huge\" payload runs past end of file"},
  };
  for (const auto& c : cases) {
    log_.clear();
    WhisperBinModel m;
    const std::string path = write(c.bytes());
    EXPECT_EQ(parse_whisper_bin(path.c_str(), m), c.status) << c.what;
    EXPECT_TRUE(log_.contains(TRANSCRIBE_LOG_ERROR, c.message)) << c.what << "\n" << log_.all();
  }
}

TEST_F(LegacyWhisperTest, PathProblems) {
  WhisperBinModel m;
  m.vocab = {"stale"};
  EXPECT_EQ(parse_whisper_bin(nullptr, m), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_TRUE(m.vocab.empty()) << "the output is reset first";
  EXPECT_EQ(parse_whisper_bin((dir_ / "missing.bin").c_str(), m), TRANSCRIBE_ERR_FILE_NOT_FOUND);
  EXPECT_EQ(parse_whisper_bin(dir_.path().c_str(), m), TRANSCRIBE_ERR_GGUF);
  EXPECT_TRUE(log_.contains(TRANSCRIBE_LOG_ERROR, "whisper-bin: failed to open " + dir_.path().string()));
}

// ---- payload streaming -------------------------------------------------------------

struct ContextFree {
  void operator()(ggml_context* c) const { ggml_free(c); }
};
struct BufferFree {
  void operator()(ggml_backend_buffer* b) const { ggml_backend_buffer_free(b); }
};

// Backend tensors shaped like the parsed entries, allocated on the CPU backend.
struct Destination {
  std::unique_ptr<ggml_context, ContextFree> ctx;
  std::unique_ptr<ggml_backend_buffer, BufferFree> buffer;
  std::vector<ggml_tensor*> tensors;

  explicit Destination(const std::vector<BinTensorEntry>& entries) {
    ggml_init_params params{ggml_tensor_overhead() * (entries.size() + 1), nullptr, /*no_alloc=*/true};
    ctx.reset(ggml_init(params));
    for (const auto& e : entries) {
      ggml_tensor* t = ggml_new_tensor(ctx.get(), static_cast<ggml_type>(e.type), e.n_dims, e.ne.data());
      ggml_set_name(t, e.name.c_str());
      tensors.push_back(t);
    }
    buffer.reset(ggml_backend_alloc_ctx_tensors_from_buft(ctx.get(), ggml_backend_cpu_buffer_type()));
    ggml_backend_buffer_clear(buffer.get(), 0);
  }

  std::vector<uint8_t> read(size_t i) const {
    std::vector<uint8_t> v(ggml_nbytes(tensors[i]));
    ggml_backend_tensor_get(tensors[i], v.data(), 0, v.size());
    return v;
  }
};

std::vector<BinStreamSlot> slots_for(const std::vector<BinTensorEntry>& entries, const Destination& dst) {
  std::vector<BinStreamSlot> slots;
  for (size_t i = 0; i < entries.size(); ++i) {
    slots.push_back({dst.tensors[i], static_cast<uint64_t>(entries[i].offset), static_cast<uint64_t>(entries[i].nbytes)});
  }
  return slots;
}

// The valid file written and parsed, with CPU tensors to stream its payloads into.
class LegacyWhisperStreamTest : public LegacyWhisperTest {
 protected:
  void SetUp() override {
    path = write(file.bytes());
    ASSERT_EQ(parse_whisper_bin(path.c_str(), m), TRANSCRIBE_OK);
    dst = std::make_unique<Destination>(m.tensors);
  }
  std::vector<BinStreamSlot> slots() const { return slots_for(m.tensors, *dst); }

  const LegacyFile file = valid_file();
  std::string path;
  WhisperBinModel m;
  std::unique_ptr<Destination> dst;
};

TEST_F(LegacyWhisperStreamTest, StreamsEveryPayloadIntoItsTensor) {
  ASSERT_EQ(stream_tensor_data_from_bin(path.c_str(), slots(), "whisper"), TRANSCRIBE_OK) << log_.all();
  for (size_t i = 0; i < m.tensors.size(); ++i) EXPECT_EQ(dst->read(i), file.tensors[i].payload) << i;

  EXPECT_EQ(stream_tensor_data_from_bin(path.c_str(), {}, "whisper"), TRANSCRIBE_OK);
}

TEST_F(LegacyWhisperStreamTest, StreamerRefusals) {
  // A size one byte short is refused before anything is read or written.
  auto bent = slots();
  bent[0].nbytes -= 1;
  EXPECT_EQ(stream_tensor_data_from_bin(path.c_str(), bent, "whisper"), TRANSCRIBE_ERR_GGUF);
  EXPECT_TRUE(log_.contains(TRANSCRIBE_LOG_ERROR,
                            "whisper: tensor \"encoder.conv1.weight\" byte-size mismatch (.bin says 47, ggml expects 48)"));
  EXPECT_EQ(dst->read(0), std::vector<uint8_t>(48, 0));

  bent = slots();
  bent[1].dst = nullptr;
  EXPECT_EQ(stream_tensor_data_from_bin(path.c_str(), bent, "whisper"), TRANSCRIBE_ERR_GGUF);
  EXPECT_TRUE(log_.contains(TRANSCRIBE_LOG_ERROR, "whisper: stream slot has null dst tensor"));

  bent = slots();
  bent[2].offset = file.bytes().size() - 10;  // runs off the end of the file
  EXPECT_EQ(stream_tensor_data_from_bin(path.c_str(), bent, "whisper"), TRANSCRIBE_ERR_GGUF);
  EXPECT_TRUE(log_.contains(TRANSCRIBE_LOG_ERROR,
                            "whisper: short read for tensor \"encoder.blocks.0.mlp.0.weight\""));

  bent = slots();
  bent[0].offset = ~0ull;
  EXPECT_EQ(stream_tensor_data_from_bin(path.c_str(), bent, "whisper"), TRANSCRIBE_ERR_GGUF);
  EXPECT_TRUE(log_.contains(TRANSCRIBE_LOG_ERROR, "whisper: seek failed for tensor \"encoder.conv1.weight\""));

  const std::string missing = (dir_ / "gone.bin").string();
  EXPECT_EQ(stream_tensor_data_from_bin(missing.c_str(), slots(), "whisper"), TRANSCRIBE_ERR_GGUF);
  EXPECT_TRUE(log_.contains(TRANSCRIBE_LOG_ERROR, "whisper: failed to reopen " + missing + " for tensor data"));
}

TEST_F(LegacyWhisperStreamTest, StreamerRefusesATensorWithoutBackendMemory) {
  ggml_init_params params{ggml_tensor_overhead() * 2, nullptr, /*no_alloc=*/true};
  std::unique_ptr<ggml_context, ContextFree> ctx(ggml_init(params));
  ggml_tensor* t = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, 4, 3);
  ggml_set_name(t, "unallocated");
  const std::vector<BinStreamSlot> slots = {{t, static_cast<uint64_t>(m.tensors[0].offset), 48}};
  EXPECT_EQ(stream_tensor_data_from_bin(path.c_str(), slots, "whisper"), TRANSCRIBE_ERR_GGUF);
  EXPECT_TRUE(log_.contains(TRANSCRIBE_LOG_ERROR, "whisper: tensor \"unallocated\" has no backend buffer"));
}

}  // namespace
}  // namespace transcribe::bin_loader
