#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <future>

#include "devnet/src/test_server.h"
#include "tests/support/files.h"
#include "tests/support/path_shims.h"
#include "tests/unit/desktop/commands/desktop_fixture.h"

namespace zv::desktop {
namespace {

class LocalEngineTest : public DesktopFixture {
 protected:
  DesktopApp& make_machine_app(const std::string& engine_url) {
    std::ofstream(config_file()) << "{}";
    DesktopApp::Options o;
    o.config_path = config_file();
    o.config_env.credentials = nullptr;
    o.machine.engine_url = engine_url;
    o.machine.engine.install.download_url = "http://127.0.0.1:1/engine.tgz";
    o.machine.engine.install.checksum_url = "http://127.0.0.1:1/sha256sum.txt";
    o.machine.engine.install.install_dir = dir / "engine";
    app = DesktopApp::create(rt, sink, o);
    return *app;
  }

  std::vector<json> payloads_of(const std::string& name) const {
    std::vector<json> out;
    for (const auto& e : sink->events()) {
      if (e.name == name) out.push_back(e.payload);
    }
    return out;
  }
};

TEST_F(LocalEngineTest, HardwareAndRecommendationAnswerTheirShapes) {
  make_machine_app(engine->base_url());
  for (const char* name : {"onboarding_get_hardware", "dashboard_get_hardware_specs"}) {
    SCOPED_TRACE(name);
    const json hw = call(name);
    EXPECT_TRUE(hw["cpu"].is_string());
    EXPECT_TRUE(hw["memory"].is_number());
    EXPECT_TRUE(hw["gpu"].is_string());
    EXPECT_TRUE(hw["gpuMemory"].is_number());
  }
  const json metrics = call("dashboard_get_system_metrics");
  for (const char* key :
       {"cpuPercent", "cpuCores", "memoryTotalGb", "memoryUsedGb", "memoryPercent"}) {
    EXPECT_TRUE(metrics[key].is_number()) << key;
  }
  const json recommended = call("onboarding_recommend_models", json{{"ignored", 1}});
  ASSERT_EQ(recommended.size(), 1u);
  EXPECT_EQ(recommended[0]["recommended"], true);
  EXPECT_TRUE(recommended[0]["name"].is_string());
}

// Pages that poll and the agent's starts all read the first detection's figures; callers that
// come during it wait for it instead of starting another "nvidia-smi".
TEST_F(LocalEngineTest, HardwareIsDetectedOnceForThePagesAndTheAgent) {
  testing::PathShims shims;
  const std::filesystem::path runs = dir / "nvidia-smi-runs";
  shims.add("nvidia-smi",
            "echo \"$1\" >> '" + runs.string() + "'\n/bin/sleep 0.3\necho 'Test GPU, 8192'");
  make_app();
  auto polled = std::async(std::launch::async, [&] { return run("dashboard_get_system_metrics"); });
  auto asked = std::async(std::launch::async, [&] { return run("dashboard_get_hardware_specs"); });
  EXPECT_EQ(call("onboarding_get_hardware")["gpu"], "Test GPU");
  EXPECT_TRUE(polled.get().ok());
  const auto specs = asked.get();
  ASSERT_TRUE(specs.ok());
  EXPECT_EQ((*specs)["gpu"], "Test GPU");
  ASSERT_TRUE(run("agent_start").ok());
  const auto registrations = backend->registrations();
  ASSERT_FALSE(registrations.empty());
  EXPECT_EQ(registrations.back().body["specs"]["gpu"], "Test GPU");

  // One detection: the registration's query and the list of every card, once each.
  std::ifstream in(runs);
  std::vector<std::string> queries;
  for (std::string line; std::getline(in, line);) queries.push_back(line);
  EXPECT_EQ(queries, (std::vector<std::string>{"--query-gpu=name,memory.total",
                                               nvidia_card_query().front()}));
}

TEST_F(LocalEngineTest, ARunningEngineIsReportedWithItsModels) {
  make_machine_app(engine->base_url());
  const auto models = devnet::FakeEngine::default_models();
  const json listed = call("models_list");
  ASSERT_EQ(listed.size(), models.size());
  EXPECT_EQ(listed[0]["name"], models[0].name);
  EXPECT_TRUE(listed[0].contains("modified_at"));

  const json check = call("onboarding_check_ollama");
  EXPECT_EQ(check["installed"], true);
  EXPECT_EQ(check["running"], true);
  ASSERT_EQ(check["models"].size(), models.size());
  EXPECT_EQ(check["models"][0]["size"], 0);

  const json status = call("dashboard_get_ollama_status");
  EXPECT_EQ(status["running"], true);
  ASSERT_EQ(status["models"].size(), models.size());
  EXPECT_TRUE(status["models"][0]["sizeHuman"].is_string());
}

TEST_F(LocalEngineTest, AnEngineThatDoesNotAnswerListsNothing) {
  make_machine_app("http://127.0.0.1:1");
  EXPECT_EQ(call("models_list"), json::array());
  const json status = call("dashboard_get_ollama_status");
  EXPECT_EQ(status["running"], false);
  EXPECT_EQ(status["installed"], false);
  EXPECT_EQ(status["models"], json::array());
  EXPECT_EQ(call("onboarding_check_ollama")["running"], false);
}

TEST_F(LocalEngineTest, PullSendsProgressInOrderThenAnswers) {
  make_machine_app(engine->base_url());
  const std::string model = devnet::FakeEngine::default_models()[0].name;
  EXPECT_EQ(call("onboarding_pull_model", json{{"model", model}}), (json{{"success", true}}));
  const auto progress = payloads_of("onboarding:pullProgress");
  ASSERT_GE(progress.size(), 2u);
  for (std::size_t i = 1; i < progress.size(); ++i) {
    const json& before = progress[i - 1];
    const json& now = progress[i];
    // Within one layer's download the figures only grow.
    if (now["status"] == before["status"] && now["total"] == before["total"]) {
      EXPECT_GE(now["completed"].get<std::uint64_t>(), before["completed"].get<std::uint64_t>());
      EXPECT_GE(now["percent"].get<std::uint64_t>(), before["percent"].get<std::uint64_t>());
    }
  }
  EXPECT_EQ(progress.back()["status"], "success");

  EXPECT_FALSE(run("onboarding_pull_model", json::object()).ok());
}

TEST_F(LocalEngineTest, AnInstallThatCannotDownloadAnswersItsFailureAfterReportingIt) {
  make_machine_app(engine->base_url());
  const json answer = call("onboarding_install_engine");
  EXPECT_EQ(answer["success"], false);
  EXPECT_FALSE(answer["error"].get<std::string>().empty());
  const auto progress = payloads_of("onboarding:installProgress");
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.front()["stage"], "downloading");
  for (const auto& p : progress) EXPECT_NE(p["stage"], "done");
}

// Two clicks on Install, or the wizard in two windows: a request that comes while an
// installation runs answers with that installation's outcome instead of downloading again.
TEST_F(LocalEngineTest, TwoInstallRequestsAtOnceRunOneInstallation) {
  std::atomic<int> listings{0};
  devnet::TestServer release(rt.executor(), [&](const devnet::ServerRequest& r) {
    if (r.path == "/sha256sum.txt") {
      ++listings;
      return devnet::Reply(200, std::string(64, 'a') + "  engine.tgz\n");
    }
    return devnet::Reply(404, "");
  });
  std::ofstream(config_file()) << "{}";
  DesktopApp::Options o;
  o.config_path = config_file();
  o.config_env.credentials = nullptr;
  o.machine.engine_url = engine->base_url();
  o.machine.engine.install.download_url = release.base_url() + "/engine.tgz";
  o.machine.engine.install.checksum_url = release.base_url() + "/sha256sum.txt";
  o.machine.engine.install.install_dir = dir / "engine";
  app = DesktopApp::create(rt, sink, o);
  const CommandFn& install = *app->commands().find("onboarding_install_engine");

  // Both start on one strand: the second comes while the first waits for the network.
  using namespace boost::asio::experimental::awaitable_operators;
  auto both = [](const CommandFn& fn) -> Awaitable<std::tuple<Result<json>, Result<json>>> {
    co_return co_await (fn(json::object()) && fn(json::object()));
  };
  auto [first, second] = rt.block_on(both(install));
  const json failed = {{"success", false}, {"error", "download returned non-2xx"}};
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(*first, failed);
  EXPECT_EQ(*second, failed);
  EXPECT_EQ(listings, 1);
  int downloading = 0;
  for (const auto& p : payloads_of("onboarding:installProgress"))
    downloading += p["stage"] == "downloading";
  EXPECT_EQ(downloading, 1);

  // A request after it has ended is an installation of its own.
  EXPECT_EQ(call("onboarding_install_engine"), failed);
  EXPECT_EQ(listings, 2);
}

// The per-user engine after a reboot: installed, not running. The program starts it at launch
// (not installing it again), and the pages' start command does the same when asked.
TEST_F(LocalEngineTest, AnInstalledEngineIsStartedAtLaunchAndOnRequest) {
  using testing::PathShims;
  using testing::read_file;
  using testing::write_file;
  PathShims shims;  // no "ollama" on PATH: only the engine in the per-user folder
  const std::filesystem::path served = dir / "engine" / "served";
  std::filesystem::create_directories(dir / "engine" / "bin");
  write_file(dir / "engine" / "bin" / "ollama",
             "#!/bin/sh\n"
             "if [ \"$1\" = serve ]; then echo served >> \"${0%/*}/../served\"; exit 0; fi\n"
             "echo 'ollama version 0.0.0'\n",
             std::filesystem::perms::owner_all);
  std::atomic<int> answered{0};  // model lists answered: the engine seen running
  devnet::TestServer local(rt.executor(), [&](const devnet::ServerRequest& r) {
    if (r.path == "/api/tags" && std::filesystem::exists(served)) {
      ++answered;
      return devnet::Reply::json(200, R"({"models":[]})");
    }
    return devnet::Reply(503, "");
  });
  std::ofstream(config_file()) << "{}";
  DesktopApp::Options o;
  o.config_path = config_file();
  o.config_env.credentials = nullptr;
  o.meta_delay = 10ms;
  o.machine.engine_url = local.base_url();
  o.machine.engine.install.install_dir = dir / "engine";
  o.machine.engine.install_poll_interval = 20ms;
  o.machine.engine.install_poll_attempts = 500;
  app = DesktopApp::create(rt, sink, o);
  EXPECT_EQ(call("dashboard_get_ollama_status")["running"], false);

  app->setup();
  // The launch's start has seen the engine answer, so it is over.
  ASSERT_TRUE(local.wait_until([&] { return answered > 0; }, 10s));
  EXPECT_EQ(call("dashboard_get_ollama_status")["running"], true);

  EXPECT_EQ(read_file(served), "served\n");

  // Stopped again; two clicks (or the wizard and the dashboard) start one server.
  std::filesystem::remove(served);
  auto first = std::async(std::launch::async, [&] { return run("dashboard_start_engine"); });
  auto second = std::async(std::launch::async, [&] { return run("onboarding_start_engine"); });
  EXPECT_EQ(*first.get(), (json{{"success", true}}));
  EXPECT_EQ(*second.get(), (json{{"success", true}}));
  EXPECT_EQ(read_file(served), "served\n");
  EXPECT_EQ(call("onboarding_check_ollama")["running"], true);

  std::filesystem::remove_all(dir / "engine");
  EXPECT_EQ(call("onboarding_start_engine"),
            (json{{"success", false}, {"error", "the engine is not installed"}}));
}

}  // namespace
}  // namespace zv::desktop
