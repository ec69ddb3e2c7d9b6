#include "tests/testkit/legacy_whisper_writer.h"

#include <algorithm>
#include <fstream>
#include <stdexcept>

namespace testkit {

namespace {

template <class T>
void put(std::string& out, T v) {
  out.append(reinterpret_cast<const char*>(&v), sizeof v);
}

}  // namespace

LegacyWhisperWriter& LegacyWhisperWriter::tensor(const std::string& name, ggml_type type,
                                                 const std::vector<int64_t>& ne, const std::vector<float>& values) {
  size_t n = 1;
  for (int64_t e : ne) n *= static_cast<size_t>(e);
  if (values.size() != n) throw std::runtime_error("legacy writer: " + name + " has the wrong value count");
  std::vector<uint8_t> data;
  if (type == GGML_TYPE_F32) {
    data.resize(n * sizeof(float));
    std::copy_n(reinterpret_cast<const uint8_t*>(values.data()), data.size(), data.begin());
  } else {
    const int64_t row = ne.empty() ? 1 : ne[0];
    const int64_t rows = static_cast<int64_t>(n) / row;
    data.resize(ggml_row_size(type, row) * static_cast<size_t>(rows));
    ggml_quantize_chunk(type, values.data(), data.data(), 0, rows, row, nullptr);
  }
  tensors.push_back({name, type, ne, std::move(data)});
  return *this;
}

std::string LegacyWhisperWriter::bytes() const {
  std::string out;
  put<uint32_t>(out, 0x67676d6c);
  for (int32_t v : {n_vocab, n_audio_ctx, n_audio_state, n_audio_head, n_audio_layer, n_text_ctx, n_text_state,
                    n_text_head, n_text_layer, n_mels, file_type}) {
    put(out, v);
  }
  put<int32_t>(out, n_mels);
  put<int32_t>(out, 201);
  const size_t n_filter = static_cast<size_t>(n_mels) * 201;
  for (size_t i = 0; i < n_filter; ++i) put<float>(out, i < mel_filters.size() ? mel_filters[i] : 0.0f);
  put<int32_t>(out, static_cast<int32_t>(vocab.size()));
  for (const auto& t : vocab) {
    put<uint32_t>(out, static_cast<uint32_t>(t.size()));
    out += t;
  }
  for (const auto& t : tensors) {
    put<int32_t>(out, static_cast<int32_t>(t.ne.size()));
    put<int32_t>(out, static_cast<int32_t>(t.name.size()));
    put<int32_t>(out, static_cast<int32_t>(t.type));
    for (int64_t d : t.ne) put<int32_t>(out, static_cast<int32_t>(d));
    out += t.name;
    out.append(reinterpret_cast<const char*>(t.data.data()), t.data.size());
  }
  return out;
}

std::filesystem::path LegacyWhisperWriter::write(const std::filesystem::path& path) const {
  const std::string data = bytes();
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
  if (!f) throw std::runtime_error("legacy writer: cannot write " + path.string());
  return path;
}

}  // namespace testkit
