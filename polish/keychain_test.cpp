#include "polish/keychain.h"

#include <gtest/gtest.h>

#include "platform/fake_secret_store.h"

namespace {

TEST(Keychain, AccountAndHint) {
  EXPECT_EQ(polish::keychain::account_for(" lab ", " API.Example.COM "),
            polish::keychain::account_for("lab", "api.example.com"));
  EXPECT_EQ(polish::keychain::account_for("lab", "api.example.com"), "lab@api.example.com");
  EXPECT_EQ(polish::keychain::key_hint("abcd"), "");
  EXPECT_EQ(polish::keychain::key_hint("sk-test-abcd1234  "), "1234");
  EXPECT_EQ(polish::keychain::key_hint("key-äöüß"), "äöüß");
  EXPECT_EQ(polish::keychain::service_name(" com.orvant.tamrel-zuzez "), "com.orvant.tamrel-zuzez.byom");
}

TEST(Keychain, MemoryStoreKeepsOneItemPerAccount) {
  platform::MemorySecretStore store;
  ASSERT_TRUE(store.set("a@h", "first"));
  ASSERT_TRUE(store.set("a@h", "second"));
  EXPECT_EQ(store.size(), 1u);
  EXPECT_EQ(store.get("a@h").value(), "second");
  EXPECT_EQ(store.get("b@h").value(), std::nullopt);
  EXPECT_TRUE(store.remove("b@h"));
}

}  // namespace
