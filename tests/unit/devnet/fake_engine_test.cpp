#include "devnet/src/fake_engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "platform/clock.h"
#include "platform/http_client.h"
#include "platform/json.h"

namespace zv::devnet {
namespace {

using namespace std::chrono_literals;

constexpr char kModel[] = "qwen2.5:0.5b";

json parse(const std::string& text) {
  auto value = json::parse(text, nullptr, false);
  EXPECT_FALSE(value.is_discarded()) << text;
  return value;
}

// Splits a streamed body into its lines (without the line feeds).
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    auto end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

Awaitable<Result<std::vector<std::string>>> read_pieces(HttpClient* client, std::string url,
                                                        std::string body) {
  HttpRequest request("POST", std::move(url));
  request.body = std::move(body);
  auto opened = co_await client->open(std::move(request));
  if (!opened) co_return std::move(opened).error();
  std::vector<std::string> pieces;
  for (;;) {
    auto piece = co_await (*opened)->next();
    if (!piece) co_return std::move(piece).error();
    if (!*piece) break;
    pieces.push_back(std::move(**piece));
  }
  co_return pieces;
}

class FakeEngineTest : public ::testing::Test {
 protected:
  Runtime rt;
  HttpClient client{rt.executor(), limit(10s)};

  static HttpClient::Options limit(std::chrono::milliseconds ms) {
    HttpClient::Options o;
    o.timeout = ms;
    return o;
  }

  Result<HttpResponse> post(const FakeEngine& engine, const std::string& path, std::string body,
                            std::vector<HttpHeader> headers = std::vector<HttpHeader>()) {
    return rt.block_on(client.post(engine.base_url() + path, std::move(body), std::move(headers)));
  }

  // A request that must get an answer; the test stops when the transport fails.
  HttpResponse answer(const FakeEngine& engine, const std::string& path, std::string body,
                      std::vector<HttpHeader> headers = std::vector<HttpHeader>()) {
    auto res = post(engine, path, std::move(body), std::move(headers));
    if (!res.ok()) {
      ADD_FAILURE() << path << ": " << res.error().chain();
      return {};
    }
    return std::move(res).value();
  }

  HttpResponse get(const FakeEngine& engine, const std::string& path) {
    auto res = rt.block_on(client.get(engine.base_url() + path));
    if (!res.ok()) {
      ADD_FAILURE() << path << ": " << res.error().chain();
      return {};
    }
    return std::move(res).value();
  }

  std::vector<std::string> listed(const FakeEngine& engine) {
    std::vector<std::string> names;
    const auto body = parse(get(engine, "/api/tags").body);
    for (const auto& m : body.at("models")) names.push_back(m.at("name").get<std::string>());
    return names;
  }
};

// --- Deterministic texts -----------------------------------------------------------------------

TEST(FakeEngineText, TokensAreWordsAndSinglePunctuation) {
  struct Case {
    std::string text;
    std::vector<std::string> tokens;
  };
  const Case cases[] = {
      {"", {}},
      {" \t\n ", {}},
      {"Hello, world!", {"Hello", ",", "world", "!"}},
      {"[zv-devnet engine]", {"[", "zv", "-", "devnet", "engine", "]"}},
      {"x=1.5", {"x", "=", "1", ".", "5"}},
      {"snake_case  42", {"snake_case", "42"}},
      {"naïve café—ok", {"naïve", "café—ok"}},  // bytes of UTF-8 characters stay together
  };
  for (const auto& c : cases) {
    const auto tokens = FakeEngine::tokenize(c.text);
    EXPECT_EQ(std::vector<std::string>(tokens.begin(), tokens.end()), c.tokens) << c.text;
    EXPECT_EQ(FakeEngine::count_tokens(c.text), c.tokens.size()) << c.text;
  }
}

TEST(FakeEngineText, FirstTokensCutsAtTheEndOfATokenAndKeepsShortTexts) {
  struct Case {
    std::string text;
    std::size_t limit;
    std::string expected;
  };
  const Case cases[] = {
      {"one, two three", 2, "one,"},
      {"one, two three", 3, "one, two"},
      {"one, two three ", 4, "one, two three "},  // not more tokens than the limit: unchanged
      {"one", 0, ""},
      {"  café au lait", 1, "  café"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FakeEngine::first_tokens(c.text, c.limit), c.expected) << c.text << " / " << c.limit;
  }
}

// --- Ollama -------------------------------------------------------------------------------------

// A model is loaded by the first request that needs it, which waits the load time (told as
// its load_duration); then it stays loaded for its keep-alive. A request without a prompt only
// loads it.
TEST_F(FakeEngineTest, AModelIsLoadedOnceAndStaysForItsKeepAlive) {
  FakeEngine::Options o;
  o.load_time = 200ms;
  FakeEngine engine(rt.executor(), o);
  const std::string a = FakeEngine::default_models()[0].name;
  const std::string b = FakeEngine::default_models()[1].name;
  const auto generate = [&](const std::string& model, const std::string& extra = "") {
    return R"({"model":")" + model + R"(","prompt":"hi","stream":false)" + extra + "}";
  };
  const struct {
    const char* name;
    std::string body;
    std::uint64_t load_ns;  // 0: answered by a model already loaded
    const char* done_reason;
  } steps[] = {
      {"first request for a", generate(a), 200'000'000, "stop"},
      {"a again", generate(a), 0, "stop"},
      {"load b", R"({"model":")" + b + R"(","stream":false})", 200'000'000, "load"},
      {"b after its load", generate(b), 0, "stop"},
      {"a, kept for no time", generate(a, R"(,"keep_alive":"0s")"), 0, "stop"},
      {"a once its keep-alive has run out", generate(a), 200'000'000, "stop"},
  };
  EXPECT_FALSE(engine.wait_until_loaded(a, 0ms));
  for (const auto& step : steps) {
    const json body = parse(answer(engine, "/api/generate", step.body).body);
    EXPECT_EQ(body["done_reason"], step.done_reason) << step.name;
    if (std::string_view(step.done_reason) == "load") {
      EXPECT_EQ(body["response"], "") << step.name;
    } else {
      EXPECT_EQ(body["load_duration"], step.load_ns) << step.name;
    }
  }
  EXPECT_TRUE(engine.wait_until_loaded(b, 0ms));
}

TEST_F(FakeEngineTest, OllamaInferenceEchoesTheInputWithRealTokenCounts) {
  struct Case {
    std::string name;
    std::string path;
    std::string body;
    std::string text;  // expected answer text
    unsigned prompt_tokens;
    unsigned output_tokens;
    std::string done_reason;
  };
  const std::string echo = "[zv-devnet engine] echo of: Why is the sky blue?";
  const Case cases[] = {
      {"generate", "/api/generate",
       R"({"model":"qwen2.5:0.5b","prompt":"Why is the sky blue?","stream":false,"options":{}})",
       echo, 6, 15, "stop"},
      {"generate cut by num_predict", "/api/generate",
       R"({"model":"qwen2.5:0.5b","prompt":"Why is the sky blue?","stream":false,)"
       R"("options":{"num_predict":11,"temperature":0.7}})",
       "[zv-devnet engine] echo of: Why is", 6, 11, "length"},
      {"chat answers the last user message", "/api/chat",
       R"({"model":"qwen2.5:1.5b","messages":[{"role":"system","content":"Be brief."},)"
       R"({"role":"user","content":"Hi!"},{"role":"assistant","content":"Hello."},)"
       R"({"role":"user","content":"Why is the sky blue?"}],"stream":false,"options":{}})",
       echo, 3 + 2 + 2 + 6, 15, "stop"},
      {"chat with a limit above the answer", "/api/chat",
       R"({"model":"qwen2.5:1.5b","messages":[{"role":"user","content":"Why is the sky blue?"}],)"
       R"("stream":false,"options":{"num_predict":128}})",
       echo, 6, 15, "stop"},
      // (An empty prompt only loads the model, as the real server does.)
      {"model without a tag is :latest", "/api/generate",
       R"({"model":"tiny","prompt":"Hi","stream":false,"options":{}})",
       "[zv-devnet engine] echo of: Hi", 1, 10, "stop"},
  };
  FakeEngine::Options options;
  options.models.emplace_back("tiny:latest");
  FakeEngine engine(rt.executor(), options);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto res = answer(engine, c.path, c.body);
    ASSERT_EQ(res.status, 200u) << res.body;
    ASSERT_NE(res.header("Content-Type"), nullptr);
    EXPECT_EQ(*res.header("Content-Type"), "application/json");
    const auto body = parse(res.body);
    const bool chat = c.path == "/api/chat";
    EXPECT_EQ(body.at("model"), parse(c.body).at("model"));
    EXPECT_EQ(chat ? body.at("message").at("content") : body.at("response"), c.text);
    if (chat) {
      EXPECT_EQ(body.at("message").at("role"), "assistant");
    }
    EXPECT_EQ(body.at("prompt_eval_count"), c.prompt_tokens);
    EXPECT_EQ(body.at("eval_count"), c.output_tokens);
    EXPECT_EQ(body.at("done"), true);
    EXPECT_EQ(body.at("done_reason"), c.done_reason);
  }
}

TEST_F(FakeEngineTest, EmbeddingsAreDeterministicPerModelAndInputOnBothApis) {
  FakeEngine::Options options;
  options.embedding_dimension = 5;
  FakeEngine engine(rt.executor(), options);
  auto ollama = [&](const std::string& model, const std::string& prompt) {
    const auto res =
        answer(engine, "/api/embeddings", json{{"model", model}, {"prompt", prompt}}.dump());
    EXPECT_EQ(res.status, 200u) << res.body;
    return parse(res.body).at("embedding").get<std::vector<double>>();
  };
  const auto first = ollama(kModel, "hello world");
  ASSERT_EQ(first.size(), 5u);
  for (double v : first) {
    EXPECT_GE(v, -1.0);
    EXPECT_LE(v, 1.0);
  }
  EXPECT_EQ(ollama(kModel, "hello world"), first);
  EXPECT_NE(ollama(kModel, "hello world!"), first);
  EXPECT_NE(ollama("qwen2.5:1.5b", "hello world"), first);
  EXPECT_EQ(ollama(kModel, ""), std::vector<double>()) << "an empty prompt has no vector";

  const auto res =
      answer(engine, "/v1/embeddings", R"({"model":"qwen2.5:0.5b","input":"hello world"})");
  ASSERT_EQ(res.status, 200u) << res.body;
  const auto body = parse(res.body);
  ASSERT_EQ(body.at("data").size(), 1u);
  EXPECT_EQ(body.at("data")[0].at("embedding").get<std::vector<double>>(), first);
  EXPECT_EQ(body.at("usage").at("prompt_tokens"), 2);
  EXPECT_FALSE(body.at("usage").contains("completion_tokens"));
}

TEST_F(FakeEngineTest, RequestsItCannotServeGetTheServersErrorAnswers) {
  struct Case {
    std::string name;
    std::string method;
    std::string path;
    std::string body;
    unsigned status;
    std::string exact_body;  // when not empty
    std::string error_code;  // OpenAI error code, when not empty
  };
  const Case cases[] = {
      {"generate, unknown model", "POST", "/api/generate",
       R"({"model":"nope:1b","prompt":"x","stream":false,"options":{}})", 404,
       R"({"error":"model 'nope:1b' not found"})", ""},
      {"chat, unknown model", "POST", "/api/chat",
       R"({"model":"nope:1b","messages":[],"stream":false,"options":{}})", 404,
       R"({"error":"model 'nope:1b' not found"})", ""},
      {"embeddings, unknown model", "POST", "/api/embeddings", R"({"model":"nope","prompt":"x"})",
       404, R"({"error":"model 'nope' not found"})", ""},
      {"a tagged name is not another tag", "POST", "/api/generate",
       R"({"model":"qwen2.5:7b","prompt":"x","stream":false,"options":{}})", 404,
       R"({"error":"model 'qwen2.5:7b' not found"})", ""},
      {"generate without stream", "POST", "/api/generate",
       R"({"model":"qwen2.5:0.5b","prompt":"x","options":{}})", 400, "", ""},
      {"chat streaming", "POST", "/api/chat",
       R"({"model":"qwen2.5:0.5b","messages":[],"stream":true,"options":{}})", 400, "", ""},
      {"body not JSON", "POST", "/api/generate", R"({"model":)", 400, "", ""},
      {"fractional num_predict", "POST", "/api/generate",
       R"({"model":"qwen2.5:0.5b","prompt":"x","stream":false,"options":{"num_predict":1.5}})", 400,
       "", ""},
      {"openai chat, unknown model", "POST", "/v1/chat/completions",
       R"({"model":"gpt-x","messages":[{"role":"user","content":"x"}]})", 404, "",
       "model_not_found"},
      {"openai negative max_tokens", "POST", "/v1/completions",
       R"({"model":"qwen2.5:0.5b","prompt":"x","max_tokens":-1})", 400, "", ""},
      {"openai streaming", "POST", "/v1/completions",
       R"({"model":"qwen2.5:0.5b","prompt":"x","stream":true})", 400, "", ""},
      {"wrong method", "GET", "/api/generate", "", 405, "", ""},
      {"unknown path", "GET", "/api/nothing", "", 404, "404 page not found", ""},
  };
  FakeEngine engine(rt.executor());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest request(c.method, engine.base_url() + c.path);
    if (!c.body.empty()) request.body = c.body;
    auto res = rt.block_on(client.send(std::move(request)));
    ASSERT_TRUE(res.ok()) << res.error().chain();
    EXPECT_EQ(res->status, c.status) << res->body;
    if (!c.exact_body.empty()) {
      EXPECT_EQ(res->body, c.exact_body);
    }
    if (!c.error_code.empty()) {
      EXPECT_EQ(parse(res->body).at("error").at("code"), c.error_code);
    }
  }
}

// --- OpenAI-compatible --------------------------------------------------------------------------

TEST_F(FakeEngineTest, OpenAiAnswersCarryChoicesUsageAndVectors) {
  struct Case {
    std::string name;
    std::string path;
    std::string body;
    std::string text;  // choice text or message content
    unsigned prompt_tokens;
    unsigned completion_tokens;
    std::string finish_reason;
  };
  const Case cases[] = {
      {"completion", "/v1/completions", R"({"model":"qwen2.5:0.5b","prompt":"Say hi."})",
       "[zv-devnet engine] echo of: Say hi.", 3, 12, "stop"},
      {"completion cut by max_tokens", "/v1/completions",
       R"({"model":"qwen2.5:0.5b","prompt":"Say hi.","max_tokens":4,"temperature":0.7})",
       "[zv-devnet", 3, 4, "length"},
      {"chat", "/v1/chat/completions",
       R"({"model":"qwen2.5:1.5b","messages":[{"role":"system","content":"Be brief."},)"
       R"({"role":"assistant","content":null},{"role":"user","content":"Say hi."}]})",
       "[zv-devnet engine] echo of: Say hi.", 3 + 0 + 3, 12, "stop"},
  };
  FakeEngine engine(rt.executor());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto res = answer(engine, c.path, c.body);
    ASSERT_EQ(res.status, 200u) << res.body;
    const auto body = parse(res.body);
    ASSERT_EQ(body.at("choices").size(), 1u);
    const auto& choice = body.at("choices")[0];
    if (c.path == "/v1/completions") {
      EXPECT_EQ(choice.at("text"), c.text);
      EXPECT_EQ(body.at("object"), "text_completion");
    } else {
      EXPECT_EQ(choice.at("message").at("content"), c.text);
      EXPECT_EQ(choice.at("message").at("role"), "assistant");
      EXPECT_EQ(body.at("object"), "chat.completion");
    }
    EXPECT_EQ(choice.at("finish_reason"), c.finish_reason);
    EXPECT_EQ(body.at("usage").at("prompt_tokens"), c.prompt_tokens);
    EXPECT_EQ(body.at("usage").at("completion_tokens"), c.completion_tokens);
    EXPECT_EQ(body.at("usage").at("total_tokens"), c.prompt_tokens + c.completion_tokens);
  }
}

TEST_F(FakeEngineTest, AConfiguredKeyGuardsOnlyTheOpenAiRoutesAndIsNeverEchoed) {
  struct Case {
    std::string name;
    std::optional<std::string> authorization;
    unsigned status;
  };
  const Case cases[] = {
      {"no header", std::nullopt, 401},
      {"right key", "Bearer sk-dev-123", 200},
      {"scheme in any case", "bearer sk-dev-123", 200},
      {"wrong key", "Bearer sk-live-999", 401},
      {"key with a suffix", "Bearer sk-dev-1234", 401},
      {"prefix of the key", "Bearer sk-dev-12", 401},
      {"two spaces", "Bearer  sk-dev-123", 401},
      {"another scheme", "Basic sk-dev-123", 401},
      {"empty", "", 401},
  };
  std::mutex log_mutex;
  std::vector<std::string> log;
  FakeEngine::Options options;
  options.api_key = "sk-dev-123";
  options.log = [&](const std::string& line) {
    std::lock_guard lock(log_mutex);
    log.push_back(line);
  };
  FakeEngine engine(rt.executor(), options);
  const std::string body = R"({"model":"qwen2.5:0.5b","prompt":"x"})";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<HttpHeader> headers;
    if (c.authorization) headers.push_back(HttpHeader{"Authorization", *c.authorization});
    const auto res = answer(engine, "/v1/completions", body, headers);
    EXPECT_EQ(res.status, c.status) << res.body;
    if (c.status == 401) {
      const auto error = parse(res.body).at("error");
      EXPECT_TRUE(error.at("message").is_string());
      EXPECT_EQ(error.at("type"), "invalid_request_error");
      EXPECT_EQ(res.body.find("sk-"), std::string::npos) << "a key was echoed: " << res.body;
    }
  }
  // The Ollama routes carry no key.
  EXPECT_EQ(answer(engine, "/api/generate",
                   R"({"model":"qwen2.5:0.5b","prompt":"x","stream":false,"options":{}})")
                .status,
            200u);
  engine.set_api_key(std::nullopt);
  EXPECT_EQ(answer(engine, "/v1/completions", body).status, 200u);

  std::lock_guard lock(log_mutex);
  ASSERT_EQ(log.size(), std::size(cases) + 2);
  EXPECT_EQ(log.front(), "POST /v1/completions -> 401");
  for (const auto& line : log) EXPECT_EQ(line.find("sk-"), std::string::npos) << line;
}

// --- Model list, version and pull ---------------------------------------------------------------

TEST_F(FakeEngineTest, TagsListTheConfiguredModelsWithTheirDetails) {
  FakeEngine::Options options;
  EngineModel model("qwen2.5:3b");
  model.size = 1929912432;
  options.models = {model, EngineModel("custom")};
  options.version = "9.9.9-dev";
  FakeEngine engine(rt.executor(), options);

  const auto body = parse(get(engine, "/api/tags").body);
  ASSERT_EQ(body.at("models").size(), 2u);
  const auto& first = body.at("models")[0];
  EXPECT_EQ(first.at("name"), "qwen2.5:3b");
  EXPECT_EQ(first.at("model"), "qwen2.5:3b");
  EXPECT_EQ(first.at("size"), 1929912432u);
  EXPECT_EQ(first.at("digest").get<std::string>().size(), 64u);
  EXPECT_TRUE(parse_rfc3339(first.at("modified_at").get<std::string>()).ok());
  EXPECT_EQ(first.at("details").at("parameter_size"), "3B");
  EXPECT_EQ(first.at("details").at("format"), "gguf");
  EXPECT_EQ(body.at("models")[1].at("name"), "custom:latest");

  engine.remove_model("custom");
  engine.add_model(EngineModel("qwen2.5:0.5b"));
  EXPECT_EQ(listed(engine), (std::vector<std::string>{"qwen2.5:3b", "qwen2.5:0.5b"}));
  engine.set_models({});
  EXPECT_EQ(get(engine, "/api/tags").body, R"({"models":[]})");
  EXPECT_EQ(get(engine, "/api/version").body, R"({"version":"9.9.9-dev"})");
}

TEST_F(FakeEngineTest, PullStreamsLayerProgressThenTheModelIsListedAndServed) {
  FakeEngine::Options options;
  options.instant = true;
  options.pull.progress_steps = 4;
  FakeEngine engine(rt.executor(), options);
  const std::string generate = R"({"model":"qwen2.5:3b","prompt":"x","stream":false,"options":{}})";
  EXPECT_EQ(answer(engine, "/api/generate", generate).status, 404u);

  auto pieces = rt.block_on(read_pieces(&client, engine.base_url() + "/api/pull",
                                        R"({"name":"qwen2.5:3b","stream":true})"));
  ASSERT_TRUE(pieces.ok()) << pieces.error().chain();
  std::string stream;
  for (const auto& p : *pieces) stream += p;
  ASSERT_FALSE(stream.empty());
  EXPECT_EQ(stream.back(), '\n');
  std::vector<json> lines;
  for (const auto& l : lines_of(stream)) lines.push_back(parse(l));

  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines.front(), json({{"status", "pulling manifest"}}));
  EXPECT_EQ(lines[lines.size() - 3], json({{"status", "verifying sha256 digest"}}));
  EXPECT_EQ(lines[lines.size() - 2], json({{"status", "writing manifest"}}));
  EXPECT_EQ(lines.back(), json({{"status", "success"}}));

  // Layer lines: "pulling <first 12 digits>", a constant total, completed growing to it.
  std::map<std::string, std::uint64_t> totals;
  std::map<std::string, std::uint64_t> completed;
  std::map<std::string, int> progress_lines;
  for (std::size_t i = 1; i + 3 < lines.size(); ++i) {
    const auto& l = lines[i];
    const auto digest = l.at("digest").get<std::string>();
    ASSERT_EQ(digest.rfind("sha256:", 0), 0u) << l;
    ASSERT_EQ(digest.size(), 7u + 64u);
    EXPECT_EQ(l.at("status"), "pulling " + digest.substr(7, 12));
    const auto total = l.at("total").get<std::uint64_t>();
    if (totals.count(digest)) {
      EXPECT_EQ(totals[digest], total) << l;
    }
    totals[digest] = total;
    if (l.contains("completed")) {
      const auto now = l.at("completed").get<std::uint64_t>();
      EXPECT_GE(now, completed[digest]) << l;
      EXPECT_LE(now, total) << l;
      completed[digest] = now;
      ++progress_lines[digest];
    } else {
      EXPECT_FALSE(completed.count(digest)) << "a layer's first line has no completed: " << l;
    }
  }
  ASSERT_EQ(totals.size(), 4u);
  std::uint64_t size = 0;
  int most_lines = 0;
  for (const auto& [digest, total] : totals) {
    EXPECT_EQ(completed[digest], total) << digest;
    size += total;
    most_lines = std::max(most_lines, progress_lines[digest]);
  }
  EXPECT_EQ(most_lines, 4) << "the model blob takes progress_steps lines";

  const auto tags = parse(get(engine, "/api/tags").body);
  const auto& models = tags.at("models");
  const auto it = std::find_if(models.begin(), models.end(),
                               [](const json& m) { return m.at("name") == "qwen2.5:3b"; });
  ASSERT_NE(it, models.end()) << tags;
  EXPECT_EQ(it->at("size"), size);
  EXPECT_EQ(answer(engine, "/api/generate", generate).status, 200u);

  // Without streaming the pull answers once, at its end.
  const auto whole = answer(engine, "/api/pull", R"({"name":"tiny","stream":false})");
  EXPECT_EQ(whole.body, R"({"status":"success"})");
  EXPECT_EQ(listed(engine).back(), "tiny:latest");
}

TEST_F(FakeEngineTest, PullCutIntoSmallPiecesCarriesTheSameLines) {
  FakeEngine::Options by_line;
  by_line.instant = true;
  FakeEngine::Options by_piece = by_line;
  by_piece.pull.chunk_bytes = 7;
  FakeEngine lines(rt.executor(), by_line);
  FakeEngine pieces(rt.executor(), by_piece);
  const std::string body = R"({"name":"qwen2.5:0.5b","stream":true})";
  auto a = rt.block_on(read_pieces(&client, lines.base_url() + "/api/pull", body));
  auto b = rt.block_on(read_pieces(&client, pieces.base_url() + "/api/pull", body));
  ASSERT_TRUE(a.ok() && b.ok());
  std::string whole_a;
  std::string whole_b;
  for (const auto& p : *a) whole_a += p;
  for (const auto& p : *b) whole_b += p;
  EXPECT_EQ(whole_a, whole_b);
  EXPECT_GT(b->size(), a->size());
  std::size_t inside = 0;
  for (const auto& p : *b) inside += p.find('\n') != p.size() - 1 ? 1 : 0;
  EXPECT_GT(inside, 0u) << "some piece ends inside a line";
}

TEST_F(FakeEngineTest, APulledModelIsListedOnlyOnceItsLastLineIsDue) {
  FakeEngine::Options options;
  options.pull.line_delay = 100ms;
  options.pull.progress_steps = 2;
  FakeEngine engine(rt.executor(), options);
  struct Seen {
    std::string first_piece;
    std::string tags_during;
    std::string tags_after;
  };
  auto run = [](HttpClient* c, std::string base) -> Awaitable<Result<Seen>> {
    Seen seen;
    HttpRequest request("POST", base + "/api/pull");
    request.body = R"({"name":"qwen2.5:7b","stream":true})";
    auto opened = co_await c->open(std::move(request));
    if (!opened) co_return std::move(opened).error();
    auto first = co_await (*opened)->next();
    if (!first || !*first) co_return Error("no first piece");
    seen.first_piece = **first;
    auto during = co_await c->get(base + "/api/tags");
    if (!during) co_return std::move(during).error();
    seen.tags_during = during->body;
    auto rest = co_await (*opened)->read_all();
    if (!rest) co_return std::move(rest).error();
    auto after = co_await c->get(base + "/api/tags");
    if (!after) co_return std::move(after).error();
    seen.tags_after = after->body;
    co_return seen;
  };
  auto seen = rt.block_on(run(&client, engine.base_url()));
  ASSERT_TRUE(seen.ok()) << seen.error().chain();
  EXPECT_EQ(seen->first_piece, "{\"status\":\"pulling manifest\"}\n");
  EXPECT_EQ(seen->tags_during.find("qwen2.5:7b"), std::string::npos) << seen->tags_during;
  EXPECT_NE(seen->tags_after.find("qwen2.5:7b"), std::string::npos) << seen->tags_after;
}

TEST_F(FakeEngineTest, FailedOrBrokenPullsListNothing) {
  FakeEngine::Options options;
  options.instant = true;
  options.unpullable = {"missing:1b"};
  FakeEngine engine(rt.executor(), options);

  const auto refused = answer(engine, "/api/pull", R"({"name":"missing:1b","stream":true})");
  EXPECT_EQ(refused.status, 200u);
  EXPECT_EQ(refused.body,
            "{\"status\":\"pulling manifest\"}\n"
            "{\"error\":\"pull model manifest: file does not exist\"}\n");

  engine.script("/api/pull", Scripted::failing(Scripted::Fault::kCloseMidBody));
  auto cut = rt.block_on(read_pieces(&client, engine.base_url() + "/api/pull",
                                     R"({"name":"qwen2.5:14b","stream":true})"));
  EXPECT_FALSE(cut.ok()) << "the stream breaks off";

  engine.script("/api/pull", Scripted::with_status(500));
  EXPECT_EQ(answer(engine, "/api/pull", R"({"name":"qwen2.5:14b"})").status, 500u);

  EXPECT_EQ(listed(engine), (std::vector<std::string>{"qwen2.5:0.5b", "qwen2.5:1.5b"}));
}

// --- Hooks -------------------------------------------------------------------------------------

TEST_F(FakeEngineTest, ScriptsShapeTheNextAnswersOfTheirPathOnly) {
  struct Case {
    std::string name;
    std::string path;
    Scripted script;
    bool transport_ok;
    unsigned status;
    std::function<void(const std::string& body)> check;
  };
  auto edit = [](std::function<void(ordered_json&)> f) { return Scripted::editing(std::move(f)); };
  const std::vector<Case> cases = {
      {"error status with the API's error body", "/api/generate", Scripted::with_status(503), true,
       503, [](const std::string& b) { EXPECT_TRUE(parse(b).at("error").is_string()) << b; }},
      {"openai error status", "/v1/chat/completions", Scripted::with_status(429), true, 429,
       [](const std::string& b) { EXPECT_TRUE(parse(b).at("error").is_object()) << b; }},
      {"missing member", "/api/generate", edit([](ordered_json& j) { j.erase("response"); }), true,
       200, [](const std::string& b) { EXPECT_FALSE(parse(b).contains("response")); }},
      {"fractional count", "/api/chat", edit([](ordered_json& j) { j["eval_count"] = 1.5; }), true,
       200, [](const std::string& b) { EXPECT_EQ(parse(b).at("eval_count"), 1.5); }},
      {"negative count", "/v1/completions",
       edit([](ordered_json& j) { j["usage"]["prompt_tokens"] = -3; }), true, 200,
       [](const std::string& b) { EXPECT_EQ(parse(b).at("usage").at("prompt_tokens"), -3); }},
      {"null content", "/v1/chat/completions",
       edit([](ordered_json& j) { j["choices"][0]["message"]["content"] = nullptr; }), true, 200,
       [](const std::string& b) {
         EXPECT_TRUE(parse(b).at("choices")[0].at("message").at("content").is_null());
       }},
      {"empty data", "/v1/embeddings",
       edit([](ordered_json& j) { j["data"] = ordered_json::array(); }), true, 200,
       [](const std::string& b) { EXPECT_TRUE(parse(b).at("data").empty()); }},
      {"malformed body", "/api/embeddings", Scripted::failing(Scripted::Fault::kMalformedBody),
       true, 200,
       [](const std::string& b) {
         EXPECT_FALSE(b.empty());
         EXPECT_TRUE(json::parse(b, nullptr, false).is_discarded()) << b;
       }},
      {"replaced answer", "/api/generate", Scripted::replace(Reply::json(200, R"({"a":1,"a":2})")),
       true, 200, [](const std::string& b) { EXPECT_EQ(b, R"({"a":1,"a":2})"); }},
      {"closed mid-body", "/api/chat", Scripted::failing(Scripted::Fault::kCloseMidBody), false, 0,
       nullptr},
      {"closed without answer", "/v1/completions",
       Scripted::failing(Scripted::Fault::kCloseWithoutAnswer), false, 0, nullptr},
  };
  const std::map<std::string, std::string> bodies = {
      {"/api/generate", R"({"model":"qwen2.5:0.5b","prompt":"x","stream":false,"options":{}})"},
      {"/api/chat",
       R"({"model":"qwen2.5:0.5b","messages":[{"role":"user","content":"x"}],"stream":false,)"
       R"("options":{}})"},
      {"/api/embeddings", R"({"model":"qwen2.5:0.5b","prompt":"x"})"},
      {"/v1/completions", R"({"model":"qwen2.5:0.5b","prompt":"x"})"},
      {"/v1/chat/completions",
       R"({"model":"qwen2.5:0.5b","messages":[{"role":"user","content":"x"}]})"},
      {"/v1/embeddings", R"({"model":"qwen2.5:0.5b","input":"x"})"},
  };
  FakeEngine engine(rt.executor());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    engine.script(c.path, c.script);
    // Another path is not affected by the script.
    EXPECT_EQ(get(engine, "/api/tags").status, 200u);
    // A fresh connection: a client may retry a request that a reused connection dropped
    // without answer, taking it for a stale keep-alive connection.
    HttpClient fresh(rt.executor(), limit(10s));
    auto res = rt.block_on(fresh.post(engine.base_url() + c.path, bodies.at(c.path)));
    ASSERT_EQ(res.ok(), c.transport_ok) << (res.ok() ? res->body : res.error().chain());
    if (res.ok()) {
      EXPECT_EQ(res->status, c.status) << res->body;
      c.check(res->body);
    }
    EXPECT_EQ(engine.scripts_left(c.path), 0u);
    const auto next = answer(engine, c.path, bodies.at(c.path));
    EXPECT_EQ(next.status, 200u) << "only the next request is scripted: " << next.body;
    EXPECT_FALSE(json::parse(next.body, nullptr, false).is_discarded());
  }
}

TEST_F(FakeEngineTest, ScriptsRunInOrderForTheirCountUnderConcurrentRequests) {
  FakeEngine engine(rt.executor());
  engine.script("/api/generate", Scripted::with_status(503), 5);
  engine.script("/api/generate", Scripted::with_status(502), 3);
  EXPECT_EQ(engine.scripts_left("/api/generate"), 8u);
  std::atomic<int> s503{0};
  std::atomic<int> s502{0};
  std::atomic<int> s200{0};
  std::atomic<int> other{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        auto res = post(engine, "/api/generate",
                        R"({"model":"qwen2.5:0.5b","prompt":"x","stream":false,"options":{}})");
        const unsigned status = res.ok() ? res->status : 0;
        (status == 503 ? s503 : status == 502 ? s502 : status == 200 ? s200 : other)++;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(s503.load(), 5);
  EXPECT_EQ(s502.load(), 3);
  EXPECT_EQ(s200.load(), 32);
  EXPECT_EQ(other.load(), 0);
  EXPECT_EQ(engine.requests_to("/api/generate").size(), 40u);

  engine.script("/api/chat", Scripted::with_status(500), FakeEngine::kEveryRequest);
  EXPECT_EQ(engine.scripts_left("/api/chat"), FakeEngine::kEveryRequest);
  engine.clear_scripts();
  EXPECT_EQ(engine.scripts_left("/api/chat"), 0u);
}

TEST_F(FakeEngineTest, AnAbandonedSilentRequestClosesItsConnectionAndTheEngineSeesIt) {
  const std::string body = R"({"model":"qwen2.5:0.5b","prompt":"x","stream":false,"options":{}})";
  FakeEngine engine(rt.executor());
  engine.script("/api/generate", Scripted::failing(Scripted::Fault::kNeverAnswer));
  HttpClient impatient(rt.executor(), limit(300ms));
  auto res = rt.block_on(impatient.post(engine.base_url() + "/api/generate", body));
  ASSERT_FALSE(res.ok());
  EXPECT_TRUE(res.error().is_timeout()) << res.error().chain();
  EXPECT_TRUE(engine.wait_until([&] { return engine.connections_closed() == 1; }))
      << engine.connections_closed();
  EXPECT_EQ(answer(engine, "/api/generate", body).status, 200u);
}

TEST_F(FakeEngineTest, RecordsExactRequestsAndReusesKeptAliveConnections) {
  FakeEngine engine(rt.executor());
  const std::string bodies[] = {
      R"({"model":"qwen2.5:0.5b","prompt":"a","stream":false,"options":{}})",
      R"({"model":"qwen2.5:0.5b","prompt":"b","stream":false,"options":{"temperature":0.7}})",
      R"({"model":"qwen2.5:0.5b","prompt":"c","stream":false,"options":{"num_predict":3}})",
  };
  for (const auto& b : bodies) EXPECT_EQ(answer(engine, "/api/generate", b).status, 200u);
  const auto seen = engine.requests_to("/api/generate");
  ASSERT_EQ(seen.size(), 3u);
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].method, "POST");
    EXPECT_EQ(seen[i].body, bodies[i]) << "bodies are kept byte for byte";
    ASSERT_NE(seen[i].header("content-type"), nullptr);
    EXPECT_EQ(*seen[i].header("content-type"), "application/json");
  }
  EXPECT_EQ(engine.connections_accepted(), 1u);
  EXPECT_EQ(engine.connections_closed(), 0u);
}

TEST_F(FakeEngineTest, InstantModeIgnoresTheAnswerDelay) {
  FakeEngine::Options options;
  options.answer_delay = 60s;
  options.instant = true;
  FakeEngine engine(rt.executor(), options);
  HttpClient impatient(rt.executor(), limit(5s));
  auto res = rt.block_on(impatient.post(engine.base_url() + "/v1/completions",
                                        R"({"model":"qwen2.5:0.5b","prompt":"x"})"));
  ASSERT_TRUE(res.ok()) << res.error().chain();
  EXPECT_EQ(res->status, 200u);

  FakeEngine paced(rt.executor());
  paced.set_answer_delay(60s);
  HttpClient hasty(rt.executor(), limit(300ms));
  auto late = rt.block_on(
      hasty.post(paced.base_url() + "/v1/completions", R"({"model":"qwen2.5:0.5b","prompt":"x"})"));
  ASSERT_FALSE(late.ok());
  EXPECT_TRUE(late.error().is_timeout()) << late.error().chain();
}

}  // namespace
}  // namespace zv::devnet
