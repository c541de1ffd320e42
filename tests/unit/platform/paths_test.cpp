#include "platform/paths.h"

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/env_vars.h"

namespace zv {
namespace {

// `vars` must outlive the environment.
PathEnv env_of(const std::map<std::string, std::string>& vars) {
  PathEnv env;
  env.get = testing::variables_in(vars);
  return env;
}

TEST(PathsTest, UserConfigDirectory) {
  struct Case {
    std::map<std::string, std::string> vars;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{{"XDG_CONFIG_HOME", "/x/cfg"}, {"HOME", "/h"}}, "/x/cfg"},
      {{{"XDG_CONFIG_HOME", "cfg"}, {"HOME", "/h"}}, "/h/.config"},
      {{{"XDG_CONFIG_HOME", ""}, {"HOME", "/h"}}, "/h/.config"},
      {{{"HOME", "/h/"}}, "/h/.config"},
  };
  for (const auto& tc : cases) {
    auto dir = user_config_dir(env_of(tc.vars));
    ASSERT_TRUE(dir.has_value());
    EXPECT_EQ(dir->string(), tc.expected);
  }
}

// A process started without a usable HOME still finds its user's home directory.
TEST(PathsTest, HomeFromThePasswordDatabase) {
  for (const auto& vars : {std::map<std::string, std::string>{},
                           std::map<std::string, std::string>{{"HOME", "relative"}}}) {
    auto dir = user_config_dir(env_of(vars));
    ASSERT_TRUE(dir.has_value());
    EXPECT_TRUE(dir->is_absolute()) << dir->string();
    EXPECT_EQ(dir->filename(), ".config");
  }
}

TEST(PathsTest, HostNameAndTempDir) {
  auto host = host_name();
  ASSERT_TRUE(host.has_value());
  EXPECT_FALSE(host->empty());
  EXPECT_EQ(host->find('\0'), std::string::npos);
  EXPECT_TRUE(std::filesystem::is_directory(temp_dir()));
}

}  // namespace
}  // namespace zv
