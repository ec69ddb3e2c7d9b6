#pragma once
// Tests: one data root, one certificate authority and one catalog document for the whole
// test program, set up before any test runs (the catalog and the data root are read
// once per process). The catalog lists a tiny speech model as its smallest and
// recommended entry, served with its mirror by a loopback HTTPS server, and one speech
// and one polish entry whose digest of zeros says that no host serves them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "models/catalog.h"
#include "models/download.h"
#include "models/https_server_testutil.h"
#include "models/model_files.h"
#include "tests/testkit/testkit.h"

namespace models::test_support {
using namespace testkit;

struct SharedEnv {
  TempDir dir;
  std::filesystem::path certs = dir / "certs";
  std::string tiny = std::string(3000, 'x') + "tiny speech model";
  std::string polish = std::string(2000, 'p');
  std::mutex mu;
  std::map<std::string, Reply> overrides;  // per path, while a test stages a failure
  std::unique_ptr<HttpsServer> server;

  SharedEnv() {
    std::filesystem::create_directories(certs);
    make_certificates(certs);
    server = std::make_unique<HttpsServer>(certs, [this](const Request& r) { return answer(r); });
    write_text(dir / "tiny.bin", tiny);
    write_text(dir / "polish.bin", polish);
    const auto file = [](std::string name, const std::string& body, const std::filesystem::path& p) {
      return nlohmann::json{{"filename", name}, {"quant", "Q8_0"}, {"size_bytes", body.size()},
                            {"sha256", *sha256_hex(p)}};
    };
    const auto polish_entry = [&](std::string id, int rank) {
      return nlohmann::json{{"id", id}, {"repo", "org/" + id}, {"revision", "rev"}, {"name", "Polish " + id},
                            {"parameters", "1B"}, {"license", "mit"}, {"description", "d"},
                            {"file", file(id + ".gguf", polish, dir / "polish.bin")}, {"recommended", true},
                            {"recommended_rank", rank}};
    };
    auto unserved_polish = polish_entry("polish-unserved", 3);
    unserved_polish["file"]["sha256"] = std::string(64, '0');
    nlohmann::json doc = {
        {"hub", server->base()},
        {"mirrors", {server->url("/mirror/")}},
        {"models",
         {{{"id", "test/tiny"}, {"revision", "abc"}, {"name", "Tiny"}, {"description", "a tiny test model"},
           {"architecture", "whisper"}, {"files", {file("tiny-Q8_0.gguf", tiny, dir / "tiny.bin")}},
           {"default_quant", "Q8_0"}, {"recommended", true}, {"recommended_rank", 1}},
          {{"id", "test/unserved"}, {"revision", "abc"}, {"name", "Unserved"}, {"description", "served by no host"},
           {"architecture", "whisper"},
           {"files", {{{"filename", "unserved.gguf"}, {"quant", "Q8_0"}, {"size_bytes", 1'000'000},
                       {"sha256", std::string(64, '0')}}}}}}},
        {"polish_models", {polish_entry("polish-one", 1), polish_entry("polish-two", 2), unserved_polish}}};
    write_text(dir / "catalog.json", doc.dump());
    allow_test_variables(true);
    ::setenv(kTestCatalogVariable, (dir / "catalog.json").c_str(), 1);
    ::setenv("MURMEL_DATA_DIR", (dir / "root").c_str(), 1);
    DownloadTuning tuning;
    tuning.ca_file = certs / "ca.pem";
    tuning.backoff = [](std::chrono::milliseconds, const Cancelled&) { return false; };
    set_download_tuning(tuning);
  }

  Reply answer(const Request& r) {
    std::lock_guard lock(mu);
    if (auto it = overrides.find(r.path); it != overrides.end()) return it->second;
    if (r.path == "/test/tiny/resolve/abc/tiny-Q8_0.gguf" || r.path == "/mirror/test/tiny/abc/tiny-Q8_0.gguf")
      return {200, {}, tiny, {}};
    if (r.path.starts_with("/org/polish-")) return {200, {}, polish, {}};
    return {404, {}, "not here", {}};
  }
};

inline SharedEnv& shared_env() {
  static SharedEnv env;
  return env;
}

class SharedEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { (void)shared_env(); }
};
inline ::testing::Environment* const kSharedEnvironment =
    ::testing::AddGlobalTestEnvironment(new SharedEnvironment);

}  // namespace models::test_support
