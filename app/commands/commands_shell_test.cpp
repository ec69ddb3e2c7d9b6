// The shell commands: update checks and installs against a loopback HTTPS server, with
// packages signed in the test by a key of its own, and the user's display name.
#include "app/commands/commands_shell.h"

#include <sodium.h>

#include <gtest/gtest.h>

#include "app/app_state.h"
#include "base/logging.h"
#include "models/https_server_testutil.h"
#include "tests/testkit/testkit.h"
#include "updater/minisign.h"
#include "updater/updater.h"

namespace app::commands_shell_test {
namespace {

namespace fs = std::filesystem;
using models::test_support::HttpsServer;
using models::test_support::Reply;
using models::test_support::Request;
using testkit::read_text;
using testkit::write_text;

Reply reply(int status, std::string body) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

struct Signer {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  std::string key_id = "\x01\x02\x03\x04\x05\x06\x07\x08";

  Signer() {
    EXPECT_GE(sodium_init(), 0);
    crypto_sign_keypair(pk, sk);
  }
  // The Base64 text of the public-key file.
  std::string pubkey() const {
    std::string raw = "Ed" + key_id + std::string(reinterpret_cast<const char*>(pk), sizeof pk);
    return updater::minisign::base64_encode("untrusted comment: minisign public key 0807060504030201\n" +
                                            updater::minisign::base64_encode(raw) + "\n");
  }
  // The Base64 text of a prehashed signature file over `message`.
  std::string sign(std::string_view message, const std::string& trusted) const {
    unsigned char hash[crypto_generichash_BYTES_MAX];
    crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                       nullptr, 0);
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, hash, sizeof hash, sk);
    std::string covered(reinterpret_cast<const char*>(sig), sizeof sig);
    covered += trusted;
    unsigned char global[crypto_sign_BYTES];
    crypto_sign_detached(global, nullptr, reinterpret_cast<const unsigned char*>(covered.data()), covered.size(), sk);
    const std::string line = "ED" + key_id + std::string(reinterpret_cast<const char*>(sig), sizeof sig);
    return updater::minisign::base64_encode(
        "untrusted comment: signature from minisign secret key\n" + updater::minisign::base64_encode(line) +
        "\ntrusted comment: " + trusted + "\n" +
        updater::minisign::base64_encode(std::string(reinterpret_cast<const char*>(global), sizeof global)) + "\n");
  }
};

// A feed on a loopback HTTPS server: manifests and packages by path.
class UpdateFeed : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir / "certs");
    models::test_support::make_certificates(dir / "certs");
    server = std::make_unique<HttpsServer>(dir / "certs", [this](const Request& r) {
      std::lock_guard lk(mu);
      auto it = replies.find(r.path);
      return it == replies.end() ? reply(404, "not found") : it->second;
    });
    install_root = dir / "app";
    fs::create_directories(install_root / "binaries");
    write_text(install_root / "murmel", "old program");
    write_text(install_root / "binaries" / "murmel-polish", "old sidecar");
    write_text(install_root / "keep.txt", "not in the package");
  }

  updater::Config config() {
    updater::Config c;
    c.endpoints = {server->url("/one/latest.json"), server->url("/two/latest.json")};
    c.pubkey = signer.pubkey();
    c.current_version = "0.9.3";
    c.target = "linux-x86_64";
    c.install_root = install_root;
    c.ca_file = dir / "certs" / "ca.pem";
    c.timeout = std::chrono::seconds(10);
    return c;
  }
  void serve(const std::string& path, Reply reply) {
    std::lock_guard lk(mu);
    replies[path] = std::move(reply);
  }
  std::string manifest(const std::string& version, const std::string& package_path, const std::string& signature,
                       const char* notes = "Faster dictation.") {
    nlohmann::json m = {{"version", version},
                        {"notes", notes},
                        {"pub_date", "2026-12-01T00:00:00Z"},
                        {"platforms", {{"linux-x86_64", {{"url", server->url(package_path)}, {"signature", signature}}}}}};
    return m.dump();
  }
  // A package holding a new program and sidecar.
  std::string package() {
    const fs::path src = dir / "pkg";
    fs::create_directories(src / "binaries");
    write_text(src / "murmel", "new program");
    write_text(src / "binaries" / "murmel-polish", "new sidecar");
    auto r = testkit::run_process({"/bin/tar", "-czf", (dir / "pkg.tar.gz").string(), "-C", src.string(), "murmel", "binaries"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return read_text(dir / "pkg.tar.gz");
  }
  void expect_installed_files_untouched() {
    EXPECT_EQ(read_text(install_root / "murmel"), "old program");
    EXPECT_EQ(read_text(install_root / "binaries" / "murmel-polish"), "old sidecar");
    EXPECT_EQ(read_text(install_root / "keep.txt"), "not in the package");
    EXPECT_EQ(std::distance(fs::directory_iterator(install_root), fs::directory_iterator()), 3) << "nothing staged is left";
  }

  testkit::TempDir dir;
  Signer signer;
  std::unique_ptr<HttpsServer> server;
  fs::path install_root;
  std::mutex mu;
  std::map<std::string, Reply> replies;
};

base::AppSettings settings_with(bool check, std::optional<std::string> skipped = std::nullopt) {
  base::AppSettings s;
  s.check_updates = check;
  s.skipped_update_version = std::move(skipped);
  return s;
}

TEST_F(UpdateFeed, CheckAnswersTheNewestOfferOrNullAndNamesBothEndpointsWhenBothFail) {
  serve("/one/latest.json", reply(200, manifest("1.2.0", "/one/pkg", "sig", "one")));
  serve("/two/latest.json", reply(200, manifest("1.10.0", "/two/pkg", "sig", "two")));
  app::AppState state(app::AppStateInit{settings_with(true), nullptr, nullptr});
  auto answer = commands::check_for_update(state, config());
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->dump(), R"({"currentVersion":"0.9.3","notes":"two","version":"1.10.0"})");

  // Skipped by the user; a newer one than the skipped one is shown.
  state.settings.replace(settings_with(true, "1.10.0"));
  EXPECT_EQ(*commands::check_for_update(state, config()), nullptr);
  state.settings.replace(settings_with(true, "1.2.0"));
  EXPECT_EQ((*commands::check_for_update(state, config()))["version"], "1.10.0");

  // Turned off: nothing leaves the machine.
  const auto asked = server->requests().size();
  state.settings.replace(settings_with(false));
  EXPECT_EQ(*commands::check_for_update(state, config()), nullptr);
  EXPECT_EQ(server->requests().size(), asked);

  // Nothing newer than the running version, or an older one, is no offer.
  state.settings.replace(settings_with(true));
  serve("/one/latest.json", reply(200, manifest("0.9.3", "/one/pkg", "sig")));
  serve("/two/latest.json", reply(200, manifest("0.9.0", "/two/pkg", "sig")));
  EXPECT_EQ(*commands::check_for_update(state, config()), nullptr);

  serve("/one/latest.json", reply(200, "not json"));
  serve("/two/latest.json", reply(200, std::string(70 * 1024, ' ')));
  auto failed = commands::check_for_update(state, config());
  ASSERT_FALSE(failed);
  const auto c = config();
  EXPECT_EQ(failed.error(), fmt::format("{}: the update manifest is not valid; {}: the answer of {} is larger than "
                                        "65536 bytes — tried {}, {}",
                                        c.endpoints[0], c.endpoints[1], c.endpoints[1], c.endpoints[0], c.endpoints[1]));
}

TEST_F(UpdateFeed, InstallReplacesThePackagedFilesWhenTheSignatureHolds) {
  const std::string pkg = package();
  serve("/one/latest.json", reply(204, ""));
  serve("/two/latest.json", reply(200, manifest("1.10.0", "/two/pkg", signer.sign(pkg, "timestamp:1 file:Murmel_1.10.0_amd64.tar.gz"))));
  serve("/two/pkg", reply(200, pkg));
  base::logging::ScopedCapture log;
  auto installed = commands::install_update(config());
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(*installed, "1.10.0");
  EXPECT_TRUE(log.contains("installing Murmel 1.10.0 (user-approved)"));
  EXPECT_EQ(read_text(install_root / "murmel"), "new program");
  EXPECT_EQ(read_text(install_root / "binaries" / "murmel-polish"), "new sidecar");
  EXPECT_EQ(read_text(install_root / "keep.txt"), "not in the package");
  EXPECT_EQ(std::distance(fs::directory_iterator(install_root), fs::directory_iterator()), 3);
}

TEST_F(UpdateFeed, AnyPackageThatFailsItsChecksLeavesTheInstalledFilesByteIdentical) {
  const std::string pkg = package();
  const std::string good_signature = signer.sign(pkg, "timestamp:1 version:1.10.0");
  std::string tampered = pkg;
  tampered[tampered.size() / 2] ^= 0x5a;
  Signer stranger;
  stranger.key_id = "\x11\x12\x13\x14\x15\x16\x17\x18";
  struct Case {
    const char* name;
    std::string body;
    std::string signature;
    int status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"tampered package", tampered, good_signature, 200, "the signature does not match the package"},
      {"another key", pkg, stranger.sign(pkg, "version:1.10.0"), 200, "the signature was made with another key"},
      {"signed for an older version", pkg, signer.sign(pkg, "timestamp:1 version:1.0.0"), 200,
       "the signature is not for version 1.10.0"},
      {"version only inside a longer one", pkg, signer.sign(pkg, "version:1.10.01"), 200,
       "the signature is not for version 1.10.0"},
      {"server error", pkg, good_signature, 500, "Download request failed with status: 500"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serve("/one/latest.json", reply(200, manifest("1.10.0", "/one/pkg", c.signature)));
    serve("/two/latest.json", reply(204, ""));
    serve("/one/pkg", reply(c.status, c.body));
    auto r = commands::install_update(config());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    expect_installed_files_untouched();
  }
  // A package over the size cap is not even read to its end.
  auto small = config();
  small.max_package_bytes = pkg.size() - 1;
  serve("/one/pkg", reply(200, pkg));
  serve("/one/latest.json", reply(200, manifest("1.10.0", "/one/pkg", good_signature)));
  auto r = commands::install_update(small);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().get<std::string>().find("is larger than"), std::string::npos) << r.error();
  expect_installed_files_untouched();
  // The feed withdrew the offer.
  serve("/one/latest.json", reply(204, ""));
  EXPECT_EQ(commands::install_update(config()).error(), "No update available anymore — you're on the latest Murmel.");
}

TEST(UserDisplayName, FirstWordOfTheFullNameBeforeItsFirstComma) {
  struct Case {
    const char* gecos;
    const char* want;
  };
  for (const auto& c : std::vector<Case>{{"Ada Lovelace,Room 1,555-0100,,", "Ada"},
                                         {"  Grace\u00A0Hopper", "Grace"},
                                         {"Zoë", "Zoë"},
                                         {"", ""},
                                         {",Office", ""},
                                         {"   ", ""},
                                         {"Bad \xff name", ""}})
    EXPECT_EQ(commands::first_name(c.gecos), c.want) << c.gecos;

  dispatcher::Handlers handlers;
  commands::add_shell_handlers(handlers, {nullptr, nullptr, [] { return std::optional<std::string>("Linus Q,,"); }});
  EXPECT_EQ(*handlers.at("user_display_name")(dispatcher::Args({})), "Linus");
  commands::add_shell_handlers(handlers, {nullptr, nullptr, [] { return std::optional<std::string>(); }});
  EXPECT_EQ(*handlers.at("user_display_name")(dispatcher::Args({})), "");
}

// The pages offer an update check only where the build has an endpoint and a key.
TEST(UpdateService, AvailableOnlyWithAnEndpointAndAKey) {
  const struct Case {
    std::vector<std::string> endpoints;
    std::string pubkey;
    bool available;
  } cases[] = {{{}, "", false}, {{"https://u.example/latest.json"}, "", false}, {{}, "key", false},
               {{"https://u.example/latest.json"}, "key", true}};
  for (const auto& c : cases) {
    dispatcher::Handlers handlers;
    commands::add_shell_handlers(handlers, {nullptr, [&] {
                                              updater::Config config;
                                              config.endpoints = c.endpoints;
                                              config.pubkey = c.pubkey;
                                              return config;
                                            },
                                            nullptr});
    EXPECT_EQ(*handlers.at("update_service")(dispatcher::Args({})), (nlohmann::json{{"available", c.available}}));
  }
  // This build names no endpoint.
  dispatcher::Handlers handlers;
  commands::add_shell_handlers(handlers, {});
  EXPECT_EQ(*handlers.at("update_service")(dispatcher::Args({})), (nlohmann::json{{"available", false}}));
}

}  // namespace
}  // namespace app::commands_shell_test
