#include "platform/secrets.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace zv {
namespace {

namespace fs = std::filesystem;

TEST(MemoryCredentialStoreTest, KeepsOnePasswordPerServiceAndAccount) {
  MemoryCredentialStore store;
  auto none = store.get_password("svc", "a@b");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());

  ASSERT_TRUE(store.set_password("svc", "a@b", "one").ok());
  ASSERT_TRUE(store.set_password("svc", "c@d", "two").ok());
  ASSERT_TRUE(store.set_password("other", "a@b", "three").ok());
  ASSERT_TRUE(store.set_password("svc", "a@b", "four").ok());  // replaces
  EXPECT_EQ(store.get_password("svc", "a@b").value(), "four");
  EXPECT_EQ(store.get_password("svc", "c@d").value(), "two");
  EXPECT_EQ(store.get_password("other", "a@b").value(), "three");
  EXPECT_EQ(store.size(), 3u);

  ASSERT_TRUE(store.erase_password("svc", "a@b").ok());
  ASSERT_TRUE(store.erase_password("svc", "a@b").ok());  // nothing left to remove
  EXPECT_FALSE(store.get_password("svc", "a@b").value().has_value());
  EXPECT_EQ(store.size(), 2u);
}

TEST(MemoryCredentialStoreTest, UnavailableStoreFailsAndKeepsNothing) {
  MemoryCredentialStore store;
  store.set_unavailable(true);
  auto set = store.set_password("svc", "a@b", "secret-value");
  ASSERT_FALSE(set.ok());
  EXPECT_EQ(set.error().chain().find("secret-value"), std::string::npos);
  EXPECT_FALSE(store.get_password("svc", "a@b").ok());
  EXPECT_FALSE(store.erase_password("svc", "a@b").ok());
  store.set_unavailable(false);
  EXPECT_EQ(store.size(), 0u);
}

// Without a Secret Service to talk to, the system store reports that and writes nothing
// anywhere: no keyring file, no fallback in clear.
TEST(SystemCredentialStoreTest, WithoutSessionBusNothingIsPersisted) {
  const testing::TempDir home_dir("zv-secrets-test");
  const fs::path& home = home_dir.path();
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (home / "run").c_str(), 1);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (home / "no-bus").string()).c_str(), 1);
  ::unsetenv("DISPLAY");

  auto mapped = [] {
    return testing::read_file("/proc/self/maps").find("libsecret-1") != std::string::npos;
  };
  // The store's library is not carried by a process that has not used the store yet.
  auto store = make_system_credential_store();
  EXPECT_FALSE(mapped());
  auto set = store->set_password("zv-test", "op@example.com", "secret-value");
  ASSERT_FALSE(set.ok());
  EXPECT_NE(set.error().chain().find("no credential store is available"), std::string::npos)
      << set.error().chain();
  EXPECT_EQ(set.error().chain().find("secret-value"), std::string::npos);
  // It was the missing bus that failed, not the loading of the library.
  EXPECT_EQ(set.error().chain().find("libsecret is not installed"), std::string::npos)
      << set.error().chain();
  EXPECT_TRUE(mapped());
  EXPECT_FALSE(store->get_password("zv-test", "op@example.com").ok());

  EXPECT_TRUE(fs::is_empty(home)) << "something was written under " << home;
}

}  // namespace
}  // namespace zv
