#include <future>

#include "tests/unit/desktop/commands/desktop_fixture.h"

namespace zv::desktop {
namespace {

class ModelsCommandsTest : public DesktopFixture {
 protected:
  void SetUp() override {
    DesktopFixture::SetUp();
    std::vector<devnet::EngineModel> models;
    for (const char* name : {"qwen2.5:0.5b", "llama3:latest", "nomic-embed-text:latest"}) {
      devnet::EngineModel m(name);
      m.size = 1000;
      models.push_back(m);
    }
    engine->set_models(models);
  }

  std::vector<std::string> file_models() const {
    return file_json()["supportedModels"].get<std::vector<std::string>>();
  }
};

TEST_F(ModelsCommandsTest, OverviewWritesTheAdvertisedNamesAsThePageNamesInstalledModels) {
  struct Case {
    json advertised;
    json selected;
    json active;
  };
  const Case cases[] = {
      // Base names (as the agent start writes them) find their installed tags.
      {json{"llama3", "qwen2.5"}, json{"llama3", "qwen2.5:0.5b"}, "llama3"},
      // A name nothing installed matches is kept, so that a save does not drop it.
      {json{"mistral", "nomic-embed-text"}, json{"mistral", "nomic-embed-text"}, "mistral"},
      {json::array(), json::array(), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.advertised.dump());
    make_app(json{{"supportedModels", c.advertised}});
    const json answer = call("models_overview");
    EXPECT_EQ(answer["ok"], true);
    EXPECT_EQ(answer["ollamaRunning"], true);
    ASSERT_EQ(answer["installed"].size(), 3u);
    EXPECT_EQ(answer["installed"][1]["name"], "llama3:latest");
    EXPECT_EQ(answer["installed"][1]["size"], 1000);
    EXPECT_EQ(answer["supportedModels"], c.selected);
    EXPECT_EQ(answer["activeModel"], c.active);
  }
}

TEST_F(ModelsCommandsTest, AFailedListSaysWhyAndWhetherTheEngineAnswered) {
  make_app(json{{"supportedModels", {"llama3"}}});
  engine->script("/api/tags", devnet::Scripted::with_status(500));
  json answer = call("models_overview");
  EXPECT_EQ(answer["ok"], false);
  EXPECT_EQ(answer["ollamaRunning"], true);
  EXPECT_EQ(answer["error"], "list_models non-2xx");
  EXPECT_EQ(answer["installed"], json::array());

  engine->stop();
  answer = call("models_overview");
  EXPECT_EQ(answer["ok"], false);
  EXPECT_EQ(answer["ollamaRunning"], false);
  EXPECT_EQ(answer["error"], "list_models request failed");
  EXPECT_EQ(answer["installed"], json::array());
  EXPECT_EQ(answer["supportedModels"], json{"llama3"});
}

TEST_F(ModelsCommandsTest, SaveWithoutARunningAgentKeepsTheChoiceAndAdvertisesBaseNames) {
  make_app();
  const json answer = call("models_save_supported",
                           json{{"supportedModels", {"qwen2.5:0.5b", "llama3", "qwen2.5:7b"}},
                                {"activeModel", "llama3"}});
  EXPECT_EQ(answer,
            (json{{"ok", true}, {"registered", false}, {"error", "the agent is not running"}}));
  EXPECT_EQ(file_models(), (std::vector<std::string>{"llama3", "qwen2.5"}));
  EXPECT_EQ(file_json()["chosenModels"], (json{"llama3", "qwen2.5:0.5b", "qwen2.5:7b"}));
  EXPECT_TRUE(backend->registrations().empty());
  // What the page sees next time.
  const json overview = call("models_overview");
  EXPECT_EQ(overview["supportedModels"], (json{"llama3", "qwen2.5:0.5b", "qwen2.5:7b"}));
  EXPECT_EQ(overview["activeModel"], "llama3");
}

// One row is one installed model: of two tags of one model, the one left unchecked stays
// unchecked, and the agent's next start offers what was chosen, not everything installed.
TEST_F(ModelsCommandsTest, TheChoiceOfOneTagLastsAndTheAgentStartKeepsToIt) {
  std::vector<devnet::EngineModel> models;
  for (const char* name : {"qwen2.5:0.5b", "qwen2.5:7b", "llama3:latest"})
    models.emplace_back(name);
  engine->set_models(models);
  make_app();
  ASSERT_EQ(call("agent_start"), (json{{"success", true}}));
  EXPECT_EQ(file_models(), (std::vector<std::string>{"qwen2.5", "qwen2.5", "llama3"}));
  EXPECT_FALSE(file_json().contains("chosenModels"));

  const json answer = call("models_save_supported", json{{"supportedModels", {"qwen2.5:7b"}}});
  EXPECT_EQ(answer, (json{{"ok", true}, {"registered", true}}));
  EXPECT_EQ(call("models_overview")["supportedModels"], json{"qwen2.5:7b"});

  // A later launch: the file's choice stands against the installed list.
  TearDown();
  SetUp();
  engine->set_models(models);
  make_app(json{{"chosenModels", {"llama3"}}});
  const std::size_t before = backend->registrations().size();
  ASSERT_EQ(call("agent_start"), (json{{"success", true}}));
  const auto regs = backend->registrations();
  ASSERT_EQ(regs.size(), before + 1);
  EXPECT_EQ(regs.back().body["supportedModels"], json{"llama3"});
  EXPECT_EQ(file_models(), std::vector<std::string>{"llama3"});
  EXPECT_EQ(file_json()["chosenModels"], json{"llama3"});
  EXPECT_EQ(call("models_overview")["supportedModels"], json{"llama3"});
}

TEST_F(ModelsCommandsTest, MalformedChoicesAreRejectedAndNothingIsSaved) {
  make_app(json{{"supportedModels", {"mistral"}}});
  const json cases[] = {
      json::object(),
      json{{"supportedModels", "llama3"}},
      json{{"supportedModels", {"llama3", 7}}},
      json{{"supportedModels", {""}}},
      json{{"supportedModels", {"llama3"}}, {"activeModel", "qwen2.5"}},
      json{{"supportedModels", {"llama3"}}, {"activeModel", 3}},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args.dump());
    auto r = run("models_save_supported", args);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().top().find("supportedModels"), std::string::npos) << r.error().top();
  }
  EXPECT_EQ(file_models(), std::vector<std::string>{"mistral"});
}

TEST_F(ModelsCommandsTest, SaveReRegistersTheRunningNodeAndReconnectsWithTheNewKey) {
  make_app();
  ASSERT_EQ(call("agent_start"), (json{{"success", true}}));
  const std::string node_id = file_json()["nodeId"];
  const std::string old_key = file_json()["apiKey"];

  const json answer =
      call("models_save_supported", json{{"supportedModels", {"llama3", "nomic-embed-text"}},
                                         {"activeModel", "nomic-embed-text"}});
  EXPECT_EQ(answer, (json{{"ok", true}, {"registered", true}}));
  const auto regs = backend->registrations();
  ASSERT_EQ(regs.size(), 2u);
  EXPECT_EQ(regs[1].body["supportedModels"], (json{"nomic-embed-text", "llama3"}));
  EXPECT_EQ(backend->node(node_id)->supported_models,
            (std::vector<std::string>{"nomic-embed-text", "llama3"}));
  const std::string new_key = file_json()["apiKey"];
  EXPECT_NE(new_key, old_key);
  EXPECT_EQ(backend->current_key(node_id), new_key);
  EXPECT_EQ(file_models(), (std::vector<std::string>{"nomic-embed-text", "llama3"}));
  // The open connection stays; the next one uses the new key and is accepted.
  EXPECT_EQ(backend->open_connection_count(), 1u);
  backend->drop_connections();
  ASSERT_TRUE(backend->wait_until([&] {
    for (const auto& c : backend->connections()) {
      if (c.open && c.confirmed && c.key_valid && c.node_id == node_id) return true;
    }
    return false;
  }));
  for (const auto& c : backend->connections()) EXPECT_TRUE(c.key_valid);
}

TEST_F(ModelsCommandsTest, ARefusedRegistrationKeepsTheSaveAndSaysWhy) {
  make_app();
  ASSERT_EQ(call("agent_start"), (json{{"success", true}}));
  const std::string old_key = file_json()["apiKey"];
  backend->script_http("/api/v1/nodes/register",
                       devnet::Reply::json(500, R"({"error":{"message":"database down"}})"));
  const json answer = call("models_save_supported", json{{"supportedModels", {"llama3"}}});
  EXPECT_EQ(answer["ok"], true);
  EXPECT_EQ(answer["registered"], false);
  EXPECT_EQ(answer["error"], "Registration failed (HTTP 500): database down");
  EXPECT_EQ(file_models(), std::vector<std::string>{"llama3"});
  EXPECT_EQ(file_json()["apiKey"], old_key);
}

TEST_F(ModelsCommandsTest, ANewKeyThatTheFileCouldNotTakeIsWrittenByTheNextSave) {
  make_app();
  ASSERT_EQ(call("agent_start"), (json{{"success", true}}));
  const std::string node_id = file_json()["nodeId"];
  // The registration answers late; meanwhile the file's place is taken by a directory, which
  // no save can replace.
  const std::string new_key = backend->issue_key(node_id);
  devnet::Reply late = devnet::Reply::json(
      201, json{{"success", true}, {"data", {{"nodeId", node_id}, {"apiKey", new_key}}}}.dump());
  late.delay = 300ms;
  backend->script_http("/api/v1/nodes/register", late);
  auto saving = std::async(std::launch::async, [&] {
    return run("models_save_supported", json{{"supportedModels", {"llama3"}}});
  });
  ASSERT_TRUE(backend->wait_until([&] { return backend->registrations().size() == 2; }));
  std::filesystem::remove(config_file());
  std::filesystem::create_directory(config_file());
  auto answer = saving.get();
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ((*answer)["ok"], false);
  EXPECT_EQ((*answer)["registered"], true);
  EXPECT_NE((*answer)["error"].get<std::string>().find("writing config to"), std::string::npos);

  std::filesystem::remove(config_file());
  EXPECT_EQ(call("onboarding_complete"), json(nullptr));
  EXPECT_EQ(file_json()["apiKey"], new_key);
  EXPECT_EQ(file_json()["supportedModels"], json{"llama3"});
}

TEST_F(ModelsCommandsTest, SavesAtTheSameTimeLeaveTheFileAndTheBackendAgreeing) {
  make_app();
  ASSERT_EQ(call("agent_start"), (json{{"success", true}}));
  const std::string node_id = file_json()["nodeId"];
  auto a = std::async(std::launch::async, [&] {
    return run("models_save_supported", json{{"supportedModels", {"llama3"}}});
  });
  auto b = std::async(std::launch::async, [&] {
    return run("models_save_supported", json{{"supportedModels", {"qwen2.5"}}});
  });
  ASSERT_TRUE(a.get().ok());
  ASSERT_TRUE(b.get().ok());
  EXPECT_EQ(backend->registrations().size(), 3u);
  EXPECT_EQ(file_json()["apiKey"], backend->current_key(node_id));
  EXPECT_EQ(file_json()["supportedModels"].get<std::vector<std::string>>(),
            backend->node(node_id)->supported_models);
}

}  // namespace
}  // namespace zv::desktop
