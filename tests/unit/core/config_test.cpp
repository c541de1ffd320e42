#include "core/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/env_vars.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace zv {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.getenv = testing::variables_in(vars_);
    env_.host_name = [this] { return host_; };
    env_.credentials = &store_;
  }

  Result<AgentConfig> parse(const std::string& text) { return AgentConfig::parse(text, env_); }

  testing::TempDir tmp_{"zv-config-test"};
  const fs::path dir_ = tmp_.path();
  std::map<std::string, std::string> vars_;
  std::optional<std::string> host_ = "testhost";
  MemoryCredentialStore store_;
  ConfigEnv env_;
};

TEST_F(ConfigTest, EmptyObjectIsTheFullDefaultRecord) {
  auto c = parse("{}");
  ASSERT_TRUE(c.ok()) << c.error().chain();
  EXPECT_EQ(*c, AgentConfig::defaults(env_));
  EXPECT_EQ(c->node_name, "Node-testhost");
  EXPECT_EQ(c->backend_url, "http://127.0.0.1:6000");
  EXPECT_EQ(c->ai_engine.ollama_url, "http://127.0.0.1:11434");
  EXPECT_EQ(c->reconnect, ReconnectConfig{});
  EXPECT_EQ(c->capabilities, (std::vector<std::string>{"chat", "completion"}));
  EXPECT_FALSE(c->specs.has_value());
}

TEST_F(ConfigTest, NodeNameFallsBackToUnknownHost) {
  for (std::optional<std::string> host :
       {std::optional<std::string>(), std::optional<std::string>(""),
        std::optional<std::string>("bad\xff")}) {
    host_ = host;
    EXPECT_EQ(AgentConfig::defaults(env_).node_name, "Node-unknown");
    auto c = parse("{}");
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(c->node_name, "Node-unknown");
  }
  host_ = "other";
  auto c = parse(R"({"nodeName": "mine"})");
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->node_name, "mine");
}

TEST_F(ConfigTest, ReadsAcceptedFiles) {
  struct Case {
    const char* name;
    const char* text;
    std::function<void(const AgentConfig&)> check;
  };
  const std::vector<Case> cases = {
      {"reconnect with only maxRetries", R"({"reconnect": {"maxRetries": 3}})",
       [](const AgentConfig& c) {
         EXPECT_EQ(c.reconnect.max_retries, 3u);
         EXPECT_EQ(c.reconnect.base_delay, 1000u);
         EXPECT_EQ(c.reconnect.max_delay, 30000u);
       }},
      {"null optionals are absent",
       R"({"nodeId": null, "apiKey": null, "aiEngine": {"openaiApiKey": null}})",
       [](const AgentConfig& c) {
         EXPECT_FALSE(c.node_id);
         EXPECT_FALSE(c.api_key);
         EXPECT_FALSE(c.ai_engine.openai_api_key);
         EXPECT_EQ(c.ai_engine.provider, "ollama");
       }},
      {"unknown members of any type are skipped",
       R"({"extra": [1, 2, 3], "aiEngine": {"x": {"y": null}}, "reconnect": {"z": "w"},
           "taskTimeout": 7})",
       [](const AgentConfig& c) { EXPECT_EQ(c.task_timeout, 7u); }},
      {"largest values of each range",
       R"({"reconnect": {"maxRetries": 4294967295, "maxDelay": 18446744073709551615},
           "heartbeatInterval": 0})",
       [](const AgentConfig& c) {
         EXPECT_EQ(c.reconnect.max_retries, 4294967295u);
         EXPECT_EQ(c.reconnect.max_delay, 18446744073709551615u);
         EXPECT_EQ(c.heartbeat_interval, 0u);
       }},
      {"mixed-case provider selects the OpenAI-compatible engine",
       R"({"aiEngine": {"provider": "OpenAI", "openaiBaseUrl": "http://h/v1"}})",
       [](const AgentConfig& c) {
         EXPECT_TRUE(c.ai_engine.uses_openai());
         EXPECT_EQ(c.ai_engine.provider, "OpenAI");
         EXPECT_EQ(c.ai_engine.openai_base_url, "http://h/v1");
       }},
      {"empty lists stay empty", R"({"capabilities": [], "supportedModels": []})",
       [](const AgentConfig& c) {
         EXPECT_TRUE(c.capabilities.empty());
         EXPECT_TRUE(c.supported_models.empty());
       }},
      {"an operator's choice of models", R"({"chosenModels": ["qwen2.5:7b", "llama3"]})",
       [](const AgentConfig& c) {
         EXPECT_EQ(c.chosen_models, (std::vector<std::string>{"qwen2.5:7b", "llama3"}));
       }},
      {"a null choice is no choice", R"({"chosenModels": null})",
       [](const AgentConfig& c) { EXPECT_FALSE(c.chosen_models); }},
      {"a password in the file is kept", R"({"loginPassword": "pw"})",
       [](const AgentConfig& c) { EXPECT_EQ(c.login_password, "pw"); }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = parse(tc.text);
    ASSERT_TRUE(c.ok()) << c.error().chain();
    tc.check(*c);
  }
}

TEST_F(ConfigTest, ProviderSelectionIgnoresCaseOnly) {
  for (const char* p : {"openai", "OPENAI", "oPeNaI"}) {
    AiEngineConfig e;
    e.provider = p;
    EXPECT_TRUE(e.uses_openai()) << p;
  }
  for (const char* p : {"ollama", "openai ", "open-ai", "", "openaix"}) {
    AiEngineConfig e;
    e.provider = p;
    EXPECT_FALSE(e.uses_openai()) << p;
  }
}

TEST_F(ConfigTest, RefusesInvalidFiles) {
  struct Case {
    std::string text;
    const char* in_error;  // a part of the error chain that locates the problem
  };
  const std::vector<Case> cases = {
      {R"({"backendUrl": null})", "backendUrl"},
      {R"({"aiEngine": null})", "aiEngine"},
      {R"({"aiEngine": {"ollamaUrl": null}})", "ollamaUrl"},
      {R"({"capabilities": null})", "capabilities"},
      {R"({"capabilities": ["chat", 1]})", "capabilities"},
      {R"({"onboardingCompleted": "true"})", "onboardingCompleted"},
      {R"({"nodeId": 5})", "nodeId"},
      {R"({"chosenModels": "llama3"})", "chosenModels"},
      {R"({"chosenModels": ["llama3", 2]})", "chosenModels"},
      {R"({"wsUrl": "a", "wsUrl": "b"})", "wsUrl"},
      {R"({"aiEngine": {"provider": "a", "provider": "b"}})", "provider"},
      {R"({"reconnect": {"baseDelay": 1, "baseDelay": 1}})", "baseDelay"},
      {R"({"reconnect": {"maxRetries": 4294967296}})", "maxRetries"},
      {R"({"reconnect": {"maxRetries": -1}})", "maxRetries"},
      {R"({"heartbeatInterval": 30.0})", "heartbeatInterval"},
      {R"({"taskTimeout": 1.5})", "taskTimeout"},
      {R"({"maxConcurrentTasks": 18446744073709551616})", "maxConcurrentTasks"},
      {R"({"reconnect": 3})", "reconnect"},
      {R"({"workConditions": null})", "workConditions"},
      {R"({"workConditions": {"schedule": []}})", "at least one window"},
      {R"({"workConditions": {"schedule": {}}})", "schedule must be a list"},
      {R"({"workConditions": {"schedule": [{"days": [], "start": "09:00", "end": "17:00"}]}})",
       "schedule[0].days must name at least one day"},
      {R"({"workConditions": {"schedule": [{"days": ["mon", "mon"], "start": "09:00", "end": "17:00"}]}})",
       "names mon twice"},
      {R"({"workConditions": {"schedule": [{"days": ["monday"], "start": "09:00", "end": "17:00"}]}})",
       "\"monday\" is not one of"},
      {R"({"workConditions": {"schedule": [{"days": ["sun"], "start": "9:00", "end": "17:00"}]}})",
       "schedule[0].start must be a time HH:MM"},
      {R"({"workConditions": {"schedule": [{"days": ["sun"], "start": "09:00", "end": "24:01"}]}})",
       "schedule[0].end must be a time"},
      {R"({"workConditions": {"schedule": [{"days": ["sun"], "start": "09:00", "end": "09:60"}]}})",
       "schedule[0].end must be a time"},
      {R"({"workConditions": {"schedule": [{"days": ["sun"], "start": "09:00", "end": "09:00"}]}})",
       "schedule[0] starts where it ends"},
      {R"({"workConditions": {"schedule": [{"days": ["sun"], "start": "24:00", "end": "00:00"}]}})",
       "schedule[0].start must be before 24:00"},
      {R"({"workConditions": {"schedule": [{"days": ["sun"], "start": "08:00"}]}})", "end"},
      {R"({"workConditions": {"schedule": [{"days": ["sun"], "start": "1", "start": "2", "end": "3"}]}})",
       "start"},
      {R"({"workConditions": {"pauseOnBattery": 1}})", "pauseOnBattery"},
      {R"({"workConditions": {"userIdleMinutes": 0}})", "userIdleMinutes must be from 1 to 1440"},
      {R"({"workConditions": {"userIdleMinutes": 1441}})", "userIdleMinutes must be from 1"},
      {R"({"workConditions": {"maxCpuLoad": 9}})", "maxCpuLoad must be from 10 to 100"},
      {R"({"workConditions": {"maxCpuLoad": 50.5}})", "maxCpuLoad"},
      {R"({"workConditions": {"maxGpuTemperature": 111}})", "maxGpuTemperature must be from 40"},
      {R"({"workConditions": {"maxGpuTemperature": -1}})", "maxGpuTemperature"},
      {R"([])", "object"},
      {R"("text")", "object"},
      {R"({"a": 1)", ""},
      {"", ""},
      {R"({"aiEngine": )" + std::string(50'000, '[') + std::string(50'000, ']') + "}",
       "nested deeper than 128 levels"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.text.substr(0, 60));
    auto c = parse(tc.text);
    ASSERT_FALSE(c.ok());
    EXPECT_NE(c.error().chain().find(tc.in_error), std::string::npos) << c.error().chain();
  }
}

// A running node keeps the file's numbers within bounds that no clock or capacity overflows;
// the record (and so the file) keeps what was written.
TEST_F(ConfigTest, RunningLimitsKeepEveryNumberWithinItsBounds) {
  constexpr std::uint64_t kHuge = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::uint64_t written;
    std::uint64_t tasks;    // max_concurrent_tasks
    std::uint64_t seconds;  // task_timeout and heartbeat_interval
    std::uint64_t delay;    // baseDelay and maxDelay, in milliseconds
  };
  const Case cases[] = {
      {0, 1, 1, 0},
      {1, 1, 1, 1},
      {1024, 1024, 1024, 1024},
      {1025, 1024, 1025, 1025},
      {86'400, 1024, 86'400, 86'400},
      {86'401, 1024, 86'400, 86'401},
      {3'600'000, 1024, 86'400, 3'600'000},
      {3'600'001, 1024, 86'400, 3'600'000},
      {kHuge, 1024, 86'400, 3'600'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.written);
    AgentConfig config = AgentConfig::defaults(env_);
    config.max_concurrent_tasks = c.written;
    config.task_timeout = c.written;
    config.heartbeat_interval = c.written;
    config.reconnect.base_delay = c.written;
    config.reconnect.max_delay = c.written;
    config.reconnect.max_retries = 7;
    const RunningLimits limits = running_limits(config);
    EXPECT_EQ(limits.max_concurrent_tasks, c.tasks);
    EXPECT_EQ(limits.task_timeout.count(), static_cast<std::int64_t>(c.seconds));
    EXPECT_EQ(limits.heartbeat_interval.count(), static_cast<std::int64_t>(c.seconds));
    EXPECT_EQ(limits.reconnect.base_delay, c.delay);
    EXPECT_EQ(limits.reconnect.max_delay, c.delay);
    EXPECT_EQ(limits.reconnect.max_retries, 7u);
    // What was written stays in the record, for the file.
    EXPECT_EQ(config.task_timeout, c.written);
    EXPECT_EQ((*config.to_json().find("taskTimeout")).get<std::uint64_t>(), c.written);
  }
}

TEST_F(ConfigTest, DefaultRecordIsWrittenWithEveryKey) {
  const std::string expected = R"({
  "onboardingCompleted": false,
  "backendUrl": "http://127.0.0.1:6000",
  "wsUrl": "ws://127.0.0.1:6000",
  "webDashboardUrl": "http://localhost:6001",
  "nodeId": null,
  "nodeName": "Node-testhost",
  "apiKey": null,
  "claimCode": null,
  "claimCodeExpiresAt": null,
  "operatorJwt": null,
  "loginEmail": null,
  "loginPassword": null,
  "capabilities": [
    "chat",
    "completion"
  ],
  "supportedModels": [
    "llama2",
    "mistral"
  ],
  "aiEngine": {
    "provider": "ollama",
    "ollamaUrl": "http://127.0.0.1:11434",
    "openaiApiKey": null,
    "openaiBaseUrl": null
  },
  "heartbeatInterval": 30,
  "reconnect": {
    "maxRetries": 10,
    "baseDelay": 1000,
    "maxDelay": 30000
  },
  "maxConcurrentTasks": 1,
  "taskTimeout": 120
})";
  AgentConfig c = AgentConfig::defaults(env_);
  c.specs = HardwareSummary{"cpu", "gpu", 16.0, 8.0};  // in memory only
  const fs::path path = dir_ / "config.json";
  ASSERT_TRUE(c.save(path, env_).ok());
  EXPECT_EQ(read_file(path), expected);
}

TEST_F(ConfigTest, SavedRecordReadsBackEqual) {
  AgentConfig c = AgentConfig::defaults(env_);
  c.onboarding_completed = true;
  c.node_id = "n-1";
  c.node_name = "Ünïcode \"quoted\"\n";
  c.api_key = "";
  c.claim_code = "CLAIM";
  c.claim_code_expires_at = "tomorrow";
  c.operator_jwt = "jwt";
  c.login_email = "a@b.c";
  c.capabilities = {};
  c.supported_models = {"m1", "m2", "m3"};
  c.chosen_models = std::vector<std::string>{"m1:7b", "m2"};
  c.ai_engine = {"OpenAI", "http://o", "sk-x", "http://base"};
  c.heartbeat_interval = 18446744073709551615u;
  c.reconnect = {4294967295u, 0, 1};
  c.max_concurrent_tasks = 0;
  c.task_timeout = 5;
  c.work_conditions.schedule =
      std::vector<ScheduleWindow>{{{0, 1, 2, 3, 4}, 22 * 60, 7 * 60}, {{6, 5}, 0, 1440}};
  c.work_conditions.pause_on_battery = true;
  c.work_conditions.user_idle_minutes = 1440;
  c.work_conditions.max_cpu_load = 10;
  c.work_conditions.max_gpu_temperature = 110;
  const fs::path path = dir_ / "config.json";
  ASSERT_TRUE(c.save(path, env_).ok());
  EXPECT_NE(read_file(path).find(R"("days": [
          "sun",
          "sat"
        ],
        "start": "00:00",
        "end": "24:00")"),
            std::string::npos)
      << read_file(path);
  auto back = AgentConfig::load(path, env_);
  ASSERT_TRUE(back.ok()) << back.error().chain();
  EXPECT_EQ(*back, c);
}

TEST_F(ConfigTest, ExtraMemberIsDroppedAtTheNextSave) {
  const fs::path path = dir_ / "config.json";
  write_file(path, R"({"extra": [1, 2], "nodeId": "x"})");
  auto c = AgentConfig::load(path, env_);
  ASSERT_TRUE(c.ok()) << c.error().chain();
  ASSERT_TRUE(c->save(path, env_).ok());
  const std::string text = read_file(path);
  EXPECT_EQ(text.find("extra"), std::string::npos);
  EXPECT_NE(text.find(R"("nodeId": "x")"), std::string::npos);
  EXPECT_EQ(text.rfind("{\n  \"onboardingCompleted\"", 0), 0u);
  EXPECT_TRUE(text.ends_with("\"taskTimeout\": 120\n}"));
  EXPECT_EQ(text.find("specs"), std::string::npos);
}

TEST_F(ConfigTest, EnvironmentOverridesTheFile) {
  const fs::path path = dir_ / "config.json";
  write_file(path, R"({"backendUrl": "http://file", "apiKey": "file-key", "nodeName": "file"})");
  vars_ = {{"BACKEND_URL", "http://env"},     {"WS_URL", "ws://env"},
           {"NODE_NAME", "env-node"},         {"API_KEY", ""},
           {"OLLAMA_URL", "http://ollama"},   {"OPENAI_API_KEY", "sk-env"}};
  auto c = AgentConfig::load(path, env_);
  ASSERT_TRUE(c.ok()) << c.error().chain();
  EXPECT_EQ(c->backend_url, "http://env");
  EXPECT_EQ(c->ws_url, "ws://env");
  EXPECT_EQ(c->node_name, "env-node");
  EXPECT_EQ(c->api_key, std::optional<std::string>(""));
  EXPECT_EQ(c->ai_engine.ollama_url, "http://ollama");
  EXPECT_EQ(c->ai_engine.openai_api_key, "sk-env");
}

TEST_F(ConfigTest, InvalidOrUnsetVariablesLeaveFieldsAlone) {
  const fs::path path = dir_ / "missing" / "config.json";
  vars_ = {{"BACKEND_URL", "http://\xc3"}, {"API_KEY", "\xff"}};
  auto c = AgentConfig::load(path, env_);
  ASSERT_TRUE(c.ok()) << c.error().chain();
  EXPECT_EQ(*c, AgentConfig::defaults(env_));
  EXPECT_FALSE(fs::exists(path.parent_path()));  // loading never creates anything
}

// An address with a user name or password is refused at load, from the file or from the
// environment, naming the member but never repeating the address.
TEST_F(ConfigTest, AddressesWithUserInfoAreRefusedAtLoad) {
  const struct {
    const char* file;
    const char* variable;  // set instead of the file's member when not null
    const char* member;
  } cases[] = {
      {R"({"backendUrl": "https://op:pw-s3cret@example.test"})", nullptr, "backendUrl"},
      {R"({"wsUrl": "wss://op@example.test"})", nullptr, "wsUrl"},
      {R"({"aiEngine": {"ollamaUrl": "http://op:pw-s3cret@127.0.0.1:11434"}})", nullptr,
       "aiEngine.ollamaUrl"},
      {R"({"aiEngine": {"openaiBaseUrl": "https://op:pw-s3cret@api.example.test/v1"}})", nullptr,
       "aiEngine.openaiBaseUrl"},
      {"{}", "BACKEND_URL", "backendUrl"},
  };
  const fs::path file = dir_ / "config.json";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    write_file(file, c.file);
    vars_.clear();
    if (c.variable != nullptr) vars_[c.variable] = "http://op:pw-s3cret@example.test";
    auto loaded = AgentConfig::load(file, env_);
    ASSERT_FALSE(loaded.ok());
    EXPECT_NE(loaded.error().chain().find(std::string(c.member) +
                                          " must not hold a user name or password"),
              std::string::npos)
        << loaded.error().chain();
    EXPECT_EQ(loaded.error().chain().find("s3cret"), std::string::npos);
  }
  vars_.clear();
  write_file(file, R"({"backendUrl": "https://example.test/a@b"})");  // "@" in the path only
  EXPECT_TRUE(AgentConfig::load(file, env_).ok());
}

// An address that does not parse is refused at load as well, from the file or from the
// environment: a password can hide in one that no user-name check sees.
TEST_F(ConfigTest, AddressesThatDoNotParseAreRefusedAtLoad) {
  const struct {
    const char* file;
    const char* variable;  // set to `value` instead of the file's member when not null
    const char* value;
    const char* member;
  } cases[] = {
      {R"({"aiEngine": {"ollamaUrl": "http://bob:hun ter2@127.0.0.1:11500"}})", nullptr, "",
       "aiEngine.ollamaUrl"},
      {"{}", "OLLAMA_URL", "http://bob:hunter2%@127.0.0.1:11500", "aiEngine.ollamaUrl"},
      {"{}", "BACKEND_URL", "http://bob:hun ter2@127.0.0.1:6000", "backendUrl"},
      {R"({"wsUrl": "http://127.0.0.1:6000"})", nullptr, "", "wsUrl"},
      {R"({"backendUrl": "127.0.0.1:6000"})", nullptr, "", "backendUrl"},
  };
  const fs::path file = dir_ / "config.json";
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " " + c.value);
    write_file(file, c.file);
    vars_.clear();
    if (c.variable != nullptr) vars_[c.variable] = c.value;
    auto loaded = AgentConfig::load(file, env_);
    ASSERT_FALSE(loaded.ok());
    const std::string chain = loaded.error().chain();
    EXPECT_NE(chain.find(std::string(c.member) + " is not a usable address"), std::string::npos)
        << chain;
    EXPECT_EQ(chain.find("ter2"), std::string::npos) << chain;
    EXPECT_EQ(chain.find("bob"), std::string::npos) << chain;
  }
  vars_.clear();
}

TEST_F(ConfigTest, LoadErrorsNameThePath) {
  const fs::path bad_json = dir_ / "bad.json";
  write_file(bad_json, "{\"nodeId\": ");
  auto c = AgentConfig::load(bad_json, env_);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().top(), "parsing config JSON at " + bad_json.string());
  ASSERT_GE(c.error().messages().size(), 2u);  // the parser's description follows

  // A file cut off inside a secret: the error locates the problem without quoting it.
  const fs::path cut = dir_ / "cut.json";
  write_file(cut, "{\"apiKey\": \"zvk-secret-fragment");
  c = AgentConfig::load(cut, env_);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().top(), "parsing config JSON at " + cut.string());
  EXPECT_EQ(c.error().chain().find("secret-fragment"), std::string::npos) << c.error().chain();

  const fs::path dup = dir_ / "dup.json";
  write_file(dup, R"({"reconnect": {"maxRetries": 1, "maxRetries": 2}})");
  c = AgentConfig::load(dup, env_);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().top(), "parsing config JSON at " + dup.string());

  const fs::path a_dir = dir_ / "is-a-directory";
  fs::create_directory(a_dir);
  c = AgentConfig::load(a_dir, env_);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().top(), "reading config from " + a_dir.string());
}

TEST_F(ConfigTest, SaveCreatesPrivateDirectoryAndFile) {
  const fs::path path = dir_ / "a" / "zorventis-agent" / "config.json";
  ::umask(022);
  ASSERT_TRUE(AgentConfig::defaults(env_).save(path, env_).ok());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(path.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Replacing an existing, wider file leaves it private too.
  ::chmod(path.c_str(), 0644);
  ASSERT_TRUE(AgentConfig::defaults(env_).save(path, env_).ok());
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ConfigTest, SaveErrorsNameTheStage) {
  const fs::path file = dir_ / "plain-file";
  write_file(file, "x");
  auto st = AgentConfig::defaults(env_).save(file / "config.json", env_);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().top(), "creating config directory " + file.string());

  AgentConfig bad = AgentConfig::defaults(env_);
  bad.node_name = "\xff";
  st = bad.save(dir_ / "config.json", env_);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().top(), "serializing config to JSON");
  EXPECT_FALSE(fs::exists(dir_ / "config.json"));
}

// A failed save leaves the previous file as it was and no temporary file behind.
TEST_F(ConfigTest, FailedSaveKeepsTheOldFile) {
  const fs::path path = dir_ / "config.json";
  AgentConfig old = AgentConfig::defaults(env_);
  old.node_id = "old";
  ASSERT_TRUE(old.save(path, env_).ok());
  const std::string before = read_file(path);
  AgentConfig next = old;
  next.node_id = "new";

  if (::geteuid() != 0) {  // permissions do not bind root
    fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec);
    auto st = next.save(path, env_);
    fs::permissions(dir_, fs::perms::owner_all);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().top(), "writing config to " + path.string());
    EXPECT_EQ(read_file(path), before);
  }

  // The target is a non-empty directory: the rename fails after the temporary file was written.
  const fs::path blocked = dir_ / "blocked";
  fs::create_directories(blocked / "inside");
  auto st = next.save(blocked, env_);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().top(), "writing config to " + blocked.string());
  EXPECT_EQ(read_file(path), before);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"blocked", "config.json"}));
}

// Saves racing each other and a reader: every read sees one whole record.
TEST_F(ConfigTest, ConcurrentSavesNeverLeaveAMixedFile) {
  const fs::path path = dir_ / "config.json";
  AgentConfig a = AgentConfig::defaults(env_);
  a.supported_models.assign(200, "model-a");
  AgentConfig b = AgentConfig::defaults(env_);
  b.supported_models.assign(3, "model-b");
  ASSERT_TRUE(a.save(path, env_).ok());

  std::atomic<int> failures{0};
  auto saver = [&](const AgentConfig& c) {
    for (int i = 0; i < 100; ++i) {
      if (!c.save(path, env_).ok()) ++failures;
    }
  };
  std::thread t1(saver, std::cref(a));
  std::thread t2(saver, std::cref(b));
  for (int i = 0; i < 200; ++i) {
    auto c = AgentConfig::load(path, env_);
    ASSERT_TRUE(c.ok()) << c.error().chain();
    EXPECT_TRUE(*c == a || *c == b);
  }
  t1.join();
  t2.join();
  EXPECT_EQ(failures.load(), 0);
  auto last = AgentConfig::load(path, env_);
  ASSERT_TRUE(last.ok());
  EXPECT_TRUE(*last == a || *last == b);
}

TEST_F(ConfigTest, PasswordGoesToTheStoreNotTheFile) {
  const fs::path path = dir_ / "config.json";
  AgentConfig c = AgentConfig::defaults(env_);
  c.login_email = "op@example.com";
  c.login_password = "hunter2-secret";
  ASSERT_TRUE(c.save(path, env_).ok());
  const std::string text = read_file(path);
  EXPECT_EQ(text.find("hunter2-secret"), std::string::npos);
  EXPECT_NE(text.find(R"("loginPassword": null)"), std::string::npos);
  auto stored = store_.get_password(kPasswordService, "op@example.com");
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(*stored, "hunter2-secret");

  auto back = AgentConfig::load(path, env_);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->login_password, "hunter2-secret");

  // The file's own value wins over the store.
  write_file(path, R"({"loginEmail": "op@example.com", "loginPassword": "from-file"})");
  back = AgentConfig::load(path, env_);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->login_password, "from-file");

  // Another e-mail address has no password.
  write_file(path, R"({"loginEmail": "other@example.com"})");
  back = AgentConfig::load(path, env_);
  ASSERT_TRUE(back.ok());
  EXPECT_FALSE(back->login_password);
}

TEST_F(ConfigTest, PasswordIsNotPersistedWithoutStoreOrEmail) {
  const fs::path path = dir_ / "config.json";
  AgentConfig no_email = AgentConfig::defaults(env_);
  no_email.login_password = "pw-without-email";
  ASSERT_TRUE(no_email.save(path, env_).ok());
  EXPECT_EQ(store_.size(), 0u);
  EXPECT_EQ(read_file(path).find("pw-without-email"), std::string::npos);

  store_.set_unavailable(true);
  AgentConfig c = AgentConfig::defaults(env_);
  c.login_email = "op@example.com";
  c.login_password = "pw-no-store";
  ASSERT_TRUE(c.save(path, env_).ok());  // the rest of the record is still saved
  EXPECT_EQ(read_file(path).find("pw-no-store"), std::string::npos);
  auto back = AgentConfig::load(path, env_);
  ASSERT_TRUE(back.ok()) << back.error().chain();
  EXPECT_EQ(back->login_email, "op@example.com");
  EXPECT_FALSE(back->login_password);
  store_.set_unavailable(false);
  EXPECT_EQ(store_.size(), 0u);
}

// Work hours are local time; a window past midnight belongs to the day it starts on, so its
// morning hours count on the next day.
TEST(WorkConditionsTest, TheScheduleAllowsWorkOnlyInsideAWindow) {
  WorkConditions c;
  c.schedule = std::vector<ScheduleWindow>{
      {{0, 1, 2, 3, 4}, 9 * 60, 17 * 60},  // weekdays 09:00-17:00
      {{4}, 22 * 60, 6 * 60},              // Friday 22:00 to Saturday 06:00
      {{6}, 0, 1440},                      // all of Sunday
  };
  struct Case {
    int wday;  // 0 = Sunday, as the C library counts
    int hour, minute;
    bool allowed;
  };
  const Case cases[] = {
      {1, 9, 0, true},  {1, 8, 59, false}, {1, 16, 59, true}, {1, 17, 0, false},  {5, 23, 30, true},
      {6, 5, 59, true}, {6, 6, 0, false},  {6, 12, 0, false}, {5, 21, 59, false}, {4, 23, 0, false},
      {5, 3, 0, false}, {0, 0, 0, true},   {0, 23, 59, true}, {1, 0, 30, false},
  };
  for (const auto& tc : cases) {
    std::tm t{};
    t.tm_wday = tc.wday;
    t.tm_hour = tc.hour;
    t.tm_min = tc.minute;
    EXPECT_EQ(c.schedule_allows(t), tc.allowed)
        << "day " << tc.wday << " " << tc.hour << ":" << tc.minute;
  }
  EXPECT_TRUE(WorkConditions().schedule_allows(std::tm{}));
}

TEST(ConfigPathTest, FollowsTheUserConfigDirectory) {
  struct Case {
    std::map<std::string, std::string> vars;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{{"XDG_CONFIG_HOME", "/xdg"}, {"HOME", "/home/u"}}, "/xdg/zorventis-agent/config.json"},
      {{{"XDG_CONFIG_HOME", "relative"}, {"HOME", "/home/u"}},
       "/home/u/.config/zorventis-agent/config.json"},
      {{{"XDG_CONFIG_HOME", ""}, {"HOME", "/home/u"}},
       "/home/u/.config/zorventis-agent/config.json"},
      {{{"HOME", "/home/u"}}, "/home/u/.config/zorventis-agent/config.json"},
  };
  for (const auto& tc : cases) {
    PathEnv env;
    env.get = testing::variables_in(tc.vars);
    EXPECT_EQ(config_path(env).string(), tc.expected);
  }
}

}  // namespace
}  // namespace zv
