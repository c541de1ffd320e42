// The task runner and both providers against the development inference engine: real answers
// of the two APIs, the engine's token counting, its key check and its scripted faults.

#include <gtest/gtest.h>

#include "devnet/src/fake_engine.h"
#include "platform/timeout.h"
#include "tasks/task_runner.h"
#include "tests/support/devnet_node.h"
#include "tests/support/tasks.h"

namespace zv {
namespace {

using devnet::FakeEngine;
using devnet::Scripted;
using testing::task;

// Runs the task runner over real HTTP against an in-process engine, with the Ollama and the
// OpenAI-compatible provider in turn. The tests build a runner aimed at the fixture's engine, run
// a task to its end, and compare the result or the error chain with values the engine's own static
// helpers compute or with fixed texts. Googletest makes a new fixture for each test, so scripted
// faults, recorded requests and connection counts start afresh every time.
class DevnetEngineTest : public ::testing::Test {
 protected:
  static FakeEngine::Options engine_options() {
    FakeEngine::Options o = testing::instant_engine();
    // Setting a key is what lets the tests see a 401 when a runner sends a different one.
    o.api_key = "sk-devnet";
    return o;
  }

  TaskRunner runner_for(std::string_view provider, std::optional<std::string> key) {
    const AiProviderKind kind =
        provider == "openai" ? AiProviderKind::kOpenAi : AiProviderKind::kOllama;
    // The added slash makes the base URL end in "/"; the tests still expect requests at plain
    // paths such as /v1/chat/completions.
    return testing::runner_at(rt.executor(), kind, engine.base_url() + "/", std::move(key));
  }

  Result<InferenceResult> run(const TaskRunner& runner, const TaskData& t) {
    // Blocks until the run has finished, so callers may pass a temporary runner and task: both
    // live to the end of the calling expression.
    return rt.block_on(runner.run(t));
  }

  Runtime rt;
  // Declared after the runtime because its initializer takes the executor; it is also destroyed
  // first, while the runtime still exists.
  FakeEngine engine{rt.executor(), engine_options()};
};

TEST_F(DevnetEngineTest, BothApisAnswerWithTheEnginesTextAndTokenCounts) {
  const std::string prompt = "Why is the sky blue?";
  const std::string answer = FakeEngine::answer_text(prompt);
  // Must use the same count as max_tokens in the chat request below, since this is the text
  // expected from the shortened chat answer.
  const std::string cut(FakeEngine::first_tokens(answer, 3));
  const std::vector<ChatMessage> conversation{{"system", "Be brief."}, {"user", prompt}};
  const json chat_request = {
      {"messages",
       {{{"role", "system"}, {"content", "Be brief."}}, {{"role", "user"}, {"content", prompt}}}},
      {"max_tokens", 3u},
      {"temperature", 0.7}};
  // The expected chat input is the sum over the message contents alone; roles add no tokens.
  const std::uint32_t chat_input =
      FakeEngine::count_tokens("Be brief.") + FakeEngine::count_tokens(prompt);

  // Both APIs are held to the same expected values, so a difference in how one provider reads text
  // or token counts shows up here.
  for (const char* provider : {"ollama", "openai"}) {
    SCOPED_TRACE(provider);
    TaskRunner runner = runner_for(provider, "sk-devnet");
    auto completion = run(runner, task("completion", {{"prompt", prompt}}));
    ASSERT_TRUE(completion.ok()) << completion.error().chain();
    EXPECT_EQ(*completion, (InferenceResult{answer, FakeEngine::count_tokens(prompt),
                                            FakeEngine::count_tokens(answer)}));

    auto chat = run(runner, task("chat", chat_request));
    ASSERT_TRUE(chat.ok()) << chat.error().chain();
    EXPECT_EQ(*chat, (InferenceResult{cut, chat_input, 3}));
  }

  // The Ollama embedding reports no tokens; the OpenAI-compatible one its prompt tokens only.
  const std::string vector = format_embedding(FakeEngine::embedding_of(
      testing::kTaskModel, prompt, FakeEngine::Options().embedding_dimension));
  // Sent without a key although the engine has one set: the Ollama request is expected to succeed
  // anyway.
  auto ollama = run(runner_for("ollama", std::nullopt), task("embedding", {{"input", prompt}}));
  ASSERT_TRUE(ollama.ok()) << ollama.error().chain();
  EXPECT_EQ(*ollama, (InferenceResult{vector, 0, 0}));
  auto openai = run(runner_for("openai", "sk-devnet"), task("embedding", {{"input", prompt}}));
  ASSERT_TRUE(openai.ok()) << openai.error().chain();
  EXPECT_EQ(*openai, (InferenceResult{vector, FakeEngine::count_tokens(prompt), 0}));
}

TEST_F(DevnetEngineTest, AServiceRefusingTheKeyOrTheModelGivesTheStatusStage) {
  // No key configured: the placeholder goes out, and a service that checks keys refuses it.
  auto r = run(runner_for("openai", std::nullopt),
               task("chat", {{"messages", {{{"role", "user"}, {"content", "hi"}}}}}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().chain(), "openai chat: non-2xx status: HTTP status 401");
  const auto seen = engine.requests_to("/v1/chat/completions");
  // Exactly one request also means that the refused call was not repeated. The assertion has to
  // stop the test here, because the next lines index the first entry.
  ASSERT_EQ(seen.size(), 1u);
  ASSERT_NE(seen[0].header("authorization"), nullptr);
  EXPECT_EQ(*seen[0].header("authorization"),
            "Bearer " + AiEngineSettings().openai_placeholder_key);

  // A model the engine does not hold is passed through and refused there.
  r = run(runner_for("ollama", std::nullopt), task("completion", {{"prompt", "p"}}, "llama9:70b"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().chain(), "ollama generate: non-2xx status: HTTP status 404");
}

TEST_F(DevnetEngineTest, BrokenAnswersFailAtTheParseStage) {
  // A body that is malformed or cut short counts as a parse failure, while a connection closed
  // with no answer at all, as in the last row, fails one stage earlier as a failed request.
  const struct {
    const char* provider;
    const char* path;
    const char* type;
    Scripted::Fault fault;
    const char* top;
  } cases[] = {
      {"ollama", "/api/chat", "chat", Scripted::Fault::kMalformedBody,
       "ollama chat: failed to parse response"},
      {"ollama", "/api/embeddings", "embedding", Scripted::Fault::kCloseMidBody,
       "ollama embedding: failed to parse response"},
      {"openai", "/v1/completions", "completion", Scripted::Fault::kCloseMidBody,
       "openai completion: parse failed"},
      {"openai", "/v1/embeddings", "embedding", Scripted::Fault::kMalformedBody,
       "openai embedding: parse failed"},
      {"ollama", "/api/generate", "completion", Scripted::Fault::kCloseWithoutAnswer,
       "ollama generate: request failed"},
  };
  // Carries the fields of all three task types at once, so one body serves every row: messages for
  // chat, prompt for completion, input for embedding.
  const json any_request = {
      {"messages", {{{"role", "user"}, {"content", "hi"}}}}, {"prompt", "hi"}, {"input", "hi"}};
  for (const auto& c : cases) {
    // Each row scripts a path of its own, so a fault set for one row cannot reach another.
    engine.script(c.path, Scripted::failing(c.fault));
    auto r = run(runner_for(c.provider, "sk-devnet"), task(c.type, any_request));
    ASSERT_FALSE(r.ok()) << c.top;
    EXPECT_EQ(r.error().top(), c.top) << r.error().chain();
    // More than one message means the underlying cause is kept beneath the outermost text compared
    // above.
    EXPECT_GT(r.error().messages().size(), 1u) << r.error().chain();
  }
}

TEST_F(DevnetEngineTest, AnAbandonedRunClosesTheRequestAtTheEngine) {
  engine.script("/api/chat", Scripted::failing(Scripted::Fault::kNeverAnswer));
  TaskRunner runner = runner_for("ollama", std::nullopt);
  const TaskData t = task("chat", {{"messages", {{{"role", "user"}, {"content", "hi"}}}}});
  // The engine never answers, so the 100 ms limit ends the wait and the run is given up while its
  // request is still open.
  auto raced = rt.block_on(with_timeout(runner.run(t), std::chrono::milliseconds(100)));
  EXPECT_FALSE(raced.has_value());
  // The engine notices the close in its own time, hence the wait instead of a single check of the
  // count.
  EXPECT_TRUE(engine.wait_until([&] { return engine.connections_closed() == 1; }));
}

}  // namespace
}  // namespace zv
