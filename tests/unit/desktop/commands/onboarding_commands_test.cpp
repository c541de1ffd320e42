#include <future>

#include "tests/unit/desktop/commands/desktop_fixture.h"

namespace zv::desktop {
namespace {

using OnboardingCommandsTest = DesktopFixture;
using devnet::Reply;

json credentials() { return json{{"email", "op@example.test"}, {"password", "pw-123456"}}; }

TEST_F(OnboardingCommandsTest, LoginAndRegistrationKeepTheTokenAndCredentials) {
  make_app();
  const json registered = call("onboarding_register_account", credentials());
  EXPECT_EQ(registered, (json{{"success", true}, {"email", "op@example.test"}}));
  const json login = call("onboarding_login", credentials());
  EXPECT_EQ(login["success"], true);
  EXPECT_EQ(login["email"], "op@example.test");
  EXPECT_TRUE(login["role"].is_string());
  EXPECT_EQ(login.dump().find("pw-123456"), std::string::npos);

  auto guard = rt.block_on(app->state().config_lock.lock());
  EXPECT_TRUE(app->state().config.operator_jwt.has_value());
  EXPECT_EQ(app->state().config.login_email, "op@example.test");
  EXPECT_TRUE(file_json()["operatorJwt"].is_string());
}

// A sign-in that waits for a slow backend holds no lock that other commands need: the page
// keeps answering while it waits.
TEST_F(OnboardingCommandsTest, ASlowSignInLeavesTheConfigurationFree) {
  make_app();
  Reply slow = Reply::json(
      200, R"({"success":true,"data":{"token":"t-1","user":{"email":"op@example.test"}}})");
  slow.delay = 3s;
  backend->script_http("/api/v1/auth/login", slow);
  auto login =
      std::async(std::launch::async, [&] { return run("onboarding_login", credentials()); });
  ASSERT_TRUE(wait_for_request("/api/v1/auth/login"));
  EXPECT_EQ(call("onboarding_get_state"), (json{{"completed", false}}));
  EXPECT_TRUE(run("agent_get_status").ok());
  EXPECT_EQ(login.wait_for(0s), std::future_status::timeout) << "the sign-in was not waiting";
  const auto answered = login.get();
  ASSERT_TRUE(answered.ok());
  EXPECT_EQ((*answered)["success"], true);
}

// A sign-in answered with a redirect to another host stops there: the password never leaves
// for it.
TEST_F(OnboardingCommandsTest, ASignInRedirectedElsewhereSendsThePasswordNowhere) {
  devnet::TestServer elsewhere(rt.executor(),
                               [](const devnet::ServerRequest&) { return Reply(200, "{}"); });
  make_app();
  Reply moved(307, "");
  moved.headers.push_back({"Location", elsewhere.base_url() + "/api/v1/auth/login"});
  backend->script_http("/api/v1/auth/login", moved);
  auto answered = run("onboarding_login", credentials());
  ASSERT_FALSE(answered.ok());
  // The page sees the request and why it went no further.
  EXPECT_TRUE(answered.error().top().starts_with("POST " + backend->base_url() + "/api/v1/auth/login"))
      << answered.error().top();
  EXPECT_TRUE(answered.error().top().ends_with(": redirect to another origin refused"))
      << answered.error().top();
  EXPECT_TRUE(elsewhere.requests().empty());
}

TEST_F(OnboardingCommandsTest, RefusalsAnswerWithTheBackendTextOrTheDefault) {
  struct Case {
    std::string command;
    std::string path;
    Reply reply;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"onboarding_login", "/api/v1/auth/login",
       Reply::json(401,
                   R"({"success":false,"error":{"message":"Invalid credentials"},"message":"x"})"),
       "Invalid credentials"},
      {"onboarding_login", "/api/v1/auth/login", Reply::json(400, R"({"message":"Bad input"})"),
       "Bad input"},
      {"onboarding_login", "/api/v1/auth/login", Reply::json(500, R"({"success":"true"})"),
       "Login failed"},
      {"onboarding_register_account", "/api/v1/auth/register", Reply::json(409, "{}"),
       "Registration failed"},
  };
  make_app();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    backend->script_http(c.path, c.reply);
    EXPECT_EQ(call(c.command, credentials()), (json{{"success", false}, {"error", c.error}}));
  }
  EXPECT_FALSE(std::filesystem::exists(config_file()) && file_json().contains("operatorJwt") &&
               file_json()["operatorJwt"].is_string());
}

TEST_F(OnboardingCommandsTest, AnswersThatCannotBeUsedRejectAndSaveNothing) {
  struct Case {
    std::string name;
    Reply reply;
    std::string error;  // empty: any text
  };
  const std::vector<Case> cases = {
      {"no token", Reply::json(200, R"({"success":true,"data":{"user":{"role":"operator"}}})"),
       "No token in response"},
      {"token not text", Reply::json(200, R"({"success":true,"data":{"token":5}})"),
       "No token in response"},
      {"html", Reply(200, "<html>login</html>"), ""},
  };
  make_app();
  const json before = file_json();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    backend->script_http("/api/v1/auth/login", c.reply);
    auto r = run("onboarding_login", credentials());
    ASSERT_FALSE(r.ok());
    if (!c.error.empty()) {
      EXPECT_EQ(r.error().top(), c.error);
    }
    EXPECT_EQ(r.error().top().find("pw-123456"), std::string::npos);
  }
  EXPECT_EQ(file_json(), before);
  auto guard = rt.block_on(app->state().config_lock.lock());
  EXPECT_FALSE(app->state().config.operator_jwt.has_value());
  EXPECT_FALSE(app->state().config.login_password.has_value());
}

TEST_F(OnboardingCommandsTest, CompletionSavesTheFlagAndStartsTheAgentInTheBackground) {
  make_app();
  EXPECT_EQ(call("onboarding_get_state"), (json{{"completed", false}}));
  EXPECT_EQ(call("onboarding_complete", json{{"selectedModel", "llama3"}}), json(nullptr));
  EXPECT_EQ(call("onboarding_get_state"), (json{{"completed", true}}));
  ASSERT_TRUE(wait_event("agent:started"));
  EXPECT_EQ(file_json()["onboardingCompleted"], true);
  EXPECT_EQ(call("agent_get_status")["wsConnected"], true);
}

TEST_F(OnboardingCommandsTest, AFailedStartAfterCompletionIsReportedAsAnEvent) {
  make_app(json::object(), /*reachable=*/false);
  EXPECT_EQ(call("onboarding_complete"), json(nullptr));
  ASSERT_TRUE(wait_event("agent:error"));
  const auto events = sink->events();
  EXPECT_FALSE(events.back().payload["payload"]["error"].get<std::string>().empty());
  EXPECT_EQ(call("agent_get_status")["wsConnected"], false);
}

}  // namespace
}  // namespace zv::desktop
