// Secrets given to the service in files every user can read: found by setting name in unit
// files, drop-ins and environment files laid out as on a machine, and never by their values.

#include "daemon/service_secrets.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace zv::daemon {
namespace {

namespace fs = std::filesystem;
using Names = std::vector<std::string>;

TEST(ServiceSecrets, SecretSettingsAreFoundByNameInUnitAndEnvironmentSyntax) {
  const struct {
    const char* text;
    Names names;
  } cases[] = {
      {"[Service]\nEnvironment=API_KEY=zvk_1\n", {"API_KEY"}},
      {"Environment=\"OPENAI_API_KEY=sk-1\" \"NODE_NAME=a b\"\n", {"OPENAI_API_KEY"}},
      {"Environment=https_proxy=http://u:p@proxy:3128 no_proxy=.corp\n", {"https_proxy"}},
      {"HTTPS_PROXY=http://user@proxy:3128\nALL_PROXY=proxy:1080\n", {"HTTPS_PROXY"}},
      {"http_proxy=u:p@proxy:3128\n", {"http_proxy"}},
      {"API_KEY=a\nAPI_KEY=b\nOPENAI_API_KEY=c\n", {"API_KEY", "OPENAI_API_KEY"}},
      // Not secrets: a proxy without credentials, an "@" past the address, an empty key, a
      // comment, names that only contain a secret's name.
      {"https_proxy=http://proxy:3128/a@b\n", {}},
      {"API_KEY=\nEnvironment=API_KEY= \n", {}},
      {"# API_KEY=zvk_1\n; OPENAI_API_KEY=sk\n  # https_proxy=http://u:p@h\n", {}},
      {"MY_API_KEY=x\nAPI_KEYS=y\nno_proxy=u@h\n", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(secret_settings_in(c.text), c.names) << c.text;
}

void write(const fs::path& file, const std::string& text, fs::perms mode) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << text;
  fs::permissions(file, mode);
}

constexpr auto kPrivate = fs::perms::owner_read | fs::perms::owner_write;
constexpr auto kPublic = kPrivate | fs::perms::group_read | fs::perms::others_read;

// A machine with the package's units, the operator's drop-ins and environment files, for the
// system service and a user's: only the readable files that hold a secret are named.
TEST(ServiceSecrets, OnlyFilesEveryUserCanReadAreReported) {
  const testing::TempDir dir("zv-service-secrets");
  const fs::path root = dir.path() / "machine";
  const fs::path config = dir.path() / "home/.config";
  const std::string unit = "[Service]\nEnvironmentFile=-/etc/zorventis-agent/environment\n";
  write(root / "usr/lib/systemd/system/zorventis-agentd.service", unit, kPublic);
  write(root / "usr/lib/systemd/user/zorventis-agentd.service",
        "[Service]\nEnvironmentFile=-%E/zorventis-agent/environment\n", kPublic);
  const fs::path drop_ins = root / "etc/systemd/system/zorventis-agentd.service.d";
  write(drop_ins / "10-proxy.conf",
        "[Service]\nEnvironment=https_proxy=http://u:hunter2@proxy:3128\n"
        "EnvironmentFile=/etc/default/zorventis\n",
        kPublic);
  write(drop_ins / "20-flags.conf", "[Service]\nEnvironment=NODE_NAME=n1\n", kPublic);
  write(drop_ins / "30-private.conf", "[Service]\nEnvironment=API_KEY=zvk_private\n", kPrivate);
  write(drop_ins / "README", "API_KEY=zvk_not_a_drop_in\n", kPublic);  // not *.conf
  write(root / "etc/default/zorventis", "OPENAI_API_KEY=sk-live\n", kPublic);
  write(root / "etc/zorventis-agent/environment", "API_KEY=zvk_safe\n", kPrivate);
  write(config / "zorventis-agent/environment", "API_KEY=zvk_user\n", kPublic);
  write(config / "systemd/user/zorventis-agentd.service.d/override.conf",
        "[Service]\nEnvironmentFile=%h/secrets.env\n", kPublic);  // %h: not resolved

  const auto exposed = exposed_service_secrets({root, config});
  std::vector<std::pair<std::string, Names>> got;
  for (const auto& e : exposed) got.emplace_back(e.file.string(), e.names);
  const std::vector<std::pair<std::string, Names>> expected{
      {"/etc/systemd/system/zorventis-agentd.service.d/10-proxy.conf", {"https_proxy"}},
      {"/etc/default/zorventis", {"OPENAI_API_KEY"}},
      {(config / "zorventis-agent/environment").string(), {"API_KEY"}},
  };
  EXPECT_EQ(got, expected);

  // Made private, nothing is left to report; without a user directory, the user's files are
  // not looked at.
  fs::permissions(drop_ins / "10-proxy.conf", kPrivate);
  fs::permissions(root / "etc/default/zorventis", kPrivate);
  EXPECT_TRUE(exposed_service_secrets({root, {}}).empty());
}

// Odd files change nothing but themselves: a masked unit (a link to /dev/null), a loop of links,
// a directory where a file should be.
TEST(ServiceSecrets, OddFilesAreSkipped) {
  const testing::TempDir dir("zv-service-secrets-odd");
  const fs::path root = dir.path() / "machine";
  const fs::path system = root / "etc/systemd/system";
  fs::create_directories(system / "zorventis-agentd.service.d/loop.conf");  // a directory
  fs::create_symlink("/dev/null", system / "zorventis-agentd.service");
  fs::create_symlink(system / "a.conf", system / "zorventis-agentd.service.d/b.conf");
  fs::create_symlink(system / "zorventis-agentd.service.d/b.conf", system / "a.conf");
  write(system / "zorventis-agentd.service.d/z.conf", "Environment=API_KEY=k\n", kPublic);
  const auto exposed = exposed_service_secrets({root, {}});
  ASSERT_EQ(exposed.size(), 1u);
  EXPECT_EQ(exposed[0].file, "/etc/systemd/system/zorventis-agentd.service.d/z.conf");
}

}  // namespace
}  // namespace zv::daemon
