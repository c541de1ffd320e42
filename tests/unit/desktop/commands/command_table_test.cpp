#include "desktop/commands/command_table.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "tests/unit/desktop/commands/desktop_fixture.h"

namespace zv::desktop {
namespace {

// The native commands the page reaches, read from its channel map, so that a command the
// page calls cannot go missing from the table unnoticed.
std::vector<std::string> commands_the_page_calls() {
  std::ifstream in(std::string(ZV_SOURCE_DIR) + "/ui/src/bridge/channels.ts");
  std::stringstream text;
  text << in.rdbuf();
  const std::string source = text.str();
  const std::regex entry(R"('[a-zA-Z]+:[a-zA-Z]+':\s*'([a-z_]+)')");
  std::vector<std::string> out;
  for (auto it = std::sregex_iterator(source.begin(), source.end(), entry);
       it != std::sregex_iterator(); ++it) {
    out.push_back((*it)[1]);
  }
  return out;
}

using CommandTableTest = DesktopFixture;

TEST_F(CommandTableTest, EveryCommandThePageCallsIsInTheTable) {
  const auto called = commands_the_page_calls();
  ASSERT_GE(called.size(), 20u) << "the channel map was not read";
  const CommandTable& table = make_app().commands();
  for (const auto& name : called) EXPECT_NE(table.find(name), nullptr) << name;
  EXPECT_NE(table.find("agent_start"), nullptr);  // the window's own start, not a channel
  EXPECT_EQ(table.find("no_such_command"), nullptr);
  // Each name belongs to one of the page's channels.
  for (const auto& name : table.names()) {
    EXPECT_TRUE(name.starts_with("agent_") || name.starts_with("onboarding_") ||
                name.starts_with("dashboard_") || name.starts_with("models_") ||
                name.starts_with("wallet_"))
        << name;
  }
}

TEST_F(CommandTableTest, ACallGetsItsOwnCopyOfTheArguments) {
  make_app();
  json args{{"model", "qwen2.5:0.5b"}};
  const CommandFn* pull = app->commands().find("onboarding_pull_model");
  ASSERT_NE(pull, nullptr);
  auto call = (*pull)(args);
  args = json::object();  // the caller's arguments go away before the command runs
  auto answer = rt.block_on(std::move(call));
  ASSERT_TRUE(answer.ok()) << answer.error().top();
  EXPECT_EQ((*answer)["success"], true) << answer->dump();
}

}  // namespace
}  // namespace zv::desktop
