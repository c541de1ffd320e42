#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "agent/agent.h"
#include "desktop/commands/app.h"
#include "desktop/commands/app_state.h"
#include "devnet/src/fake_backend.h"
#include "devnet/src/fake_engine.h"
#include "tests/support/env_vars.h"
#include "tests/unit/desktop/commands/recording_sink.h"

namespace zv::desktop {

using namespace std::chrono_literals;

// An app whose configuration file lives in a temporary directory and points at a development
// backend and engine on loopback.
class DesktopFixture : public ::testing::Test {
 protected:
  Runtime rt;
  std::unique_ptr<devnet::FakeBackend> backend =
      std::make_unique<devnet::FakeBackend>(rt.executor());
  std::unique_ptr<devnet::FakeEngine> engine;
  std::filesystem::path dir;
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::shared_ptr<DesktopApp> app;
  // The environment the app reads its per-user folders from: XDG_CONFIG_HOME is a folder of
  // the test's own, so that no test touches the start-at-login entry of the machine's user.
  std::map<std::string, std::string> path_vars;
  // Changes the options of the next make_app (a notifier, the program the entry starts, ...).
  std::function<void(DesktopApp::Options&)> customize;

  void SetUp() override {
    char tmpl[] = "/tmp/zv-desktop-XXXXXX";
    dir = mkdtemp(tmpl);
    path_vars["XDG_CONFIG_HOME"] = (dir / "config-home").string();
    devnet::FakeEngine::Options eo;
    eo.instant = true;
    engine = std::make_unique<devnet::FakeEngine>(rt.executor(), eo);
  }

  void TearDown() override {
    if (app) {
      std::shared_ptr<Agent> agent;
      {
        auto guard = rt.block_on(app->state().agent_lock.lock());
        agent = app->state().agent;
      }
      if (agent) rt.block_on(agent->session()->disconnect());
    }
    std::filesystem::remove_all(dir);
  }

  [[nodiscard]] std::filesystem::path config_file() const { return dir / "config.json"; }

  // `extra` members are merged over the loopback addresses.
  DesktopApp& make_app(json extra = json::object(), bool reachable = true) {
    json file{{"nodeName", "Node-desk"},
              {"backendUrl", reachable ? backend->base_url() : std::string("http://127.0.0.1:1")},
              {"wsUrl", reachable ? backend->ws_base_url() : std::string("ws://127.0.0.1:1")},
              {"aiEngine", {{"ollamaUrl", engine->base_url()}}}};
    file.update(extra);
    std::ofstream(config_file()) << file.dump();
    DesktopApp::Options o;
    o.config_path = config_file();
    o.meta_delay = 20ms;
    o.config_env.credentials = nullptr;
    o.machine.engine_url = engine->base_url();
    o.autostart.paths.get = testing::variables_in(path_vars);
    if (customize) customize(o);
    app = DesktopApp::create(rt, sink, o);
    return *app;
  }

  Result<json> run(const std::string& name, json args = json::object()) {
    const CommandFn* fn = app->commands().find(name);
    if (fn == nullptr) return Error("no command " + name);
    return rt.block_on((*fn)(args));
  }

  json call(const std::string& name, json args = json::object()) {
    auto r = run(name, std::move(args));
    EXPECT_TRUE(r.ok()) << name << ": " << (r.ok() ? "" : r.error().top());
    return r.ok() ? *r : json();
  }

  [[nodiscard]] std::size_t count_events(const std::string& inner) const {
    std::size_t n = 0;
    for (const auto& name : sink->agent_events()) n += name == inner ? 1 : 0;
    return n;
  }

  bool wait_event(const std::string& inner, std::chrono::milliseconds limit = 10s) const {
    return sink->wait_for(
        [&](const auto& events) {
          for (const auto& e : events) {
            if (e.name == "agent:event" && e.payload.at("event") == inner) return true;
          }
          return false;
        },
        limit);
  }

  // Waits until the backend has received a request for `path` (its answer may still be due).
  bool wait_for_request(const std::string& path, std::chrono::milliseconds limit = 10s) const {
    return backend->server().wait_until(
        [&] {
          for (const auto& r : backend->server().requests()) {
            if (r.path == path) return true;
          }
          return false;
        },
        limit);
  }

  [[nodiscard]] json file_json() const {
    std::ifstream in(config_file());
    return json::parse(in, nullptr, false);
  }
};

}  // namespace zv::desktop
