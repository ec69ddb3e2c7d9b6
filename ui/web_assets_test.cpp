// Serving the embedded pages: types, the security policy and the per-response nonce.
#include "ui/web_assets.h"

#include <gtest/gtest.h>

namespace ui {
namespace {

std::string directive(const std::string& policy, const std::string& name) {
  auto at = policy.find(name + " ");
  if (at == std::string::npos) return {};
  auto end = policy.find(';', at);
  return policy.substr(at + name.size() + 1, end == std::string::npos ? std::string::npos : end - at - name.size() - 1);
}

// Every path a page names in a src or href attribute that points into the pages' origin.
std::vector<std::string> references(const std::string& html) {
  std::vector<std::string> out;
  for (const std::string attr : {"src=\"/", "href=\"/"}) {
    for (auto at = html.find(attr); at != std::string::npos; at = html.find(attr, at + 1)) {
      const auto begin = at + attr.size() - 1;
      out.push_back(html.substr(begin, html.find('"', begin) - begin));
    }
  }
  return out;
}

TEST(WebAssets, PagesCarryThePolicyAndOnlyThePillPageGetsAFreshStyleNonce) {
  auto index = serve_asset("/");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->mime, "text/html; charset=utf-8");
  EXPECT_NE(index->body.find("<title>Murmel</title>"), std::string::npos);
  std::string scripts = "'self'";
  for (const auto& a : embedded_assets())
    if (a.path.ends_with(".js")) scripts += " " + script_hash_source(a.body);
  EXPECT_EQ(directive(index->policy, "script-src"), scripts);
  EXPECT_EQ(directive(index->policy, "style-src"), "'self' 'unsafe-inline'");
  EXPECT_EQ(directive(index->policy, "object-src"), "'none'");
  EXPECT_EQ(directive(index->policy, "form-action"), "'none'");
  EXPECT_EQ(directive(index->policy, "connect-src"), "'self' ipc:");

  auto a = serve_asset("/float.html");
  auto b = serve_asset("/float.html");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->body.find(kStyleNoncePlaceholder), std::string::npos);
  const std::string style = directive(a->policy, "style-src");
  const auto nonce_at = style.find("'nonce-");
  ASSERT_NE(nonce_at, std::string::npos) << style;
  const std::string nonce = style.substr(nonce_at + 7, style.size() - nonce_at - 8);
  EXPECT_NE(a->body.find("nonce=\"" + nonce + "\""), std::string::npos);
  EXPECT_NE(a->policy, b->policy) << "each response has its own nonce";

  std::string css_path;
  for (const auto& asset : embedded_assets())
    if (asset.path.ends_with(".css")) css_path = asset.path;
  auto css = serve_asset(css_path);
  ASSERT_TRUE(css) << css_path;
  EXPECT_EQ(css->mime, "text/css; charset=utf-8");
  EXPECT_TRUE(css->policy.empty());
  EXPECT_FALSE(serve_asset("/etc/passwd"));
  EXPECT_FALSE(serve_asset("/../index.html"));
}

TEST(WebAssets, EveryFileAPageNamesIsServedWithItsType) {
  for (const std::string page : {"/index.html", "/scratchpad.html", "/float.html"}) {
    auto html = serve_asset(page);
    ASSERT_TRUE(html) << page;
    for (const auto& ref : references(html->body)) {
      auto asset = serve_asset(ref);
      ASSERT_TRUE(asset) << page << " names " << ref;
      EXPECT_NE(asset->mime, "application/octet-stream") << ref;
      EXPECT_FALSE(asset->body.empty()) << ref;
    }
  }
}

TEST(WebAssets, ScriptHashesAreAddedToScriptSrcInHashSourceForm) {
  // The SHA-256 of "abc".
  EXPECT_EQ(script_hash_source("abc"), "'sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0='");
  const std::vector<std::string> hashes = {script_hash_source("a"), script_hash_source("b")};
  auto policy = content_security_policy(hashes, "");
  EXPECT_EQ(directive(policy, "script-src"), "'self' " + hashes[0] + " " + hashes[1]);
}

}  // namespace
}  // namespace ui
