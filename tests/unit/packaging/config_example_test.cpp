// The example configuration that the package installs (packaging/config.example.json): it must
// be a file the agent reads, in the agent's own file form, and hold no secret.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/config.h"
#include "tests/support/files.h"

namespace zv {
namespace {

class ConfigExampleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.getenv = [](const char*) { return std::optional<std::string>(); };
    env_.host_name = [] { return std::optional<std::string>("testhost"); };
    env_.credentials = nullptr;
    text_ = testing::read_file(std::string(ZV_SOURCE_DIR) + "/packaging/config.example.json");
    ASSERT_FALSE(text_.empty()) << "packaging/config.example.json is missing or empty";
  }

  ConfigEnv env_;
  std::string text_;
};

TEST_F(ConfigExampleTest, IsReadStrictlyAndWritesBackToTheSameText) {
  auto config = AgentConfig::parse(text_, env_);
  ASSERT_TRUE(config.ok()) << config.error().chain();
  // The agent writes every member it knows, in its order, and none it does not: an example
  // whose member was renamed, dropped or misspelled would not come back the same.
  auto written = config->to_text();
  ASSERT_TRUE(written.ok()) << written.error().chain();
  std::string expected = text_;
  while (!expected.empty() && expected.back() == '\n') expected.pop_back();
  EXPECT_EQ(*written, expected);
}

TEST_F(ConfigExampleTest, HoldsNoKeyTokenOrPassword) {
  auto config = AgentConfig::parse(text_, env_);
  ASSERT_TRUE(config.ok()) << config.error().chain();
  const std::vector<std::pair<const char*, const std::optional<std::string>*>> secrets = {
      {"nodeId", &config->node_id},
      {"apiKey", &config->api_key},
      {"claimCode", &config->claim_code},
      {"operatorJwt", &config->operator_jwt},
      {"loginEmail", &config->login_email},
      {"loginPassword", &config->login_password},
      {"aiEngine.openaiApiKey", &config->ai_engine.openai_api_key},
  };
  for (const auto& [name, value] : secrets) {
    EXPECT_FALSE(value->has_value()) << name << " is set";
  }
}

}  // namespace
}  // namespace zv
