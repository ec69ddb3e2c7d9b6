#pragma once
// The key calls of a tiny model file's writer that leave out the keys a test drops, so
// one description of the file also stands for the file without any one of its keys.
#include <set>
#include <string>

#include "gguf.h"

namespace transcribe::testutil {

// Builder: anything with the GGUF test builder's kv and str calls.
template <class Builder>
struct KeptKeys {
  Builder& b;
  const std::set<std::string>& dropped;

  void kv(const std::string& key, gguf_type type, double value) const {
    if (!dropped.contains(key)) b.kv(key, type, value);
  }
  void str(const std::string& key, const std::string& value) const {
    if (!dropped.contains(key)) b.str(key, value);
  }
};

}  // namespace transcribe::testutil
