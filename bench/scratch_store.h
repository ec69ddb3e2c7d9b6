#pragma once
// A store file in a fresh temporary folder, removed with it when the benchmark ends.
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "storage/db.h"

namespace bench {

class ScratchStore {
 public:
  explicit ScratchStore(const std::string& name) {
    std::string tmpl = "/tmp/murmel-" + name + "-XXXXXX";
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("cannot make a temporary folder");
    dir_ = tmpl;
    auto db = storage::db::Database::open(dir_ / storage::db::kFileName);
    if (!db) throw std::runtime_error(db.error());
    db_ = *db;
  }
  ScratchStore(const ScratchStore&) = delete;
  ScratchStore& operator=(const ScratchStore&) = delete;
  ~ScratchStore() {
    db_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  storage::db::Database& db() { return *db_; }
  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
  std::shared_ptr<storage::db::Database> db_;
};

}  // namespace bench
