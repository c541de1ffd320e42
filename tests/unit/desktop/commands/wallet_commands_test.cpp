/*
 * Runs the wallet, dashboard and onboarding commands through the desktop fixture against a fake
 * backend, and checks both the JSON they answer with and the HTTP requests the backend saw. A test
 * builds the app with make_app before it calls a command. The recent-tasks and reward commands
 * read the same backend path, so a reply that both should see is scripted twice.
 */
#include "tests/unit/desktop/commands/desktop_fixture.h"

namespace zv::desktop {
namespace {

using WalletCommandsTest = DesktopFixture;
using devnet::Reply;

constexpr const char* kTasksPath = "/api/v1/nodes/me/tasks";

// Compares the whole path without the query, so requests with different limits all match but a
// path with a doubled slash does not.
std::vector<devnet::ServerRequest> task_requests(devnet::FakeBackend& backend) {
  std::vector<devnet::ServerRequest> out;
  for (auto& r : backend.server().requests()) {
    if (r.path == kTasksPath) out.push_back(r);
  }
  return out;
}

TEST_F(WalletCommandsTest, FixedAnswersKeepTheirTypes) {
  make_app();
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(call("wallet_get_native_balance"),
            (json{{"ok", true}, {"data", {{"freeMode", true}, {"balance", "0"}}}}));
  EXPECT_EQ(call("wallet_request_faucet_gas"),
            (json{{"ok", true}, {"data", {{"amountEth", "0"}}}}));
  EXPECT_EQ(call("wallet_get_info"), (json{{"address", nullptr}}));
  const json stake = call("wallet_get_stake_info");
  EXPECT_EQ(stake["ok"], true);
  EXPECT_EQ(stake["data"]["freeMode"], true);
  EXPECT_EQ(stake["data"]["amount"], "0");
}

TEST_F(WalletCommandsTest, AMissingKeyMakesNoRequestAndAnEmptyKeyOnlyAsksForRewards) {
  make_app();
  EXPECT_EQ(call("dashboard_get_recent_tasks"),
            (json{{"tasks", json::array()}, {"stats", json::object()}}));
  EXPECT_EQ(call("wallet_get_reward_stats"), (json{{"ok", true}, {"data", {{"totalEarned", 0}}}}));
  EXPECT_TRUE(task_requests(*backend).empty());

  // The second half needs an app with other settings, so the fixture is reset by hand. gtest calls
  // TearDown again after the body, which is why SetUp must follow here.
  TearDown();
  SetUp();
  make_app(json{{"apiKey", ""}});
  EXPECT_EQ(call("dashboard_get_recent_tasks"),
            (json{{"tasks", json::array()}, {"stats", json::object()}}));
  EXPECT_TRUE(task_requests(*backend).empty());
  // An empty key still counts as a key for this command: it sends one request with an empty
  // header, where the missing key above sent none.
  call("wallet_get_reward_stats");
  const auto requests = task_requests(*backend);
  ASSERT_EQ(requests.size(), 1u);
  ASSERT_NE(requests[0].header("x-api-key"), nullptr);
  EXPECT_EQ(*requests[0].header("x-api-key"), "");
  EXPECT_EQ(requests[0].query_param("limit"), "100");
}

TEST_F(WalletCommandsTest, BackendAnswersBecomeResultsOrRejections) {
  // `recent` and `reward` must be nullopt together, because the loop tests only `recent` before it
  // dereferences both.
  struct Case {
    std::string name;
    Reply reply;
    std::optional<json> recent;  // nullopt: rejected
    std::optional<json> reward;  // nullopt: rejected
  };
  auto earned = [](double total) { return json{{"ok", true}, {"data", {{"totalEarned", total}}}}; };
  // Recent tasks hands `data` on as it came, even when it is null, while rewards reduces it to a
  // number: 1.5 stays 1.5, but the string "7" counts as 0.
  const std::vector<Case> cases = {
      {"stats", Reply::json(200, R"({"data":{"tasks":[{"id":"t1"}],"stats":{"totalReward":12}}})"),
       json{{"tasks", {{{"id", "t1"}}}}, {"stats", {{"totalReward", 12}}}}, earned(12)},
      {"decimal", Reply::json(200, R"({"data":{"stats":{"totalReward":1.5}}})"),
       json{{"stats", {{"totalReward", 1.5}}}}, earned(1.5)},
      {"not a number", Reply::json(200, R"({"data":{"stats":{"totalReward":"7"}}})"),
       json{{"stats", {{"totalReward", "7"}}}}, earned(0)},
      {"null data", Reply::json(200, R"({"data":null})"), json(nullptr), earned(0)},
      {"no data", Reply::json(200, R"({"ok":true})"),
       json{{"tasks", json::array()}, {"stats", json::object()}}, earned(0)},
      // A failed load is no earnings of 0: the page shows why.
      {"401", Reply::json(401, R"({"success":false})"),
       json{{"tasks", json::array()}, {"stats", json::object()}, {"error", "HTTP 401"}},
       json{{"ok", false}, {"error", "HTTP 401"}}},
      {"html", Reply(200, "<html>down</html>"), std::nullopt, std::nullopt},
      {"nested 50,000 deep",
       Reply::json(200, R"({"data":{"tasks":)" + std::string(50'000, '[') +
                            std::string(50'000, ']') + "}}"),
       std::nullopt, std::nullopt},
  };
  make_app(json{{"apiKey", "node-key-1"}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One reply for each of the two commands below; with fewer, the second would get the backend's
    // own answer.
    backend->script_http(kTasksPath, c.reply, 2);
    auto recent = run("dashboard_get_recent_tasks");
    auto reward = run("wallet_get_reward_stats");
    if (c.recent) {
      ASSERT_TRUE(recent.ok());
      EXPECT_EQ(*recent, *c.recent);
      ASSERT_TRUE(reward.ok());
      EXPECT_EQ(*reward, *c.reward);
    } else {
      EXPECT_FALSE(recent.ok());
      EXPECT_FALSE(reward.ok());
    }
  }
  for (const auto& r : task_requests(*backend)) {
    ASSERT_NE(r.header("x-api-key"), nullptr);
    EXPECT_EQ(*r.header("x-api-key"), "node-key-1");
  }
}

TEST_F(WalletCommandsTest, AnUnreachableBackendIsReportedInTheAnswer) {
  // The app then talks to port 1 of the loopback address, as the expected prefix below shows. The
  // test relies on nothing listening there.
  make_app(json{{"apiKey", "k"}}, /*reachable=*/false);
  const json recent = call("dashboard_get_recent_tasks");
  EXPECT_EQ(recent["tasks"], json::array());
  EXPECT_FALSE(recent["error"].get<std::string>().empty());
  const json reward = call("wallet_get_reward_stats");
  EXPECT_EQ(reward["ok"], false);
  // Each names its request and why it got no answer.
  for (const json* answer : {&recent, &reward}) {
    const std::string text = (*answer)["error"].get<std::string>();
    // The prefix stops at `limit=`, so the check does not depend on the limit a command asks for.
    EXPECT_TRUE(text.starts_with("GET http://127.0.0.1:1/api/v1/nodes/me/tasks?limit=")) << text;
    EXPECT_TRUE(text.ends_with("connection refused")) << text;
  }
}

// The window's own calls join their paths to the address as the agent does: "…//api/v1/…"
// would miss every route.
TEST_F(WalletCommandsTest, TheWindowsBackendCallsIgnoreTrailingSlashesOfTheAddress) {
  backend->script_http(kTasksPath, Reply::json(200, R"({"data":{"stats":{"totalReward":2}}})"), 2);
  make_app(json{{"apiKey", "k"}, {"backendUrl", backend->base_url() + "//"}});
  EXPECT_EQ(call("dashboard_get_recent_tasks"), (json{{"stats", {{"totalReward", 2}}}}));
  EXPECT_EQ(call("wallet_get_reward_stats")["data"]["totalEarned"], 2);
  EXPECT_EQ(task_requests(*backend).size(), 2u);
  const json credentials{{"email", "op@example.test"}, {"password", "pw-123456"}};
  // Registration has to come first, since the login needs an account the backend knows.
  EXPECT_EQ(call("onboarding_register_account", credentials)["success"], true);
  EXPECT_EQ(call("onboarding_login", credentials)["success"], true);
}

}  // namespace
}  // namespace zv::desktop
