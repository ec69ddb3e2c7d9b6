#include "models/silero_model.h"

#include <gtest/gtest.h>

#include <atomic>

#include "base/logging.h"
#include "models/https_server_testutil.h"
#include "models/model_files.h"
#include "tests/testkit/testkit.h"

namespace models {
namespace {

namespace fs = std::filesystem;
using test_support::HttpsServer;
using test_support::Reply;
using test_support::Request;

// The shipped model file is the fixture: its digest is the pinned one.
std::string model_bytes() {
  return testkit::read_text(fs::path(MURMEL_SOURCE_DIR) / "third_party/onnxruntime/silero_vad_v4.onnx");
}

// A loopback HTTPS server serving the model (or what a test stages), trusted by the
// curl the fetch starts.
struct Fixture {
  testkit::TempDir certs;
  testkit::TempDir root;
  std::string served = model_bytes();
  int status = 200;
  std::atomic<int> requests{0};
  std::unique_ptr<HttpsServer> server;
  std::optional<testkit::ScopedEnv> trust;

  Fixture() {
    test_support::make_certificates(certs.path());
    trust.emplace("CURL_CA_BUNDLE", (certs / "ca.pem").c_str());
  }
  // Starts serving what the test staged.
  SileroSource source() {
    if (!server)
      server = std::make_unique<HttpsServer>(certs.path(), [this](const Request&) {
        ++requests;
        return Reply{status, {{"Content-Type", "application/octet-stream"}}, status == 200 ? served : "", std::nullopt};
      });
    return {server->url("/silero_vad_v4.onnx"), pinned_silero_source().sha256, "curl"};
  }
  fs::path target() const { return root / "models" / "silero_vad_v4.onnx"; }
  fs::path partial() const { return root / "models" / "silero_vad_v4.onnx.part"; }
};

TEST(SileroModelFetch, TheShippedFileIsTheOnePinned) {
  testkit::TempDir dir;
  testkit::write_text(dir / "m.onnx", model_bytes());
  EXPECT_TRUE(verify_sha256(dir / "m.onnx", pinned_silero_source().sha256));
  EXPECT_TRUE(pinned_silero_source().url.starts_with("https://"));
}

TEST(SileroModelFetch, AVerifiedFileIsUsedWithoutFetching) {
  Fixture f;
  fs::create_directories(f.root / "models");
  testkit::write_text(f.target(), f.served);
  testkit::write_text(f.root / "models" / "silero_vad.onnx", "old release");
  auto source = f.source();
  source.curl = "/nonexistent/curl";  // a start would fail
  EXPECT_EQ(ensure_silero_vad_model(f.root.path(), source), f.target());
  EXPECT_EQ(f.requests.load(), 0);
  EXPECT_FALSE(fs::exists(f.root / "models" / "silero_vad.onnx"));
}

// The copy the build installs beside the program comes first, so a first launch needs
// no network; a damaged one is left to the installation and the models folder serves.
TEST(SileroModelFetch, TheCopyInstalledWithTheProgramComesFirstWhenIntact) {
  base::logging::ScopedCapture logs;
  Fixture f;
  testkit::TempDir program;
  const fs::path installed = program / kSileroFileName;
  testkit::write_text(installed, f.served);
  auto source = f.source();
  source.installed = installed;
  source.curl = "/nonexistent/curl";  // a start would fail
  EXPECT_EQ(ensure_silero_vad_model(f.root.path(), source), installed);
  EXPECT_EQ(f.requests.load(), 0);
  EXPECT_FALSE(fs::exists(f.root / "models"));  // nothing written into the data root

  std::string altered = f.served;
  altered[1000] ^= 0x01;
  testkit::write_text(installed, altered);
  source.curl = "curl";
  EXPECT_EQ(ensure_silero_vad_model(f.root.path(), source), f.target());
  EXPECT_EQ(f.requests.load(), 1);
  EXPECT_TRUE(logs.contains("silero model installed with the program rejected: sha256 mismatch for " +
                            installed.string()));
  EXPECT_EQ(testkit::read_text(installed), altered);

  // The program's own pinned source names the file beside it.
  ASSERT_TRUE(pinned_silero_source().installed);
  EXPECT_EQ(*pinned_silero_source().installed, *program_dir() / "silero_vad_v4.onnx");
}

TEST(SileroModelFetch, AMissingOrAlteredFileIsFetchedAndVerified) {
  base::logging::ScopedCapture logs;
  Fixture f;
  auto fetched = ensure_silero_vad_model(f.root.path(), f.source());
  ASSERT_EQ(fetched, f.target());
  EXPECT_EQ(testkit::read_text(f.target()), f.served);
  EXPECT_EQ(fs::status(f.target()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // One changed byte: rejected, replaced by a fresh copy.
  std::string altered = f.served;
  altered[1000] ^= 0x01;
  testkit::write_text(f.target(), altered);
  ASSERT_EQ(ensure_silero_vad_model(f.root.path(), f.source()), f.target());
  EXPECT_EQ(testkit::read_text(f.target()), f.served);
  EXPECT_TRUE(logs.contains("MV45 cached silero model rejected, re-fetching: sha256 mismatch for"));
  EXPECT_EQ(f.requests.load(), 2);
  EXPECT_FALSE(fs::exists(f.partial()));
}

TEST(SileroModelFetch, FailuresLeaveNoModelAndNoPartialFile) {
  struct Case {
    const char* name;
    std::function<void(Fixture&)> stage;
    std::function<void(SileroSource&)> point;
    std::string warning;
  };
  const std::vector<Case> cases = {
      {"an HTTP error", [](Fixture& f) { f.status = 404; }, [](SileroSource&) {},
       "MV36 silero model download skipped/failed: exit status: 22"},
      {"no server", [](Fixture&) {}, [](SileroSource& s) { s.url = "https://127.0.0.1:1/silero_vad_v4.onnx"; },
       "MV36 silero model download skipped/failed: exit status: 7"},
      {"no downloader", [](Fixture&) {}, [](SileroSource& s) { s.curl = "/nonexistent/curl"; },
       "MV36 silero model download skipped/failed: could not start /nonexistent/curl"},
      {"a different file served", [](Fixture& f) { f.served = "not the model"; }, [](SileroSource&) {},
       "MV36 silero model rejected: sha256 mismatch for"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::logging::ScopedCapture logs;
    Fixture f;
    c.stage(f);
    auto source = f.source();
    c.point(source);
    EXPECT_EQ(ensure_silero_vad_model(f.root.path(), source), std::nullopt);
    EXPECT_FALSE(fs::exists(f.target()));
    EXPECT_FALSE(fs::exists(f.partial()));
    EXPECT_TRUE(logs.contains(c.warning));
  }
}

TEST(SileroModelFetch, AFolderInTheModelsPlaceIsNotAModel) {
  Fixture f;
  fs::create_directories(f.target());
  EXPECT_EQ(ensure_silero_vad_model(f.root.path(), f.source()), std::nullopt);
  EXPECT_EQ(f.requests.load(), 1);
  EXPECT_TRUE(fs::is_directory(f.target()));
  EXPECT_FALSE(fs::exists(f.partial()));
}

}  // namespace
}  // namespace models
