#include "tasks/task_runner.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>

#include "tests/support/ai_test_server.h"
#include "tests/support/refused_address.h"
#include "tests/support/tasks.h"

namespace zv {
namespace {

using devnet::Reply;
using testing::ScriptedModelServer;
using testing::task;

class TaskRunnerTest : public ::testing::Test {
 protected:
  TaskRunnerTest() {
    engine.set_json("/api/chat",
                    R"({"message":{"role":"assistant","content":"hello"},"prompt_eval_count":12,)"
                    R"("eval_count":3})");
    engine.set_json("/api/generate", R"({"response":"because","eval_count":2})");
    engine.set_json("/api/embeddings", R"({"embedding":[0.5,-1.25]})");
    engine.set_json("/v1/embeddings",
                    R"({"data":[{"embedding":[1,0.1,-0.0]}],"usage":{"prompt_tokens":7}})");
  }

  TaskRunner runner_for(AiProviderKind provider) {
    return testing::runner_at(rt.executor(), provider, engine.base_url());
  }

  Result<InferenceResult> run(const TaskRunner& runner, const TaskData& t) {
    return rt.block_on(runner.run(t));
  }

  Runtime rt;
  ScriptedModelServer engine{rt.executor()};
};

TEST_F(TaskRunnerTest, RunsEachKindThroughTheEngine) {
  TaskRunner runner = runner_for(AiProviderKind::kOllama);
  json chat_request = {{"messages", {{{"role", "user"}, {"content", "hi"}, {"images", {"x"}}}}},
                       {"max_tokens", 16u}};
  auto chat = run(runner, task("chat", chat_request, " Odd/Model:latest "));
  ASSERT_TRUE(chat.ok()) << chat.error().chain();
  EXPECT_EQ(*chat, (InferenceResult{"hello", 12, 3}));
  // The model name goes out unchanged; the message's extra member does not.
  EXPECT_EQ(engine.requests().back().body,
            R"({"model":" Odd/Model:latest ","messages":[{"role":"user","content":"hi"}],)"
            R"("stream":false,"options":{"num_predict":16}})");

  auto completion = run(runner, task("completion", json::array({"Why?", nullptr, 0.7})));
  ASSERT_TRUE(completion.ok()) << completion.error().chain();
  EXPECT_EQ(*completion, (InferenceResult{"because", 0, 2}));
  EXPECT_EQ(
      engine.requests().back().body,
      R"({"model":"qwen2.5:0.5b","prompt":"Why?","stream":false,"options":{"temperature":0.7}})");

  auto embedding = run(runner, task("embedding", {{"input", "text"}}));
  ASSERT_TRUE(embedding.ok()) << embedding.error().chain();
  EXPECT_EQ(*embedding, (InferenceResult{"[0.5,-1.25]", 0, 0}));

  engine.set_json("/api/embeddings", R"({"embedding":[]})");
  embedding = run(runner, task("embedding", {{"input", "text"}}));
  ASSERT_TRUE(embedding.ok()) << embedding.error().chain();
  EXPECT_EQ(embedding->text, "[]");

  // The OpenAI-compatible embedding keeps the endpoint's usage counts.
  TaskRunner openai = runner_for(AiProviderKind::kOpenAi);
  embedding = run(openai, task("embedding", json::array({"text"})));
  ASSERT_TRUE(embedding.ok()) << embedding.error().chain();
  EXPECT_EQ(*embedding, (InferenceResult{"[1,0.1,-0]", 7, 0}));
}

TEST_F(TaskRunnerTest, RefusedTasksSendNoRequest) {
  TaskRunner runner = runner_for(AiProviderKind::kOllama);
  const struct {
    const char* type;
    json request;
    const char* error;
  } cases[] = {
      {"Chat", {{"messages", json::array()}}, "unsupported task type: Chat"},
      {"COMPLETION", {{"prompt", "p"}}, "unsupported task type: COMPLETION"},
      {"embeddings", {{"input", "p"}}, "unsupported task type: embeddings"},
      {"", nullptr, "unsupported task type: "},
      {"chat", nullptr, "invalid chat payload: expected an object or an array, found null"},
      {"chat",
       {{"messages", {{{"content", "hi"}}}}},
       "invalid chat payload: member `messages`: element 0: missing member `role`"},
      {"chat",
       {{"messages", json::array()}, {"max_tokens", 256.5}},
       "invalid chat payload: member `max_tokens`: expected an integer from 0 to 4294967295, "
       "found the number 256.5"},
      {"completion", {{"max_tokens", 5}}, "invalid completion payload: missing member `prompt`"},
      {"completion", json::array({"p"}),
       "invalid completion payload: expected an array of 3 elements (`prompt`, `max_tokens`, "
       "`temperature`), found 1"},
      {"embedding",
       {{"input", {"a", "b"}}},
       "invalid embedding payload: member `input`: expected a string, found an array"},
      {"embedding", "text",
       R"(invalid embedding payload: expected an object or an array, found a string "text")"},
  };
  for (const auto& c : cases) {
    auto r = run(runner, task(c.type, c.request));
    ASSERT_FALSE(r.ok()) << c.error;
    EXPECT_EQ(r.error().chain(), c.error);
  }
  EXPECT_TRUE(engine.requests().empty());
  EXPECT_EQ(engine.server().connections_accepted(), 0u);
}

TEST_F(TaskRunnerTest, APayloadMemberGivenTwiceInTheReceivedTextIsRefused) {
  TaskRunner runner = runner_for(AiProviderKind::kOllama);
  auto message =
      decode_inbound(R"({"type":"task:assign","data":{"taskId":"t-9","taskType":"completion",)"
                     R"("modelName":"m","requestData":{"prompt":"a","prompt":"b"}}})");
  ASSERT_TRUE(message.has_value());
  auto t = decode_task_data(*message);
  ASSERT_TRUE(t.ok()) << t.error().chain();
  const std::string path = message->body_path + "/requestData";
  auto r = rt.block_on(runner.run(*t, &message->duplicates, path));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().chain(),
            "invalid completion payload: member `prompt` is given more than once");
  EXPECT_TRUE(engine.requests().empty());
}

TEST_F(TaskRunnerTest, ProviderErrorsComeBackUnchanged) {
  engine.set("/api/chat", Reply::json(404, R"({"error":"model \"nope\" not found"})"));
  TaskRunner runner = runner_for(AiProviderKind::kOllama);
  auto r =
      run(runner, task("chat", {{"messages", {{{"role", "user"}, {"content", "hi"}}}}}, "nope"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().chain(), "ollama chat: non-2xx status: HTTP status 404");

  TaskRunner refused = testing::runner_at(rt.executor(), AiProviderKind::kOllama,
                                          testing::refused_base_url(rt.executor()));
  r = run(refused, task("embedding", {{"input", "x"}}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().top(), "ollama embedding: request failed");
}

TEST(FormatEmbeddingTest, WritesShortestRoundTripNumbersWithoutSpaces) {
  const struct {
    std::vector<double> values;
    const char* text;
  } cases[] = {
      {{}, "[]"},
      {{0.5, -1.25}, "[0.5,-1.25]"},
      {{1.0, -0.0, 100.0}, "[1,-0,100]"},
      {{0.1, 1.0 / 3.0}, "[0.1,0.3333333333333333]"},
      {{1e-7, 1e22, 1.5e300, -2.5e-300}, "[1e-7,1e22,1.5e300,-2.5e-300]"},
      {{std::numeric_limits<double>::denorm_min()}, "[5e-324]"},
      {{std::numeric_limits<double>::max()}, "[1.7976931348623157e308]"},
  };
  for (const auto& c : cases) {
    const std::string text = format_embedding(c.values);
    EXPECT_EQ(text, c.text);
    // Every number reads back as the same double.
    auto parsed = parse_json(text);
    ASSERT_TRUE(parsed.ok()) << text;
    ASSERT_EQ(parsed->value.size(), c.values.size());
    for (std::size_t i = 0; i < c.values.size(); ++i) {
      EXPECT_EQ(parsed->value[i].get<double>(), c.values[i]) << text;
    }
  }
}

}  // namespace
}  // namespace zv
