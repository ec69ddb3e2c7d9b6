#include "engine/core/transcribe_debug.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"

namespace transcribe::debug {
namespace {

struct State {
  bool initialised = false;
  bool enabled = false;
  std::string dir;
  std::vector<std::string> prefixes;
};
State& state() {
  static State s;
  return s;
}

void warn(const char* format, ...) __attribute__((format(printf, 1, 2)));
void warn(const char* format, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  std::fprintf(stderr, "transcribe-debug: %s\n", buf);
}

// Names become file names, so nothing that could leave the directory is allowed.
bool safe_name(const char* routine, const char* name) {
  bool ok = name != nullptr && *name != '\0';
  for (const char* c = name; ok && *c; ++c) {
    if (static_cast<unsigned char>(*c) < 32 || *c == '/' || *c == '\\') ok = false;
  }
  if (!ok) warn("%s: rejecting unsafe name \"%s\"", routine, name ? name : "(null)");
  return ok;
}

struct Stats {
  double min = std::numeric_limits<double>::infinity();
  double max = -std::numeric_limits<double>::infinity();
  double mean = 0;
};

Stats stats_of(const float* v, size_t n) {
  Stats s;
  float lo = std::numeric_limits<float>::infinity();
  float hi = -std::numeric_limits<float>::infinity();
  double sum = 0;
  for (size_t i = 0; i < n; ++i) {
    if (v[i] < lo) lo = v[i];
    if (v[i] > hi) hi = v[i];
    sum += v[i];
  }
  s.min = lo;
  s.max = hi;
  s.mean = n ? sum / static_cast<double>(n) : 0;
  return s;
}

std::string number(double v) {
  if (!std::isfinite(v)) return "null";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.9g", v);
  return buf;
}

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// Writes one file; on failure warns with the routine's messages and returns false.
bool write_file(const char* routine, const char* name, const std::string& path, const void* data, size_t size) {
  std::unique_ptr<std::FILE, FileCloser> f(std::fopen(path.c_str(), "wb"));
  if (!f) {
    warn("%s(\"%s\"): cannot open %s for write", routine, name, path.c_str());
    return false;
  }
  bool ok = size == 0 || std::fwrite(data, 1, size, f.get()) == size;
  ok = (std::fclose(f.release()) == 0) && ok;
  if (!ok) warn("%s(\"%s\"): write failed for %s", routine, name, path.c_str());
  return ok;
}

void write_pair(const char* routine, const char* name, const float* values, size_t n,
                const std::vector<int64_t>& shape_outer_first, const char* stage) {
  const State& st = state();
  const std::string base = st.dir + "/" + (st.prefixes.empty() ? "" : st.prefixes.back()) + name;
  if (!write_file(routine, name, base + ".f32", values, n * sizeof(float))) return;
  const Stats s = stats_of(values, n);
  std::string json = "{\n";
  json += std::string("  \"name\": \"") + name + "\",\n";
  if (stage != nullptr && *stage != '\0') json += std::string("  \"stage\": \"") + stage + "\",\n";
  json += "  \"shape\": [";
  for (size_t i = 0; i < shape_outer_first.size(); ++i) {
    json += (i ? ", " : "") + std::to_string(shape_outer_first[i]);
  }
  json += "],\n";
  json += "  \"dtype\": \"f32\",\n";
  json += "  \"layout\": \"row-major\",\n";
  json += "  \"min\": " + number(s.min) + ",\n";
  json += "  \"max\": " + number(s.max) + ",\n";
  json += "  \"mean\": " + number(s.mean) + ",\n";
  json += "  \"source\": {\"kind\": \"murmel-engine\"}\n";
  json += "}\n";
  write_file(routine, name, base + ".json", json.data(), json.size());
}

}  // namespace

bool init() {
  State& s = state();
  if (!s.initialised) {
    s.initialised = true;
    const char* dir = std::getenv("TRANZODEZO_DUMP_DIR");
    if (dir != nullptr && *dir != '\0') {
      s.enabled = true;
      s.dir = dir;
      std::fprintf(stderr, "transcribe-debug: dumping tensors to %s\n", dir);
    }
  }
  return s.enabled;
}

bool enabled() { return state().initialised && state().enabled; }

ggml_tensor* mark_tensor_for_dump(ggml_tensor* t) {
  if (enabled() && t != nullptr) ggml_set_output(t);
  return t;
}

void dump_blocks(const char* side, const char* stage_side, std::span<ggml_tensor* const> blocks) {
  if (!enabled()) return;
  char name[64], stage[64];
  for (size_t i = 0; i < blocks.size(); ++i) {
    std::snprintf(name, sizeof name, "%s.block.%zu.out", side, i);
    std::snprintf(stage, sizeof stage, "%s.block%zu.out", stage_side, i);
    dump_tensor(name, blocks[i], stage);
  }
}

void dump_tensor(const char* name, const ggml_tensor* t, const char* stage) {
  if (!enabled()) return;
  const char* shown = name ? name : "(null)";
  if (t == nullptr) {
    warn("dump_tensor(\"%s\"): null tensor", shown);
    return;
  }
  if (!safe_name("dump_tensor", name)) return;
  if (t->type != GGML_TYPE_F32) {
    warn("dump_tensor(\"%s\"): only fp32 supported, got %s", name, ggml_type_name(t->type));
    return;
  }
  const size_t nbytes = ggml_nbytes(t);
  if (nbytes == 0) {
    warn("dump_tensor(\"%s\"): tensor has 0 bytes", name);
    return;
  }
  if (nbytes % sizeof(float) != 0) {
    warn("dump_tensor(\"%s\"): nbytes (%zu) not a multiple of sizeof(float)", name, nbytes);
    return;
  }
  std::unique_ptr<float[]> host(new (std::nothrow) float[nbytes / sizeof(float)]);
  if (!host) {
    warn("dump_tensor(\"%s\"): malloc failed for %zu bytes", name, nbytes);
    return;
  }
  if (t->buffer != nullptr) {
    ggml_backend_tensor_get(t, host.get(), 0, nbytes);
  } else if (t->data != nullptr) {
    std::memcpy(host.get(), t->data, nbytes);  // a tensor of a host context
  } else {
    warn("dump_tensor(\"%s\"): tensor has no data", name);
    return;
  }
  int rank = 1;
  for (int i = GGML_MAX_DIMS - 1; i >= 0; --i) {
    if (t->ne[i] != 1) {
      rank = i + 1;
      break;
    }
  }
  std::vector<int64_t> shape;
  for (int i = rank - 1; i >= 0; --i) shape.push_back(t->ne[i]);
  write_pair("dump_tensor", name, host.get(), nbytes / sizeof(float), shape, stage);
}

void dump_host_f32(const char* name, const float* values, int64_t n_elem, const int64_t* shape, int shape_len,
                   const char* stage) {
  if (!enabled()) return;
  const char* shown = name ? name : "(null)";
  if (values == nullptr || n_elem <= 0) {
    warn("dump_host_f32(\"%s\"): null data or zero elements", shown);
    return;
  }
  if (!safe_name("dump_host_f32", name)) return;
  if (shape == nullptr || shape_len <= 0) {
    warn("dump_host_f32(\"%s\"): missing shape", name);
    return;
  }
  int64_t product = 1;
  bool overflow = false;
  for (int i = 0; i < shape_len; ++i) {
    if (shape[i] < 1) {
      warn("dump_host_f32(\"%s\"): non-positive shape[%d]=%lld", name, i, static_cast<long long>(shape[i]));
      return;
    }
    overflow = overflow || __builtin_mul_overflow(product, shape[i], &product);
  }
  if (overflow || product != n_elem) {
    warn("dump_host_f32(\"%s\"): shape product %lld != n_elem %lld", name,
         overflow ? -1LL : static_cast<long long>(product), static_cast<long long>(n_elem));
    return;
  }
  write_pair("dump_host_f32", name, values, static_cast<size_t>(n_elem),
             std::vector<int64_t>(shape, shape + shape_len), stage);
}

void push_name_prefix(const char* prefix) {
  if (enabled()) state().prefixes.emplace_back(prefix ? prefix : "");
}

void pop_name_prefix() {
  if (enabled() && !state().prefixes.empty()) state().prefixes.pop_back();
}

bool dump_all_blocks_requested() { return false; }
const char* dump_sub_blocks_spec() { return nullptr; }

}  // namespace transcribe::debug
