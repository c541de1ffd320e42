// Both providers against a scripted model server on loopback. Each behaviour is written once
// and runs for each provider's description: where its operations post, the exact bodies it
// writes, the answers its service gives and how it names its failures.

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>
#include <variant>

#include "ai_engine/engine.h"
#include "platform/timeout.h"
#include "tests/support/ai_test_server.h"
#include "tests/support/refused_address.h"

namespace zv {
namespace {

using namespace std::chrono_literals;
using devnet::Reply;
using testing::ScriptedModelServer;

enum class Op { kChat, kComplete, kEmbed };
constexpr Op kOps[] = {Op::kChat, Op::kComplete, Op::kEmbed};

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

Args limited(std::optional<std::uint32_t> max_tokens, std::optional<float> temperature) {
  Args a;
  a.max_tokens = max_tokens;
  a.temperature = temperature;
  return a;
}

using AnyProvider = std::variant<OllamaProvider, OpenAiProvider>;

template <class Provider>
Awaitable<Outcome> run_call(const Provider& p, Op op, Args a) {
  Outcome out;
  if (op == Op::kEmbed) {
    auto r = co_await p.embed(a.model, a.text);
    if (r) {
      out.embedding = *r;
    } else {
      out.error = r.error();
    }
    co_return out;
  }
  Result<InferenceResult> r;
  if (op == Op::kChat) {
    r = co_await p.chat(a.model, a.messages, a.max_tokens, a.temperature);
  } else {
    r = co_await p.complete(a.model, a.text, a.max_tokens, a.temperature);
  }
  if (r) {
    out.inference = *r;
  } else {
    out.error = r.error();
  }
  co_return out;
}

Awaitable<Outcome> start_call(const AnyProvider& p, Op op, const Args& a) {
  return std::visit([&](const auto& provider) { return run_call(provider, op, a); }, p);
}

Outcome call(Runtime& rt, const AnyProvider& p, Op op, const Args& a = Args()) {
  return rt.block_on(start_call(p, op, a));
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

constexpr const char* kOpenAiChatOk =
    R"({"id":"c1","choices":[{"index":0,"message":{"role":"assistant","content":"hello"}}],)"
    R"("usage":{"prompt_tokens":9,"completion_tokens":1,"total_tokens":10}})";
constexpr const char* kOpenAiCompletionOk = R"({"choices":[{"text":"because"},{"text":"ignored"}],)"
                                            R"("usage":{"prompt_tokens":3,"completion_tokens":2}})";
constexpr const char* kOpenAiEmbeddingOk =
    R"({"data":[{"embedding":[0.25,-2]},{"embedding":[9]}],"usage":{"prompt_tokens":7}})";

// The calls whose request bodies are checked, made on every provider. A name reads
// "<operation>[/none: no messages, /2 messages][/nN: max_tokens N][/tX: temperature X]".
struct BodyCall {
  std::string name;
  Op op;
  Args args;
};

std::vector<BodyCall> body_calls() {
  Args two_messages = limited(0, 1.1f);
  two_messages.messages = {{"system", "be \"brief\""}, {"user", "h\u00e9"}};
  Args no_messages;
  no_messages.messages.clear();
  Args no_messages_limited = limited(64, 0.7f);
  no_messages_limited.messages.clear();
  return {
      {"complete", Op::kComplete, Args()},
      {"complete/t0.7", Op::kComplete, limited(std::nullopt, 0.7f)},
      {"complete/n64/t0.7", Op::kComplete, limited(64, 0.7f)},
      {"chat", Op::kChat, Args()},
      {"chat/t0.2", Op::kChat, limited(std::nullopt, 0.2f)},
      {"chat/n128", Op::kChat, limited(128, std::nullopt)},
      {"chat/2 messages/n0/t1.1", Op::kChat, two_messages},
      {"chat/none", Op::kChat, no_messages},
      {"chat/none/n64/t0.7", Op::kChat, no_messages_limited},
      {"embed/n64/t0.7", Op::kEmbed, limited(64, 0.7f)},  // an embedding takes neither
  };
}

struct Endpoint {
  std::string path;         // where the operation posts
  std::string name;         // what its failures start with: "<name>: request failed"
  std::string good_answer;  // a well-formed answer, scripted before every test
};

// An answer and what the call returns for it: `inference` for chat and completion, `embedding`
// for an embedding.
struct AnswerCase {
  Op op;
  std::string body;
  InferenceResult inference;
  EmbeddingResult embedding;
};

// An answer that is JSON but does not fit, and the decoder's description of why.
struct DecodeFailure {
  Op op;
  std::string body;
  std::string cause;
};

// What the suite knows about one provider.
struct ProviderProfile {
  std::string name;  // the instance's name in the test's name
  AiProviderKind kind;
  std::optional<std::string> key;  // sent as "Authorization: Bearer <key>"; none: no header
  std::map<Op, Endpoint> endpoints;
  std::string parse_stage;  // the stage's message after "<name>: " when an answer does not fit
  std::map<std::string, std::string> bodies;  // the body of each of body_calls(), by its name
  std::vector<AnswerCase> answers;
  std::vector<DecodeFailure> undecodable;
  // How the service refuses a call: a status, and the start of a body that never ends.
  unsigned refusal_status = 0;
  std::string refusal_body;
};

void PrintTo(const ProviderProfile& profile, std::ostream* os) { *os << profile.name; }

ProviderProfile ollama_profile() {
  ProviderProfile s;
  s.name = "Ollama";
  s.kind = AiProviderKind::kOllama;
  s.endpoints = {
      {Op::kChat, {"/api/chat", "ollama chat", kOllamaChatOk}},
      {Op::kComplete, {"/api/generate", "ollama generate", kOllamaGenerateOk}},
      {Op::kEmbed, {"/api/embeddings", "ollama embedding", kOllamaEmbeddingOk}},
  };
  s.parse_stage = "failed to parse response";
  s.bodies = {
      {"complete", R"({"model":"m","prompt":"Why?","stream":false,"options":{}})"},
      {"complete/t0.7",
       R"({"model":"m","prompt":"Why?","stream":false,"options":{"temperature":0.7}})"},
      {"complete/n64/t0.7", R"({"model":"m","prompt":"Why?","stream":false,)"
                            R"("options":{"num_predict":64,"temperature":0.7}})"},
      {"chat", R"({"model":"m","messages":[{"role":"user","content":"hi"}],"stream":false,)"
               R"("options":{}})"},
      {"chat/t0.2", R"({"model":"m","messages":[{"role":"user","content":"hi"}],"stream":false,)"
                    R"("options":{"temperature":0.2}})"},
      {"chat/n128", R"({"model":"m","messages":[{"role":"user","content":"hi"}],"stream":false,)"
                    R"("options":{"num_predict":128}})"},
      {"chat/2 messages/n0/t1.1",
       R"({"model":"m","messages":[{"role":"system","content":"be \"brief\""},)"
       R"({"role":"user","content":"hé"}],"stream":false,)"
       R"("options":{"num_predict":0,"temperature":1.1}})"},
      {"chat/none", R"({"model":"m","messages":[],"stream":false,"options":{}})"},
      {"chat/none/n64/t0.7", R"({"model":"m","messages":[],"stream":false,)"
                             R"("options":{"num_predict":64,"temperature":0.7}})"},
      {"embed/n64/t0.7", R"({"model":"m","prompt":"Why?"})"},
  };
  s.answers = {
      {Op::kChat, kOllamaChatOk, {"hello", 12, 3}, {}},
      {Op::kComplete, kOllamaGenerateOk, {"because", 4, 2}, {}},
      {Op::kEmbed, kOllamaEmbeddingOk, {}, {{0.5, -1.25, 3}, 0, 0}},
      {Op::kEmbed, R"({"embedding":[0.5,-1.25,3,1e-7]})", {}, {{0.5, -1.25, 3, 1e-7}, 0, 0}},
      // Counts not reported are 0; an embedding never reports any, whatever the server adds.
      {Op::kComplete, R"({"response":"","done":true})", {"", 0, 0}, {}},
      {Op::kEmbed, R"({"embedding":[],"prompt_eval_count":5,"eval_count":7})", {}, {{}, 0, 0}},
      // Members the decoders do not read are ignored whatever they hold, a repetition
      // included, the way a real server's extra members (timings, a long `context` array) are.
      {Op::kComplete,
       R"({"done":true,"done":false,"context":[1,2,[3]],"response":"r",)"
       R"("extra":{"response":"not this","eval_count":null},"eval_count":5})",
       {"r", 0, 5},
       {}},
      {Op::kChat, R"({"model":"a","model":"b","message":{"content":"c"}})", {"c", 0, 0}, {}},
  };
  s.undecodable = {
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
  s.refusal_status = 404;
  s.refusal_body = R"({"error":"model 'm' not found, try pulling it first)";
  return s;
}

ProviderProfile openai_profile() {
  ProviderProfile s;
  s.name = "OpenAi";
  s.kind = AiProviderKind::kOpenAi;
  s.key = "sk-secret-key-4711";
  s.endpoints = {
      {Op::kChat, {"/v1/chat/completions", "openai chat", kOpenAiChatOk}},
      {Op::kComplete, {"/v1/completions", "openai completion", kOpenAiCompletionOk}},
      {Op::kEmbed, {"/v1/embeddings", "openai embedding", kOpenAiEmbeddingOk}},
  };
  s.parse_stage = "parse failed";
  // A member that was not given is left out, never written as null.
  s.bodies = {
      {"complete", R"({"model":"m","prompt":"Why?"})"},
      {"complete/t0.7", R"({"model":"m","prompt":"Why?","temperature":0.7})"},
      {"complete/n64/t0.7", R"({"model":"m","prompt":"Why?","max_tokens":64,"temperature":0.7})"},
      {"chat", R"({"model":"m","messages":[{"role":"user","content":"hi"}]})"},
      {"chat/t0.2",
       R"({"model":"m","messages":[{"role":"user","content":"hi"}],"temperature":0.2})"},
      {"chat/n128",
       R"({"model":"m","messages":[{"role":"user","content":"hi"}],"max_tokens":128})"},
      {"chat/2 messages/n0/t1.1",
       R"({"model":"m","messages":[{"role":"system","content":"be \"brief\""},)"
       R"({"role":"user","content":"hé"}],"max_tokens":0,"temperature":1.1})"},
      {"chat/none", R"({"model":"m","messages":[]})"},
      {"chat/none/n64/t0.7", R"({"model":"m","messages":[],"max_tokens":64,"temperature":0.7})"},
      {"embed/n64/t0.7", R"({"model":"m","input":"Why?"})"},
  };
  s.answers = {
      {Op::kChat, kOpenAiChatOk, {"hello", 9, 1}, {}},
      {Op::kComplete, kOpenAiCompletionOk, {"because", 3, 2}, {}},
      {Op::kEmbed, kOpenAiEmbeddingOk, {}, {{0.25, -2}, 7, 0}},
      // A tool call: content null, or absent, gives an empty text.
      {Op::kChat,
       R"({"choices":[{"message":{"role":"assistant","content":null,"tool_calls":[]}}]})",
       {"", 0, 0},
       {}},
      {Op::kChat, R"({"choices":[{"message":{}}],"usage":null})", {"", 0, 0}, {}},
      {Op::kChat, R"({"choices":[],"usage":{"prompt_tokens":4}})", {"", 4, 0}, {}},
      {Op::kComplete, R"({"choices":[]})", {"", 0, 0}, {}},
      {Op::kEmbed, R"({"data":[],"usage":{"completion_tokens":2}})", {}, {{}, 0, 2}},
      // Members not read may hold anything, and be given twice.
      {Op::kComplete,
       R"({"id":1,"id":2,"model":null,"choices":[{"text":"t"}],"system_fingerprint":[{}]})",
       {"t", 0, 0},
       {}},
  };
  s.undecodable = {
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
  // The service's own text names the key (masked); it must never be read, let alone passed on.
  s.refusal_status = 401;
  s.refusal_body = R"({"error":{"message":"Incorrect API key provided: sk-secr***4711"})";
  return s;
}

class ProviderTest : public ::testing::TestWithParam<ProviderProfile> {
 protected:
  ProviderTest() {
    for (const auto& [op, endpoint] : profile().endpoints) {
      engine.set_json(endpoint.path, endpoint.good_answer);
    }
  }

  [[nodiscard]] const ProviderProfile& profile() const { return GetParam(); }
  [[nodiscard]] const Endpoint& at(Op op) const { return profile().endpoints.at(op); }
  // The outermost message of a failure of `op` at `stage`.
  [[nodiscard]] std::string top(Op op, std::string_view stage) const {
    return at(op).name + ": " + std::string(stage);
  }
  void script_all(const Reply& reply) {
    for (const auto& [op, endpoint] : profile().endpoints) engine.set(endpoint.path, reply);
  }

  // The provider of this test's kind at `base_url`, with its own default options unless given.
  [[nodiscard]] AnyProvider make(const std::string& base_url,
                                 const std::optional<HttpClient::Options>& options = std::nullopt) {
    if (profile().kind == AiProviderKind::kOllama) {
      return AnyProvider(std::in_place_type<OllamaProvider>, rt.executor(), base_url,
                         options.value_or(OllamaProvider::default_options()));
    }
    return AnyProvider(std::in_place_type<OpenAiProvider>, rt.executor(), base_url,
                       profile().key.value_or(""),
                       options.value_or(OpenAiProvider::default_options()));
  }

  Runtime rt;
  ScriptedModelServer engine{rt.executor()};
};

TEST_P(ProviderTest, SendsTheExactBodiesToTheFixedPaths) {
  // However many "/" end the configured address, one separates it from the path.
  const AnyProvider provider = make(engine.base_url() + "///");
  const auto calls = body_calls();
  ASSERT_EQ(profile().bodies.size(), calls.size());
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const auto& c = calls[i];
    SCOPED_TRACE(c.name);
    const auto body = profile().bodies.find(c.name);
    ASSERT_NE(body, profile().bodies.end());
    auto out = call(rt, provider, c.op, c.args);
    ASSERT_FALSE(out.error) << out.error->chain();
    const auto requests = engine.requests();
    ASSERT_EQ(requests.size(), i + 1);  // one request a call, never retried
    const auto& req = requests.back();
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.target, at(c.op).path);
    EXPECT_EQ(req.body, body->second);
    ASSERT_NE(req.header("content-type"), nullptr);
    EXPECT_EQ(*req.header("content-type"), "application/json");
    if (profile().key) {
      ASSERT_NE(req.header("authorization"), nullptr);
      EXPECT_EQ(*req.header("authorization"), "Bearer " + *profile().key);
    } else {
      EXPECT_EQ(req.header("authorization"), nullptr);
    }
  }
}

TEST_P(ProviderTest, MapsAnswersToResults) {
  const AnyProvider provider = make(engine.base_url());
  for (const auto& c : profile().answers) {
    engine.set_json(at(c.op).path, c.body);
    auto out = call(rt, provider, c.op);
    ASSERT_FALSE(out.error) << c.body << ": " << out.error->chain();
    if (c.op == Op::kEmbed) {
      EXPECT_EQ(out.embedding, c.embedding) << c.body;
    } else {
      EXPECT_EQ(out.inference, c.inference) << c.body;
    }
  }
}

TEST_P(ProviderTest, UndecodableAnswersFailAtTheParseStage) {
  const AnyProvider provider = make(engine.base_url());
  for (const auto& c : profile().undecodable) {
    engine.set_json(at(c.op).path, c.body);
    auto out = call(rt, provider, c.op);
    ASSERT_TRUE(out.error) << c.body;
    EXPECT_EQ(out.error->chain(), top(c.op, profile().parse_stage) + ": " + c.cause) << c.body;
  }
}

// A body that is not JSON, one that breaks off, and a good answer whose only fault is invalid
// JSON in a member no decoder reads all fail at the parse stage, under the parser's or the
// client's description.
TEST_P(ProviderTest, AnswersThatAreNotJsonFailAtTheParseStage) {
  const AnyProvider provider = make(engine.base_url());
  for (Op op : kOps) {
    SCOPED_TRACE(op_name(op));
    const std::string& good = at(op).good_answer;
    Reply cut = Reply::json(200, good.substr(0, good.size() / 2));
    cut.declared_length = 400;
    cut.end_abruptly = true;
    const struct {
      const char* what;
      Reply reply;
      bool one_cause;  // the parser's description alone follows the stage
    } cases[] = {
        {"markup", Reply(200, "<html>busy</html>"), true},
        {"broken unread member", Reply::json(200, R"({"context":[1,2,}],)" + good.substr(1)), true},
        {"cut off", cut, false},
        {"nested 50,000 deep in an unread member",
         Reply::json(200, R"({"context":)" + std::string(50'000, '[') + std::string(50'000, ']') +
                              "," + good.substr(1)),
         true},
    };
    for (const auto& c : cases) {
      engine.set(at(op).path, c.reply);
      auto out = call(rt, provider, op);
      ASSERT_TRUE(out.error) << c.what;
      EXPECT_EQ(out.error->top(), top(op, profile().parse_stage)) << c.what;
      if (c.one_cause) {
        EXPECT_EQ(out.error->messages().size(), 2u) << c.what << ": " << out.error->chain();
      } else {
        EXPECT_GE(out.error->messages().size(), 2u) << c.what << ": " << out.error->chain();
      }
    }
  }
}

// An error status ends the call at once: the body (here one that never finishes) is not read,
// the service's text is not passed on, and the connection is dropped rather than kept for reuse.
TEST_P(ProviderTest, AnErrorStatusIsReportedWithoutReadingTheBody) {
  Reply endless = Reply::json(profile().refusal_status, profile().refusal_body);
  endless.declared_length = 1 << 20;
  script_all(endless);
  const AnyProvider provider = make(engine.base_url(), quick(60s));
  std::size_t n = 0;
  for (Op op : kOps) {
    SCOPED_TRACE(op_name(op));
    auto out = call(rt, provider, op);
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->chain(), top(op, "non-2xx status") + ": HTTP status " +
                                      std::to_string(profile().refusal_status));
    EXPECT_EQ(out.error->http_status(), profile().refusal_status);
    ++n;
    EXPECT_TRUE(
        engine.server().wait_until([&] { return engine.server().connections_closed() == n; }));
  }
}

TEST_P(ProviderTest, NoAnswerFailsAtTheRequestStage) {
  // A stopped server: every operation fails at once, with the transport error as the cause,
  // and the key appears nowhere in it.
  const AnyProvider refused = make(testing::refused_base_url(rt.executor()));
  for (Op op : kOps) {
    SCOPED_TRACE(op_name(op));
    auto out = call(rt, refused, op);
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->top(), top(op, "request failed"));
    EXPECT_GT(out.error->messages().size(), 1u);
    EXPECT_NE(out.error->chain().find("connection refused"), std::string::npos)
        << out.error->chain();
    EXPECT_FALSE(out.error->is_timeout());
    if (profile().key) {
      EXPECT_EQ(out.error->chain().find(*profile().key), std::string::npos) << out.error->chain();
    }
  }

  // A server that never answers: the client's time limit ends the call at the same stage.
  Reply silent;
  silent.never_answer = true;
  script_all(silent);
  const AnyProvider slow = make(engine.base_url(), quick(200ms));
  for (Op op : kOps) {
    SCOPED_TRACE(op_name(op));
    auto out = call(rt, slow, op);
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->top(), top(op, "request failed"));
    EXPECT_TRUE(out.error->is_timeout()) << out.error->chain();
  }
}

TEST_P(ProviderTest, AbandoningACallClosesItsConnection) {
  Reply silent;
  silent.never_answer = true;
  script_all(silent);
  const AnyProvider provider = make(engine.base_url());
  std::size_t n = 0;
  for (Op op : kOps) {
    SCOPED_TRACE(op_name(op));
    const Args args;
    auto raced = rt.block_on(with_timeout(start_call(provider, op, args), 100ms));
    EXPECT_FALSE(raced.has_value());
    ++n;
    EXPECT_TRUE(
        engine.server().wait_until([&] { return engine.server().connections_closed() == n; }));
  }
}

TEST_P(ProviderTest, ConcurrentCallsShareOneClientAndReuseConnections) {
  const AnyProvider provider = make(engine.base_url());
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(call(rt, provider, Op::kChat).error);
  EXPECT_EQ(engine.server().connections_accepted(), 1u);

  std::vector<std::thread> threads;
  threads.reserve(8);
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

// A body is written whole before anything is sent: text that is not UTF-8 (in any string the
// body carries) fails the call at the request stage, and no request reaches the engine.
TEST_P(ProviderTest, TextThatIsNotUtf8IsNeverSent) {
  const AnyProvider provider = make(engine.base_url());
  const std::string bad = "caf\xe9";  // Latin-1, cut off
  Args in_model;
  in_model.model = bad;
  Args in_content;
  in_content.messages = {{"user", "fine"}, {"user", bad}};
  Args in_role;
  in_role.messages = {{bad, "fine"}};
  Args in_text;
  in_text.text = bad;
  const struct {
    Op op;
    const Args& args;
  } cases[] = {
      {Op::kComplete, in_model}, {Op::kChat, in_content}, {Op::kChat, in_role},
      {Op::kComplete, in_text},  {Op::kEmbed, in_text},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(op_name(c.op));
    auto out = call(rt, provider, c.op, c.args);
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->top(), top(c.op, "request failed"));
    ASSERT_GE(out.error->messages().size(), 3u) << out.error->chain();
    EXPECT_EQ(out.error->messages()[1], "writing the request body");
    EXPECT_NE(out.error->chain().find("UTF-8"), std::string::npos) << out.error->chain();
  }
  EXPECT_TRUE(engine.requests().empty());
}

INSTANTIATE_TEST_SUITE_P(Providers, ProviderTest,
                         ::testing::Values(ollama_profile(), openai_profile()),
                         [](const ::testing::TestParamInfo<ProviderProfile>& info) {
                           return info.param.name;
                         });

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
