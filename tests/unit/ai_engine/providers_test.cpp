#include <gtest/gtest.h>

#include <thread>

#include "ai_engine/engine.h"
#include "platform/timeout.h"
#include "tests/support/ai_test_server.h"

namespace zv {
namespace {

using namespace std::chrono_literals;
using devnet::Reply;
using testing::ScriptedModelServer;

enum class Op { kChat, kComplete, kEmbed };

const char* op_name(Op op) {
  switch (op) {
    case Op::kChat:
      return "chat";
    case Op::kComplete:
      return "complete";
    case Op::kEmbed:
      return "embed";
  }
  return "?";
}

// One call's outcome, whatever the operation.
struct Outcome {
  std::optional<Error> error;
  InferenceResult inference;
  EmbeddingResult embedding;
};

struct Args {
  Args() {}  // NOLINT: see Note [g++ 12 aggregates]
  std::string model = "m";
  std::vector<ChatMessage> messages{{"user", "hi"}};
  std::string text = "Why?";  // the prompt or the input
  std::optional<std::uint32_t> max_tokens;
  std::optional<float> temperature;
};

template <class Provider>
Outcome call(Runtime& rt, const Provider& p, Op op, const Args& a = Args()) {
  Outcome out;
  if (op == Op::kEmbed) {
    auto r = rt.block_on(p.embed(a.model, a.text));
    if (r)
      out.embedding = *r;
    else
      out.error = r.error();
  } else {
    auto r = op == Op::kChat
                 ? rt.block_on(p.chat(a.model, a.messages, a.max_tokens, a.temperature))
                 : rt.block_on(p.complete(a.model, a.text, a.max_tokens, a.temperature));
    if (r)
      out.inference = *r;
    else
      out.error = r.error();
  }
  return out;
}

HttpClient::Options quick(std::chrono::milliseconds limit) {
  HttpClient::Options o;
  o.timeout = limit;
  return o;
}

constexpr const char* kOllamaChatOk =
    R"({"model":"m","message":{"role":"assistant","content":"hello"},"done":true,)"
    R"("prompt_eval_count":12,"eval_count":3})";
constexpr const char* kOllamaGenerateOk =
    R"({"response":"because","prompt_eval_count":4,"eval_count":2})";
constexpr const char* kOllamaEmbeddingOk = R"({"embedding":[0.5,-1.25,3]})";

class OllamaProviderTest : public ::testing::Test {
 protected:
  OllamaProviderTest() {
    engine.set_json("/api/chat", kOllamaChatOk);
    engine.set_json("/api/generate", kOllamaGenerateOk);
    engine.set_json("/api/embeddings", kOllamaEmbeddingOk);
  }
  Runtime rt;
  ScriptedModelServer engine{rt.executor()};
};

TEST_F(OllamaProviderTest, SendsTheExactBodiesToTheFixedPaths) {
  Args plain;
  Args warm;
  warm.temperature = 0.7f;
  Args limited;
  limited.max_tokens = 128;
  Args both;
  both.max_tokens = 0;
  both.temperature = 1.1f;
  both.messages = {{"system", "be \"brief\""}, {"user", "h\u00e9"}};
  Args silent;
  silent.messages.clear();
  const struct {
    Op op;
    Args args;
    const char* path;
    const char* body;
  } cases[] = {
      {Op::kComplete, plain, "/api/generate",
       R"({"model":"m","prompt":"Why?","stream":false,"options":{}})"},
      {Op::kComplete, warm, "/api/generate",
       R"({"model":"m","prompt":"Why?","stream":false,"options":{"temperature":0.7}})"},
      {Op::kChat, limited, "/api/chat",
       R"({"model":"m","messages":[{"role":"user","content":"hi"}],"stream":false,)"
       R"("options":{"num_predict":128}})"},
      {Op::kChat, both, "/api/chat",
       R"({"model":"m","messages":[{"role":"system","content":"be \"brief\""},)"
       R"({"role":"user","content":"hé"}],"stream":false,)"
       R"("options":{"num_predict":0,"temperature":1.1}})"},
      {Op::kChat, silent, "/api/chat",
       R"({"model":"m","messages":[],"stream":false,"options":{}})"},
      {Op::kEmbed, warm, "/api/embeddings", R"({"model":"m","prompt":"Why?"})"},
  };
  // However many "/" end the configured address, one separates it from the path.
  OllamaProvider provider(rt.executor(), engine.base_url() + "///");
  for (const auto& c : cases) {
    auto out = call(rt, provider, c.op, c.args);
    ASSERT_FALSE(out.error) << c.body << ": " << out.error->chain();
    const auto req = engine.requests().back();
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.target, c.path);
    EXPECT_EQ(req.body, c.body);
    ASSERT_NE(req.header("content-type"), nullptr);
    EXPECT_EQ(*req.header("content-type"), "application/json");
    EXPECT_EQ(req.header("authorization"), nullptr);
  }
}

TEST_F(OllamaProviderTest, MapsAnswersToResults) {
  OllamaProvider provider(rt.executor(), engine.base_url());
  auto chat = call(rt, provider, Op::kChat);
  ASSERT_FALSE(chat.error) << chat.error->chain();
  EXPECT_EQ(chat.inference, (InferenceResult{"hello", 12, 3}));

  auto gen = call(rt, provider, Op::kComplete);
  ASSERT_FALSE(gen.error) << gen.error->chain();
  EXPECT_EQ(gen.inference, (InferenceResult{"because", 4, 2}));

  // Counts not reported are 0; an embedding never reports any, whatever the server adds.
  engine.set_json("/api/generate", R"({"response":"","done":true})");
  engine.set_json("/api/embeddings", R"({"embedding":[],"prompt_eval_count":5,"eval_count":7})");
  gen = call(rt, provider, Op::kComplete);
  ASSERT_FALSE(gen.error) << gen.error->chain();
  EXPECT_EQ(gen.inference, (InferenceResult{"", 0, 0}));
  auto emb = call(rt, provider, Op::kEmbed);
  ASSERT_FALSE(emb.error) << emb.error->chain();
  EXPECT_EQ(emb.embedding, (EmbeddingResult{{}, 0, 0}));

  engine.set_json("/api/embeddings", R"({"embedding":[0.5,-1.25,3,1e-7]})");
  emb = call(rt, provider, Op::kEmbed);
  ASSERT_FALSE(emb.error) << emb.error->chain();
  EXPECT_EQ(emb.embedding.embedding, (std::vector<double>{0.5, -1.25, 3, 1e-7}));
}

TEST_F(OllamaProviderTest, UndecodableAnswersFailAtTheParseStage) {
  const struct {
    Op op;
    const char* body;
    const char* cause;  // the decoder's description, after the outermost message
  } cases[] = {
      {Op::kComplete, R"({"done":true})", "missing member `response`"},
      {Op::kComplete, R"({"response":"x","eval_count":null})",
       "member `eval_count`: expected an integer from 0 to 4294967295, found null"},
      {Op::kComplete, R"({"response":"x","eval_count":2.5})",
       "member `eval_count`: expected an integer from 0 to 4294967295, found the number 2.5"},
      {Op::kComplete, R"({"response":"x","prompt_eval_count":-1})",
       "member `prompt_eval_count`: expected an integer from 0 to 4294967295, found the integer "
       "-1"},
      {Op::kComplete, R"({"response":"x","eval_count":4294967296})",
       "member `eval_count`: expected an integer from 0 to 4294967295, found the integer "
       "4294967296"},
      {Op::kComplete, R"({"response":"a","response":"b"})",
       "member `response` is given more than once"},
      {Op::kComplete, R"(["x"])", "expected an object, found an array"},
      {Op::kChat, R"({"message":{"role":"assistant"}})",
       "member `message`: missing member `content`"},
      {Op::kChat, R"({"message":null})", "member `message`: expected an object, found null"},
      {Op::kChat, R"({"message":{"content":"a","content":"b"}})",
       "member `message`: member `content` is given more than once"},
      {Op::kChat, R"({"response":"x"})", "missing member `message`"},
      {Op::kEmbed, R"({"embedding":[1,"2"]})",
       R"(member `embedding`: element 1: expected a number, found a string "2")"},
      {Op::kEmbed, R"({"embeddings":[[1]]})", "missing member `embedding`"},
  };
  const std::map<Op, std::pair<const char*, const char*>> where = {
      {Op::kChat, {"/api/chat", "ollama chat: failed to parse response"}},
      {Op::kComplete, {"/api/generate", "ollama generate: failed to parse response"}},
      {Op::kEmbed, {"/api/embeddings", "ollama embedding: failed to parse response"}},
  };
  OllamaProvider provider(rt.executor(), engine.base_url());
  for (const auto& c : cases) {
    const auto& [path, top] = where.at(c.op);
    engine.set_json(path, c.body);
    auto out = call(rt, provider, c.op);
    ASSERT_TRUE(out.error) << c.body;
    EXPECT_EQ(out.error->chain(), std::string(top) + ": " + c.cause) << c.body;
  }

  // A body that is not JSON, and one that breaks off, fail at the same stage.
  engine.set("/api/generate", Reply(200, "<html>busy</html>"));
  auto out = call(rt, provider, Op::kComplete);
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->top(), "ollama generate: failed to parse response");
  EXPECT_EQ(out.error->messages().size(), 2u) << out.error->chain();

  Reply cut = Reply::json(200, R"({"response":"par)");
  cut.declared_length = 400;
  cut.end_abruptly = true;
  engine.set("/api/chat", cut);
  out = call(rt, provider, Op::kChat);
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->top(), "ollama chat: failed to parse response");
  EXPECT_GE(out.error->messages().size(), 2u);
}

// Members the decoders do not read are ignored whatever they hold, a repetition included, the
// way a real server's extra members (timings, a long `context` array) are; invalid JSON among
// them still fails the parse.
TEST_F(OllamaProviderTest, MembersNotReadAreIgnoredButMustStillBeJson) {
  OllamaProvider provider(rt.executor(), engine.base_url());
  engine.set_json("/api/generate",
                  R"({"done":true,"done":false,"context":[1,2,[3]],"response":"r",)"
                  R"("extra":{"response":"not this","eval_count":null},"eval_count":5})");
  auto gen = call(rt, provider, Op::kComplete);
  ASSERT_FALSE(gen.error) << gen.error->chain();
  EXPECT_EQ(gen.inference, (InferenceResult{"r", 0, 5}));

  engine.set_json("/api/chat", R"({"model":"a","model":"b","message":{"content":"c"}})");
  auto chat = call(rt, provider, Op::kChat);
  ASSERT_FALSE(chat.error) << chat.error->chain();
  EXPECT_EQ(chat.inference, (InferenceResult{"c", 0, 0}));

  engine.set("/api/generate", Reply::json(200, R"({"context":[1,2,}],"response":"r"})"));
  gen = call(rt, provider, Op::kComplete);
  ASSERT_TRUE(gen.error);
  EXPECT_EQ(gen.error->top(), "ollama generate: failed to parse response");
}

// An error status ends the call at once: the body (here one that never finishes) is not read,
// and the connection is dropped rather than kept for reuse.
TEST_F(OllamaProviderTest, AnErrorStatusIsReportedWithoutReadingTheBody) {
  Reply endless = Reply::json(404, R"({"error":"model 'm' not found, try pulling it first)");
  endless.declared_length = 1 << 20;
  for (const char* path : {"/api/chat", "/api/generate", "/api/embeddings"})
    engine.set(path, endless);
  const std::pair<Op, const char*> cases[] = {
      {Op::kChat, "ollama chat: non-2xx status"},
      {Op::kComplete, "ollama generate: non-2xx status"},
      {Op::kEmbed, "ollama embedding: non-2xx status"},
  };
  OllamaProvider provider(rt.executor(), engine.base_url(), quick(60s));
  std::size_t n = 0;
  for (const auto& [op, top] : cases) {
    auto out = call(rt, provider, op);
    ASSERT_TRUE(out.error) << op_name(op);
    EXPECT_EQ(out.error->chain(), std::string(top) + ": HTTP status 404");
    EXPECT_EQ(out.error->http_status(), 404u);
    ++n;
    EXPECT_TRUE(engine.server().wait_until([&] {
      return engine.server().connections_closed() == n;
    })) << op_name(op);
  }
}

TEST_F(OllamaProviderTest, NoAnswerFailsAtTheRequestStage) {
  // A stopped server: every operation fails at once, with the transport error as the cause.
  OllamaProvider refused(rt.executor(), testing::refused_base_url(rt.executor()));
  const std::pair<Op, const char*> cases[] = {
      {Op::kChat, "ollama chat: request failed"},
      {Op::kComplete, "ollama generate: request failed"},
      {Op::kEmbed, "ollama embedding: request failed"},
  };
  for (const auto& [op, top] : cases) {
    auto out = call(rt, refused, op);
    ASSERT_TRUE(out.error) << op_name(op);
    EXPECT_EQ(out.error->top(), top);
    EXPECT_NE(out.error->chain().find("connection refused"), std::string::npos)
        << out.error->chain();
    EXPECT_FALSE(out.error->is_timeout());
  }

  // A server that never answers: the client's time limit ends the call at the same stage.
  Reply silent;
  silent.never_answer = true;
  engine.set("/api/chat", silent);
  OllamaProvider slow(rt.executor(), engine.base_url(), quick(200ms));
  auto out = call(rt, slow, Op::kChat);
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->top(), "ollama chat: request failed");
  EXPECT_TRUE(out.error->is_timeout()) << out.error->chain();
}

TEST_F(OllamaProviderTest, AbandoningACallClosesItsConnection) {
  Reply silent;
  silent.never_answer = true;
  engine.set("/api/generate", silent);
  OllamaProvider provider(rt.executor(), engine.base_url());
  auto raced = rt.block_on(with_timeout(provider.complete("m", "p", std::nullopt, std::nullopt),
                                        std::chrono::milliseconds(100)));
  EXPECT_FALSE(raced.has_value());
  EXPECT_TRUE(
      engine.server().wait_until([&] { return engine.server().connections_closed() == 1; }));
}

TEST_F(OllamaProviderTest, ConcurrentCallsShareOneClientAndReuseConnections) {
  OllamaProvider provider(rt.executor(), engine.base_url());
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(call(rt, provider, Op::kChat).error);
  EXPECT_EQ(engine.server().connections_accepted(), 1u);

  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      Args a;
      a.text = "prompt " + std::to_string(i);
      auto out = call(rt, provider, i % 2 ? Op::kComplete : Op::kEmbed, a);
      if (!out.error) ++good;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 8);
  EXPECT_EQ(engine.requests().size(), 11u);
}

constexpr const char* kOpenAiChatOk =
    R"({"id":"c1","choices":[{"index":0,"message":{"role":"assistant","content":"hello"}}],)"
    R"("usage":{"prompt_tokens":9,"completion_tokens":1,"total_tokens":10}})";
constexpr const char* kOpenAiCompletionOk =
    R"({"choices":[{"text":"because"},{"text":"ignored"}],)"
    R"("usage":{"prompt_tokens":3,"completion_tokens":2}})";
constexpr const char* kOpenAiEmbeddingOk =
    R"({"data":[{"embedding":[0.25,-2]},{"embedding":[9]}],"usage":{"prompt_tokens":7}})";

class OpenAiProviderTest : public ::testing::Test {
 protected:
  OpenAiProviderTest() {
    engine.set_json("/v1/chat/completions", kOpenAiChatOk);
    engine.set_json("/v1/completions", kOpenAiCompletionOk);
    engine.set_json("/v1/embeddings", kOpenAiEmbeddingOk);
  }
  Runtime rt;
  ScriptedModelServer engine{rt.executor()};
};

TEST_F(OpenAiProviderTest, SendsTheExactBodiesWithTheKeyAndNoNulls) {
  Args plain;
  Args both;
  both.max_tokens = 64;
  both.temperature = 0.7f;
  Args warm;
  warm.temperature = 0.2f;
  Args silent = both;
  silent.messages.clear();
  const struct {
    Op op;
    Args args;
    const char* path;
    const char* body;
  } cases[] = {
      {Op::kComplete, plain, "/v1/completions", R"({"model":"m","prompt":"Why?"})"},
      {Op::kComplete, both, "/v1/completions",
       R"({"model":"m","prompt":"Why?","max_tokens":64,"temperature":0.7})"},
      {Op::kChat, warm, "/v1/chat/completions",
       R"({"model":"m","messages":[{"role":"user","content":"hi"}],"temperature":0.2})"},
      {Op::kChat, plain, "/v1/chat/completions",
       R"({"model":"m","messages":[{"role":"user","content":"hi"}]})"},
      {Op::kChat, silent, "/v1/chat/completions",
       R"({"model":"m","messages":[],"max_tokens":64,"temperature":0.7})"},
      {Op::kEmbed, both, "/v1/embeddings", R"({"model":"m","input":"Why?"})"},
  };
  OpenAiProvider provider(rt.executor(), engine.base_url() + "/", "sk-test-123");
  for (const auto& c : cases) {
    auto out = call(rt, provider, c.op, c.args);
    ASSERT_FALSE(out.error) << c.body << ": " << out.error->chain();
    const auto req = engine.requests().back();
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.target, c.path);
    EXPECT_EQ(req.body, c.body);
    ASSERT_NE(req.header("authorization"), nullptr);
    EXPECT_EQ(*req.header("authorization"), "Bearer sk-test-123");
    EXPECT_EQ(*req.header("content-type"), "application/json");
  }
}

TEST_F(OpenAiProviderTest, MapsAnswersToResults) {
  OpenAiProvider provider(rt.executor(), engine.base_url(), "k");
  const struct {
    Op op;
    const char* path;
    const char* body;
    InferenceResult inference;
    EmbeddingResult embedding;
  } cases[] = {
      {Op::kChat, "/v1/chat/completions", kOpenAiChatOk, {"hello", 9, 1}, {}},
      {Op::kComplete, "/v1/completions", kOpenAiCompletionOk, {"because", 3, 2}, {}},
      {Op::kEmbed, "/v1/embeddings", kOpenAiEmbeddingOk, {}, {{0.25, -2}, 7, 0}},
      // A tool call: content null, or absent, gives an empty text.
      {Op::kChat,
       "/v1/chat/completions",
       R"({"choices":[{"message":{"role":"assistant","content":null,"tool_calls":[]}}]})",
       {"", 0, 0},
       {}},
      {Op::kChat,
       "/v1/chat/completions",
       R"({"choices":[{"message":{}}],"usage":null})",
       {"", 0, 0},
       {}},
      {Op::kChat,
       "/v1/chat/completions",
       R"({"choices":[],"usage":{"prompt_tokens":4}})",
       {"", 4, 0},
       {}},
      {Op::kComplete, "/v1/completions", R"({"choices":[]})", {"", 0, 0}, {}},
      {Op::kEmbed,
       "/v1/embeddings",
       R"({"data":[],"usage":{"completion_tokens":2}})",
       {},
       {{}, 0, 2}},
      // Members not read may hold anything, and be given twice.
      {Op::kComplete,
       "/v1/completions",
       R"({"id":1,"id":2,"model":null,"choices":[{"text":"t"}],"system_fingerprint":[{}]})",
       {"t", 0, 0},
       {}},
  };
  for (const auto& c : cases) {
    engine.set_json(c.path, c.body);
    auto out = call(rt, provider, c.op);
    ASSERT_FALSE(out.error) << c.body << ": " << out.error->chain();
    if (c.op == Op::kEmbed) {
      EXPECT_EQ(out.embedding, c.embedding) << c.body;
    } else {
      EXPECT_EQ(out.inference, c.inference) << c.body;
    }
  }
}

TEST_F(OpenAiProviderTest, UndecodableAnswersFailAtTheParseStage) {
  const struct {
    Op op;
    const char* body;
    const char* cause;
  } cases[] = {
      {Op::kChat, R"({"id":"x"})", "missing member `choices`"},
      {Op::kComplete, R"({"object":"text_completion"})", "missing member `choices`"},
      {Op::kChat, R"({"choices":null})", "member `choices`: expected an array, found null"},
      // Choices after the first are ignored but must still be well-formed.
      {Op::kComplete, R"({"choices":[{"text":"a"},{"index":1}]})",
       "member `choices`: element 1: missing member `text`"},
      {Op::kChat, R"({"choices":[{"message":{"content":7}}]})",
       "member `choices`: element 0: member `message`: member `content`: expected a string, "
       "found the integer 7"},
      {Op::kChat, R"({"choices":[{"finish_reason":"stop"}]})",
       "member `choices`: element 0: missing member `message`"},
      {Op::kChat, R"({"choices":[{"message":{"content":"a","content":"b"}}]})",
       "member `choices`: element 0: member `message`: member `content` is given more than "
       "once"},
      {Op::kComplete, R"({"choices":[],"usage":{"prompt_tokens":1.5}})",
       "member `usage`: member `prompt_tokens`: expected an integer from 0 to 4294967295, found "
       "the number 1.5"},
      {Op::kComplete, R"({"choices":[],"usage":{"completion_tokens":null}})",
       "member `usage`: member `completion_tokens`: expected an integer from 0 to 4294967295, "
       "found null"},
      {Op::kComplete, R"({"choices":[],"usage":{"prompt_tokens":-3}})",
       "member `usage`: member `prompt_tokens`: expected an integer from 0 to 4294967295, found "
       "the integer -3"},
      {Op::kEmbed, R"({"data":[{"embedding":null}]})",
       "member `data`: element 0: member `embedding`: expected an array of numbers, found null"},
      {Op::kEmbed, R"({"embedding":[1]})", "missing member `data`"},
      {Op::kEmbed, R"({"data":[],"data":[]})", "member `data` is given more than once"},
  };
  const std::map<Op, std::pair<const char*, const char*>> where = {
      {Op::kChat, {"/v1/chat/completions", "openai chat: parse failed"}},
      {Op::kComplete, {"/v1/completions", "openai completion: parse failed"}},
      {Op::kEmbed, {"/v1/embeddings", "openai embedding: parse failed"}},
  };
  OpenAiProvider provider(rt.executor(), engine.base_url(), "k");
  for (const auto& c : cases) {
    const auto& [path, top] = where.at(c.op);
    engine.set_json(path, c.body);
    auto out = call(rt, provider, c.op);
    ASSERT_TRUE(out.error) << c.body;
    EXPECT_EQ(out.error->chain(), std::string(top) + ": " + c.cause) << c.body;
  }
  engine.set("/v1/embeddings", Reply(200, "not json"));
  auto out = call(rt, provider, Op::kEmbed);
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->top(), "openai embedding: parse failed");
}

TEST_F(OpenAiProviderTest, FailuresNameTheStageAndNeverTheKey) {
  const std::string key = "sk-secret-key-4711";
  Reply refused_key =
      Reply::json(401, R"({"error":{"message":"Incorrect API key provided: sk-secr***4711"})");
  refused_key.declared_length = 1 << 20;  // never finishes: must not be read
  for (const char* path : {"/v1/chat/completions", "/v1/completions", "/v1/embeddings"}) {
    engine.set(path, refused_key);
  }
  OpenAiProvider provider(rt.executor(), engine.base_url(), key);
  OpenAiProvider refused(rt.executor(), testing::refused_base_url(rt.executor()), key);
  const struct {
    Op op;
    const char* status_top;
    const char* request_top;
  } cases[] = {
      {Op::kChat, "openai chat: non-2xx status", "openai chat: request failed"},
      {Op::kComplete, "openai completion: non-2xx status", "openai completion: request failed"},
      {Op::kEmbed, "openai embedding: non-2xx status", "openai embedding: request failed"},
  };
  for (const auto& c : cases) {
    auto out = call(rt, provider, c.op);
    ASSERT_TRUE(out.error) << op_name(c.op);
    EXPECT_EQ(out.error->chain(), std::string(c.status_top) + ": HTTP status 401");

    out = call(rt, refused, c.op);
    ASSERT_TRUE(out.error) << op_name(c.op);
    EXPECT_EQ(out.error->top(), c.request_top);
    EXPECT_GT(out.error->messages().size(), 1u);
    EXPECT_EQ(out.error->chain().find(key), std::string::npos) << out.error->chain();
  }
}

// A body is written whole before anything is sent: text that is not UTF-8 (in any string the
// body carries) fails the call at the request stage, and no request reaches the engine.
TEST(ProvidersTest, TextThatIsNotUtf8IsNeverSent) {
  Runtime rt;
  ScriptedModelServer engine{rt.executor()};
  OllamaProvider ollama(rt.executor(), engine.base_url());
  OpenAiProvider openai(rt.executor(), engine.base_url(), "sk-test");
  const std::string bad = "caf\xe9";  // Latin-1, cut off
  Args in_model;
  in_model.model = bad;
  Args in_message;
  in_message.messages = {{"user", "fine"}, {"user", bad}};
  Args in_text;
  in_text.text = bad;
  const struct {
    Op op;
    const Args& args;
    const char* ollama_top;
    const char* openai_top;
  } cases[] = {
      {Op::kComplete, in_model, "ollama generate: request failed",
       "openai completion: request failed"},
      {Op::kChat, in_message, "ollama chat: request failed", "openai chat: request failed"},
      {Op::kComplete, in_text, "ollama generate: request failed",
       "openai completion: request failed"},
      {Op::kEmbed, in_text, "ollama embedding: request failed", "openai embedding: request failed"},
  };
  for (const auto& c : cases) {
    for (const auto& [out, top] : {std::pair(call(rt, ollama, c.op, c.args), c.ollama_top),
                                   std::pair(call(rt, openai, c.op, c.args), c.openai_top)}) {
      ASSERT_TRUE(out.error) << top;
      EXPECT_EQ(out.error->top(), top);
      ASSERT_GE(out.error->messages().size(), 3u) << out.error->chain();
      EXPECT_EQ(out.error->messages()[1], "writing the request body");
      EXPECT_NE(out.error->chain().find("UTF-8"), std::string::npos) << out.error->chain();
    }
  }
  EXPECT_TRUE(engine.requests().empty());
}

TEST(AiEngineTest, BuildsOnlyTheProviderOfItsKind) {
  Runtime rt;
  for (AiProviderKind kind : {AiProviderKind::kOpenAi, AiProviderKind::kOllama}) {
    AiEngineSettings settings;
    settings.provider = kind;
    auto engine = AiEngine::create(rt.executor(), settings);
    ASSERT_TRUE(engine.ok());
    EXPECT_EQ((*engine)->kind(), kind);
    EXPECT_EQ((*engine)->openai() != nullptr, kind == AiProviderKind::kOpenAi);
    EXPECT_EQ((*engine)->ollama() != nullptr, kind == AiProviderKind::kOllama);
  }
}

TEST(AiEngineTest, BuildsEachProviderFromItsSettings) {
  Runtime rt;
  AiEngineSettings settings;
  settings.provider = AiProviderKind::kOpenAi;
  auto defaults = AiEngine::create(rt.executor(), settings);
  ASSERT_TRUE(defaults.ok());
  EXPECT_EQ((*defaults)->openai()->base_url(), "https://api.openai.com");
  EXPECT_EQ((*defaults)->openai()->http().options().timeout, 120s);

  settings.provider = AiProviderKind::kOllama;
  settings.ollama_url = "http://127.0.0.1:11434//";
  auto ollama = AiEngine::create(rt.executor(), settings);
  ASSERT_TRUE(ollama.ok());
  EXPECT_EQ((*ollama)->ollama()->base_url(), "http://127.0.0.1:11434");
  EXPECT_EQ((*ollama)->ollama()->http().options().timeout, 300s);
}

TEST(AiEngineTest, ForwardsToTheChosenProviderWithTheConfiguredOrPlaceholderKey) {
  Runtime rt;
  ScriptedModelServer engine(rt.executor());
  engine.set_json("/v1/chat/completions", kOpenAiChatOk);
  engine.set_json("/api/embeddings", kOllamaEmbeddingOk);
  AiEngineSettings settings;
  settings.openai_placeholder_key = "placeholder-for-tests";
  settings.provider = AiProviderKind::kOpenAi;
  settings.openai_base_url = engine.base_url() + "/";
  const struct {
    std::optional<std::string> key;
    const char* header;  // as the server reads it (trailing white space is not part of a value)
  } keys[] = {
      {std::nullopt, "Bearer placeholder-for-tests"}, {"", "Bearer"}, {"sk-1", "Bearer sk-1"}};
  for (const auto& k : keys) {
    settings.openai_api_key = k.key;
    auto built = AiEngine::create(rt.executor(), settings);
    ASSERT_TRUE(built.ok());
    std::vector<ChatMessage> messages{{"user", "hi"}};
    auto r = rt.block_on((*built)->chat("gpt-x", messages, std::nullopt, std::nullopt));
    ASSERT_TRUE(r.ok()) << r.error().chain();
    EXPECT_EQ(r->text, "hello");
    const auto req = engine.requests().back();
    EXPECT_EQ(req.target, "/v1/chat/completions");
    ASSERT_NE(req.header("authorization"), nullptr);
    EXPECT_EQ(*req.header("authorization"), k.header);
  }

  settings.provider = AiProviderKind::kOllama;
  settings.ollama_url = engine.base_url() + "//";
  auto built = AiEngine::create(rt.executor(), settings);
  ASSERT_TRUE(built.ok());
  auto r = rt.block_on((*built)->embed("nomic", "text"));
  ASSERT_TRUE(r.ok()) << r.error().chain();
  EXPECT_EQ(r->embedding, (std::vector<double>{0.5, -1.25, 3}));
  EXPECT_EQ(engine.requests().back().target, "/api/embeddings");
  EXPECT_EQ(engine.requests().back().header("authorization"), nullptr);
}

}  // namespace
}  // namespace zv
