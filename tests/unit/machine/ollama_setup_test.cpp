#include "machine/ollama_setup.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <functional>
#include <mutex>

#include "devnet/src/fake_engine.h"
#include "devnet/src/test_server.h"
#include "tests/support/files.h"
#include "tests/support/path_shims.h"
#include "tests/support/refused_address.h"
#include "tests/support/temp_dir.h"

namespace zv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using devnet::Chunk;
using devnet::FakeEngine;
using devnet::Reply;
using devnet::Scripted;
using devnet::ServerRequest;
using devnet::TestServer;
using testing::PathShims;
using testing::prints;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

constexpr std::uint64_t kGiB = 1ull << 30;

class RecordingSink final : public ProgressSink {
 public:
  void emit(std::string_view event, const json& payload) override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::string(event), payload);
  }
  [[nodiscard]] std::vector<std::pair<std::string, json>> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // The payloads of one event, in order.
  [[nodiscard]] std::vector<json> payloads(std::string_view event) const {
    std::vector<json> out;
    for (const auto& [name, payload] : events()) {
      if (name == event) out.push_back(payload);
    }
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, json>> events_;
};

class OllamaSetupTest : public ::testing::Test {
 protected:
  OllamaSetup::Options options() const {
    OllamaSetup::Options o;
    o.status_timeout = 5s;
    o.install.install_dir = dir.path() / "data" / "ollama";
    return o;
  }
  std::unique_ptr<OllamaSetup> setup_for(const std::string& base, OllamaSetup::Options o) {
    return std::make_unique<OllamaSetup>(rt.executor(), rt.blocking_pool(), base, std::move(o));
  }
  std::unique_ptr<OllamaSetup> setup_for(const std::string& base) {
    return setup_for(base, options());
  }

  PathShims shims;  // PATH is only the shims' folder from here on
  TempDir dir{"zv-ollama"};
  Runtime rt;
};

// ---------------------------------------------------------------------------------------------
// Model list and status

TEST_F(OllamaSetupTest, ListsTheServersModels) {
  FakeEngine::Options eo;
  eo.models = {devnet::EngineModel("qwen2.5:3b"), devnet::EngineModel("llama3:8b")};
  eo.models[0].size = 1'929'912'432;
  eo.models[0].modified_at = "2024-09-20T10:00:00Z";
  eo.models[1].modified_at = "2024-09-21T08:30:00Z";
  FakeEngine engine(rt.executor(), eo);
  auto setup = setup_for(engine.base_url() + "//");
  auto models = rt.block_on(setup->list_models());
  ASSERT_TRUE(models.ok()) << models.error().chain();
  ASSERT_EQ(models->size(), 2u);
  EXPECT_EQ((*models)[0].name, "qwen2.5:3b");
  EXPECT_EQ((*models)[0].size, 1'929'912'432u);
  EXPECT_EQ((*models)[0].modified_at, "2024-09-20T10:00:00Z");
  EXPECT_EQ((*models)[1].name, "llama3:8b");
  ASSERT_EQ(engine.requests().size(), 1u);
  EXPECT_EQ(engine.requests()[0].target, "/api/tags");
  EXPECT_EQ((*models)[1].size, 0u);
}

TEST_F(OllamaSetupTest, ModelListFailuresNameTheirStage) {
  FakeEngine engine(rt.executor());
  const struct {
    const char* name;
    std::optional<Scripted> script;
    const char* error;
  } cases[] = {
      {"error status", Scripted::with_status(500), "list_models non-2xx"},
      {"not JSON", Scripted::replace(Reply::json(200, "<html>")), "list_models parse failed"},
      {"name twice", Scripted::replace(Reply::json(200, R"({"models":[{"name":"a","name":"b"}]})")),
       "list_models parse failed"},
      {"no name", Scripted::replace(Reply::json(200, R"({"models":[{"size":1}]})")),
       "list_models parse failed"},
      {"negative size",
       Scripted::replace(Reply::json(200, R"({"models":[{"name":"a","size":-1}]})")),
       "list_models parse failed"},
      {"no answer", Scripted::failing(Scripted::Fault::kCloseWithoutAnswer),
       "list_models request failed"},
  };
  for (const auto& c : cases) {
    engine.script("/api/tags", *c.script);
    auto setup = setup_for(engine.base_url());  // a fresh client: a fresh connection
    auto models = rt.block_on(setup->list_models());
    ASSERT_FALSE(models.ok()) << c.name;
    EXPECT_EQ(models.error().top(), c.error) << c.name;
  }
  // A list without `models` is an empty list.
  engine.script("/api/tags", Scripted::replace(Reply::json(200, R"({"other":1})")));
  auto empty = rt.block_on(setup_for(engine.base_url())->list_models());
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());

  auto unreachable =
      rt.block_on(setup_for(testing::refused_base_url(rt.executor()))->list_models());
  ASSERT_FALSE(unreachable.ok());
  EXPECT_EQ(unreachable.error().top(), "list_models request failed");
}

TEST_F(OllamaSetupTest, StatusForEachState) {
  FakeEngine engine(rt.executor());
  const std::string down = testing::refused_base_url(rt.executor());
  const std::string installed_program = (options().install.install_dir / "bin" / "ollama").string();
  const struct {
    const char* name;
    bool engine_up;
    std::optional<Scripted> tags;
    std::optional<std::string> ollama_shim;  // nullopt: not on PATH
    bool installed_here;                     // an engine in the per-user folder
    OllamaState::Kind kind;
  } cases[] = {
      {"running", true, std::nullopt, prints("0.1.0"), false, OllamaState::Kind::kRunning},
      {"running, list not JSON", true, Scripted::replace(Reply::json(200, "garbage")), std::nullopt,
       false, OllamaState::Kind::kRunning},
      {"server error, tool works", true, Scripted::with_status(500), prints("0.1.0"), false,
       OllamaState::Kind::kInstalled},
      {"server down, tool works", false, std::nullopt, prints("ollama version 0.1.0"), false,
       OllamaState::Kind::kInstalled},
      {"server down, tool fails", false, std::nullopt, prints("", 1), false,
       OllamaState::Kind::kNotInstalled},
      {"server down, no tool", false, std::nullopt, std::nullopt, false,
       OllamaState::Kind::kNotInstalled},
      {"server down, installed by us", false, std::nullopt, std::nullopt, true,
       OllamaState::Kind::kInstalled},
  };
  for (const auto& c : cases) {
    engine.clear_scripts();
    if (c.tags) engine.script("/api/tags", *c.tags);
    shims.set("ollama", c.ollama_shim);
    std::error_code ec;
    fs::remove_all(options().install.install_dir, ec);
    if (c.installed_here) {
      write_file(installed_program, "#!/bin/sh\nexit 0\n", fs::perms::owner_all);
    }
    auto setup = setup_for(c.engine_up ? engine.base_url() : down);
    const auto state = rt.block_on(setup->status());
    EXPECT_EQ(state.kind, c.kind) << c.name;
    if (c.ollama_shim && !c.engine_up) {
      EXPECT_EQ(shims.args("ollama"), "--version\n") << c.name;
    }
  }

  // Running: the state lists the server's model names in its order.
  auto running = rt.block_on(setup_for(engine.base_url())->status());
  ASSERT_TRUE(running.running());
  std::vector<std::string> expected;
  for (const auto& m : engine.models()) expected.push_back(m.name);
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(running.models, expected);
}

// ---------------------------------------------------------------------------------------------
// Recommendation

TEST_F(OllamaSetupTest, RecommendsByTheLargerOfMemoryAndFreeCardMemory) {
  struct Probe final : SystemProbe {
    std::uint64_t total = 0;
    std::string cpu_brand() override { return ""; }
    unsigned logical_cpus() override { return 1; }
    unsigned cpus_online() override { return 1; }
    Result<std::vector<CpuTimes>> cpu_times() override { return Error("x"); }
    Result<MemoryInfo> memory() override { return MemoryInfo{total, 0}; }
    Result<LoadAverages> load_averages() override { return Error("x"); }
    Result<std::uint64_t> uptime_seconds() override { return Error("x"); }
    std::optional<std::string> host_name() override { return std::nullopt; }
  };
  const struct {
    std::uint64_t memory;
    std::optional<std::string> free_mib;  // nvidia-smi's answer; nullopt: no tool
    const char* model;
  } cases[] = {
      {16 * kGiB, std::nullopt, "qwen2.5:7b"},
      {8 * kGiB, std::nullopt, "qwen2.5:3b"},
      {kGiB * 39 / 10, std::nullopt, "qwen2.5:0.5b"},
      {4 * kGiB, std::nullopt, "qwen2.5:1.5b"},
      {8 * kGiB - (40ull << 20), std::nullopt, "qwen2.5:3b"},  // 7.96 rounds to 8.0
      {32 * kGiB - (40ull << 20), std::nullopt, "qwen2.5:14b"},
      {8 * kGiB, prints("40960\\n"), "qwen2.5:14b"},
      {8 * kGiB, prints(" 16383 \\n8000\\n"), "qwen2.5:7b"},  // 15.999 rounds to 16.0
      {16 * kGiB, prints("-5\\n"), "qwen2.5:7b"},
      {16 * kGiB, prints("[N/A]\\n"), "qwen2.5:7b"},
      // A figure no card has (300 digits) is no reading at all, not an overflowing cast.
      {16 * kGiB, prints(std::string(300, '9') + "\\n"), "qwen2.5:7b"},
      {2 * kGiB, prints("40960\\n", 1), "qwen2.5:0.5b"},  // a failing tool counts as no card
  };
  for (const auto& c : cases) {
    shims.set("nvidia-smi", c.free_mib);
    Probe probe;
    probe.total = c.memory;
    EXPECT_EQ(recommend_model(probe).name, c.model) << c.memory << " " << c.free_mib.value_or("");
  }
  EXPECT_EQ(shims.args("nvidia-smi"), "--query-gpu=memory.free\n--format=csv,noheader,nounits\n");
}

// The table's texts are shown to the operator word for word.
TEST(RecommendModel, EveryRowOfTheTable) {
  const struct {
    std::uint64_t whole_gb;
    const char* name;
    const char* size;
    const char* reason;
  } rows[] = {
      {3, "qwen2.5:0.5b", "397 MB", "Ultra-light model for low-spec machines"},
      {4, "qwen2.5:1.5b", "986 MB", "Compact but capable, minimal resource usage"},
      {8, "qwen2.5:3b", "1.9 GB", "Best quality-to-size ratio, fits comfortably in 8 GB systems"},
      {16, "qwen2.5:7b", "4.7 GB",
       "Most popular 7B model, excellent multilingual and coding ability"},
      {32, "qwen2.5:14b", "9.0 GB",
       "Top-tier 14B model, exceptional quality for high-spec machines"},
  };
  for (const auto& r : rows) {
    const ModelRecommendation& got = recommend_model_for(r.whole_gb);
    EXPECT_EQ(got.name, r.name) << r.whole_gb;
    EXPECT_EQ(got.size, r.size) << r.whole_gb;
    EXPECT_EQ(got.reason, r.reason) << r.whole_gb;
  }
}

// ---------------------------------------------------------------------------------------------
// Pull

TEST(PullProgress, PayloadFromOneLine) {
  const struct {
    const char* line;
    const char* payload;
  } cases[] = {
      {R"({"status":"pulling a","total":1000,"completed":500})",
       R"({"completed":500,"percent":50,"status":"pulling a","total":1000})"},
      {R"({"status":"pulling a","total":1000,"completed":999})",
       R"({"completed":999,"percent":99,"status":"pulling a","total":1000})"},
      {R"({"status":"s","total":0,"completed":5})",
       R"({"completed":5,"percent":0,"status":"s","total":0})"},
      // Not capped at 100.
      {R"({"status":"s","total":1000,"completed":1500})",
       R"({"completed":1500,"percent":150,"status":"s","total":1000})"},
      {R"({"status":7,"total":-1,"completed":2.5})",
       R"({"completed":0,"percent":0,"status":"","total":0})"},
      {R"({"total":"10","completed":true})",
       R"({"completed":0,"percent":0,"status":"","total":0})"},
      {R"([1,2])", R"({"completed":0,"percent":0,"status":"","total":0})"},
      {R"({"status":"big","total":3,"completed":18446744073709551615})",
       R"({"completed":18446744073709551615,"percent":18446744073709551615,"status":"big","total":3})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pull_progress_payload(json::parse(c.line)).dump(), c.payload) << c.line;
  }
}

// The events of one pull against the development engine.
std::vector<json> pull_events(Runtime& rt, std::size_t chunk_bytes, Result<void>* outcome,
                              std::vector<ServerRequest>* requests = nullptr) {
  FakeEngine::Options eo;
  eo.pull.line_delay = 0ms;
  eo.pull.progress_steps = 4;
  eo.pull.chunk_bytes = chunk_bytes;
  FakeEngine engine(rt.executor(), eo);
  OllamaSetup setup(rt.executor(), rt.blocking_pool(), engine.base_url());
  RecordingSink sink;
  std::string model = "qwen2.5:0.5b";
  *outcome = rt.block_on(setup.pull(model, sink));
  if (requests) *requests = engine.requests_to("/api/pull");
  for (const auto& [event, payload] : sink.events()) EXPECT_EQ(event, kPullProgressEvent);
  return sink.payloads(kPullProgressEvent);
}

TEST(Pull, OneEventPerLineWhereverTheChunksEnd) {
  Runtime rt;
  Result<void> whole_lines, cut_lines;
  std::vector<ServerRequest> requests;
  const auto reference = pull_events(rt, 0, &whole_lines, &requests);
  const auto cut = pull_events(rt, 7, &cut_lines);
  ASSERT_TRUE(whole_lines.ok()) << whole_lines.error().chain();
  ASSERT_TRUE(cut_lines.ok()) << cut_lines.error().chain();
  EXPECT_EQ(cut, reference);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body, R"({"name":"qwen2.5:0.5b","stream":true})");

  // Manifest, four layers (the blob in four steps), digest check, manifest, success.
  ASSERT_EQ(reference.size(), 1u + (1 + 4) + 3 * 2 + 3);
  EXPECT_EQ(reference.front()["status"], "pulling manifest");
  EXPECT_EQ(reference.back()["status"], "success");
  const json& blob_done = reference[5];
  EXPECT_EQ(blob_done["completed"], blob_done["total"]);
  EXPECT_EQ(blob_done["percent"], 100);
  EXPECT_EQ(reference[3]["percent"], blob_done["total"].get<std::uint64_t>() / 4 * 2 * 100 /
                                         blob_done["total"].get<std::uint64_t>());
}

TEST(Pull, StreamsAreSplitIntoLinesAndBadLinesSkipped) {
  Runtime rt;
  // "größe ✓" with chunk ends inside "ö" (2 bytes) and inside "✓" (3 bytes).
  const std::string wide = R"({"status":"gr)"
                           "\xC3"
                           "|"
                           "\xB6\xC3\x9F"
                           "e \xE2\x9C"
                           "|"
                           "\x93"
                           R"("})"
                           "\n";
  auto pieces = [](const std::string& text) {
    std::vector<Chunk> chunks;
    std::size_t at = 0;
    for (std::size_t bar; (bar = text.find('|', at)) != std::string::npos; at = bar + 1) {
      chunks.push_back(Chunk{1ms, text.substr(at, bar - at)});
    }
    chunks.push_back(Chunk{1ms, text.substr(at)});
    return chunks;
  };
  const struct {
    const char* name;
    std::string stream;  // "|" marks a chunk boundary
    std::vector<std::string> statuses;
    std::vector<std::uint64_t> percents;
  } cases[] = {
      {"boundaries inside lines",
       R"({"status":"pulling a","total":1000,"comp|leted":500}|)"
       "\n"
       R"({"status":"pulling a","total":1000,"completed":999})"
       "\n|"
       R"({"status":"pulling a","total":0})"
       "\n",
       {"pulling a", "pulling a", "pulling a"},
       {50, 99, 0}},
      {"boundaries inside characters",
       wide,
       {"gr\xC3\xB6\xC3\x9F"
        "e \xE2\x9C\x93"},
       {0}},
      {"invalid lines and blank lines",
       "not json\n\n   \r\n{\"status\"|:\"ok\"}\r\n{\"status\":\"half\"\n{\"status\":\"x\xFF\"}\n",
       {"ok", "x\xEF\xBF\xBD"},
       {0, 0}},
      {"unterminated last line", "{\"status\":\"a\"}\n{\"status\":\"tail\"}", {"a"}, {0}},
      {"a line nested 50,000 deep",
       R"({"status":"a"})"
       "\n{\"status\":" +
           std::string(50'000, '[') + std::string(50'000, ']') + "}\n" + R"({"status":"b"})" + "\n",
       {"a", "b"},
       {0, 0}},
  };
  for (const auto& c : cases) {
    Reply reply;
    reply.headers.push_back(HttpHeader{"Content-Type", "application/x-ndjson"});
    reply.chunks = pieces(c.stream);
    TestServer server(rt.executor(), [reply](const ServerRequest&) { return reply; });
    OllamaSetup setup(rt.executor(), rt.blocking_pool(), server.base_url());
    RecordingSink sink;
    std::string model = "m";
    auto outcome = rt.block_on(setup.pull(model, sink));
    ASSERT_TRUE(outcome.ok()) << c.name << ": " << outcome.error().chain();
    const auto events = sink.payloads(kPullProgressEvent);
    ASSERT_EQ(events.size(), c.statuses.size()) << c.name;
    for (std::size_t i = 0; i < events.size(); ++i) {
      EXPECT_EQ(events[i]["status"], c.statuses[i]) << c.name << " " << i;
      EXPECT_EQ(events[i]["percent"], c.percents[i]) << c.name << " " << i;
    }
  }
}

TEST(Pull, FailuresEndThePullWithTheirStage) {
  Runtime rt;
  FakeEngine::Options eo;
  eo.pull.line_delay = 0ms;
  eo.unpullable = {"nope:1b"};
  FakeEngine engine(rt.executor(), eo);

  // The engine reports a missing model on a 200 stream: that pull has failed.
  {
    OllamaSetup setup(rt.executor(), rt.blocking_pool(), engine.base_url());
    RecordingSink sink;
    std::string model = "nope:1b";
    auto outcome = rt.block_on(setup.pull(model, sink));
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error().top(), "pull failed: pull model manifest: file does not exist");
    const auto events = sink.payloads(kPullProgressEvent);
    ASSERT_EQ(events.size(), 2u);  // the error line is still shown as progress
    EXPECT_EQ(events[0]["status"], "pulling manifest");
    EXPECT_EQ(events[1]["status"], "");
  }

  // 2 MiB without a line feed, in 64 KiB pieces: the pull stops at the line limit.
  Reply endless_line;
  for (int i = 0; i < 32; ++i)
    endless_line.chunks.push_back(Chunk{0ms, std::string(64 << 10, 'x')});
  const struct {
    const char* name;
    std::optional<Scripted> script;
    bool unreachable;
    const char* error;
  } cases[] = {
      {"error status", Scripted::with_status(404), false, "pull returned non-2xx"},
      {"stream cut", Scripted::failing(Scripted::Fault::kCloseMidBody), false,
       "error reading pull stream"},
      {"nobody listening", std::nullopt, true, "pull request failed"},
      {"a line without end", Scripted::replace(endless_line), false, "error reading pull stream"},
  };
  for (const auto& c : cases) {
    engine.clear_scripts();
    if (c.script) engine.script("/api/pull", *c.script);
    OllamaSetup setup(rt.executor(), rt.blocking_pool(),
                      c.unreachable ? testing::refused_base_url(rt.executor()) : engine.base_url());
    RecordingSink sink;
    std::string model = "qwen2.5:0.5b";
    auto outcome = rt.block_on(setup.pull(model, sink));
    ASSERT_FALSE(outcome.ok()) << c.name;
    EXPECT_EQ(outcome.error().top(), c.error) << c.name;
    if (std::string_view(c.name) == "a line without end") {
      EXPECT_EQ(outcome.error().chain(),
                "error reading pull stream: a line longer than 1048576 bytes");
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Installation

constexpr const char* kArchiveName = "ollama-linux-amd64.tgz";

// A release archive holding bin/ollama: "serve" writes its arguments to <folder>/served and
// ends; anything else prints a version.
const char* const kEngineScript =
    "#!/bin/sh\n"
    "if [ \"$1\" = serve ]; then echo \"$@\" > \"${0%/*}/../served\"; exit 0; fi\n"
    "echo 'ollama version 0.0.0'\n";

// Builds a gzip'd tar of `root`'s entries (names as given, added in order).
std::string make_archive(const fs::path& root, const std::vector<std::string>& names,
                         const std::vector<std::string>& extra_flags = {}) {
  const fs::path out = root.parent_path() / (root.filename().string() + ".tgz");
  std::vector<std::string> args = {"-czf", out.string()};
  args.insert(args.end(), extra_flags.begin(), extra_flags.end());
  args.insert(args.end(), {"-C", root.string()});
  args.insert(args.end(), names.begin(), names.end());
  auto made = run_process("tar", args);
  if (!made.ok() || !made->success()) {
    ADD_FAILURE() << "tar could not build the test archive";
    return {};
  }
  return read_file(out);
}

class InstallTest : public OllamaSetupTest {
 protected:
  InstallTest() : server(rt.executor(), [this](const ServerRequest& r) { return answer(r); }) {
    // tar itself, with the system's folders for the compressors it calls.
    shims.add("tar", "PATH=/usr/bin:/bin exec tar \"$@\"");
    fs::create_directories(dir.path() / "pkg" / "bin");
    write_file(dir.path() / "pkg" / "bin" / "ollama", kEngineScript, fs::perms::owner_all);
    good_archive = make_archive(dir.path() / "pkg", {"bin"});
    set_download(good_archive);
  }

  // Serves the archive, the checksum listing, and a model list that answers once the engine
  // has been started.
  Reply answer(const ServerRequest& r) {
    std::lock_guard lock(mutex);
    if (r.path == std::string("/") + kArchiveName) {
      return handle_archive ? handle_archive(r) : archive_reply;
    }
    if (r.path == "/sha256sum.txt") return Reply(200, listing);
    if (r.path == "/api/tags") {
      if (fs::exists(install_dir() / "served")) return Reply::json(200, R"({"models":[]})");
      return Reply(503, "starting");
    }
    return Reply(404, "");
  }

  void set_download(const std::string& bytes) {
    std::lock_guard lock(mutex);
    archive_reply = Reply(200, bytes);
    listing = "0000000000000000000000000000000000000000000000000000000000000000  ./other.tgz\n" +
              ollama_detail::sha256_hex(bytes) + "  ./" + kArchiveName + "\n";
  }

  [[nodiscard]] fs::path install_dir() const { return dir.path() / "data" / "ollama"; }
  // Where an unfinished download of `archive` is kept.
  [[nodiscard]] fs::path part_path(const std::string& archive) const {
    return dir.path() / "data" /
           (std::string(kArchiveName) + "." + ollama_detail::sha256_hex(archive).substr(0, 16) +
            ".part");
  }

  OllamaSetup::Options install_options() const {
    OllamaSetup::Options o = options();
    o.install.download_url = server.base_url() + "/" + kArchiveName;
    o.install.checksum_url = server.base_url() + "/sha256sum.txt";
    o.install_poll_interval = 20ms;
    o.install_poll_attempts = 500;  // ten seconds at most
    return o;
  }

  Result<void> install(RecordingSink& sink) {
    auto setup = setup_for(server.base_url(), install_options());
    return rt.block_on(setup->install(sink));
  }

  std::vector<std::string> stages(const RecordingSink& sink) const {
    std::vector<std::string> out;
    for (const auto& [event, payload] : sink.events()) {
      EXPECT_EQ(event, kInstallProgressEvent);
      out.push_back(payload["stage"]);
    }
    return out;
  }

  // Nothing of a refused download was written, unpacked or started.
  void expect_nothing_installed(const char* name) {
    EXPECT_FALSE(fs::exists(install_dir())) << name;
    EXPECT_FALSE(fs::exists(dir.path() / "data" / "ollama.staging")) << name;
    for (const auto& r : server.requests()) EXPECT_NE(r.path, "/api/tags") << name;
  }

  std::mutex mutex;
  Reply archive_reply;
  // When set, answers the archive's requests instead of archive_reply.
  std::function<Reply(const ServerRequest&)> handle_archive;
  std::string listing;
  std::string good_archive;
  TestServer server;
};

// The events of one installation: the download's figures between its first event and the
// unpacking, each after the one before, ending at the whole archive.
void expect_install_events(const RecordingSink& sink, std::uint64_t size, const char* name) {
  const auto events = sink.payloads(kInstallProgressEvent);
  ASSERT_GE(events.size(), 5u) << name;
  EXPECT_EQ(events.front(),
            json({{"stage", "downloading"}, {"percent", 10}, {"detail", "Downloading Ollama..."}}))
      << name;
  EXPECT_EQ(events[events.size() - 4], json({{"stage", "downloading"},
                                             {"percent", 75},
                                             {"detail", "Downloading Ollama..."},
                                             {"completed", size},
                                             {"total", size}}))
      << name;
  const json tail =
      json::array({events[events.size() - 3], events[events.size() - 2], events.back()});
  EXPECT_EQ(tail, json::parse(R"([
      {"stage": "downloading", "percent": 75, "detail": "Unpacking Ollama..."},
      {"stage": "starting", "percent": 80, "detail": "Starting Ollama server..."},
      {"stage": "done", "percent": 100, "detail": "Ollama installed"}])"))
      << name;
  std::uint64_t completed = 0;
  int percent = 10;
  for (std::size_t i = 1; i + 3 < events.size(); ++i) {
    const json& e = events[i];
    EXPECT_EQ(e["stage"], "downloading") << name;
    EXPECT_EQ(e["total"], size) << name;
    EXPECT_GE(e["completed"].get<std::uint64_t>(), completed) << name;
    EXPECT_GE(e["percent"].get<int>(), percent) << name;
    completed = e["completed"];
    percent = e["percent"];
  }
}

TEST_F(InstallTest, UnpacksTheVerifiedArchiveStartsTheServerAndWaitsForIt) {
  RecordingSink sink;
  auto outcome = install(sink);
  ASSERT_TRUE(outcome.ok()) << outcome.error().chain();

  expect_install_events(sink, good_archive.size(), "first");
  EXPECT_EQ(read_file(install_dir() / "bin" / "ollama"), kEngineScript);
  EXPECT_EQ(read_file(install_dir() / "served"), "serve\n");
  // The archive is kept beside the folder; polling stopped once the server answered.
  EXPECT_EQ(read_file(dir.path() / "data" / kArchiveName), good_archive);
  const auto requests = server.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().path, "/api/tags");
  EXPECT_EQ(requests[0].path, "/sha256sum.txt");
  EXPECT_EQ(requests[1].path, std::string("/") + kArchiveName);

  // A second installation replaces the first. Its archive is larger than any body read into
  // memory (it is streamed to disk), and a link left where the download is written is
  // replaced, not followed.
  fs::remove(install_dir() / "served");
  write_file(install_dir() / "stale", "x");
  std::string weights(5u << 20, '\0');
  std::uint32_t x = 2463534242u;  // xorshift: bytes gzip cannot shrink
  for (char& c : weights) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  write_file(dir.path() / "pkg" / "bin" / "weights", weights);
  const std::string large = make_archive(dir.path() / "pkg", {"bin"});
  ASSERT_GT(large.size(), 5u << 20);
  set_download(large);
  // Links where the unfinished download goes, under this release's name and an older one.
  write_file(dir.path() / "victim", "untouched");
  const fs::path parts[] = {dir.path() / "data" / (std::string(kArchiveName) + ".part"),
                            part_path(large)};
  for (const auto& part : parts) fs::create_symlink(dir.path() / "victim", part);
  RecordingSink again;
  auto second = install(again);
  ASSERT_TRUE(second.ok()) << second.error().chain();
  expect_install_events(again, large.size(), "second");
  EXPECT_FALSE(fs::exists(install_dir() / "stale"));
  EXPECT_TRUE(fs::exists(install_dir() / "served"));
  EXPECT_EQ(read_file(install_dir() / "bin" / "weights"), weights);
  EXPECT_EQ(read_file(dir.path() / "data" / kArchiveName), large);
  EXPECT_EQ(read_file(dir.path() / "victim"), "untouched");
  for (const auto& part : parts) EXPECT_FALSE(fs::exists(fs::symlink_status(part)));
}

// A broken download goes on where it broke when the server serves ranges, in the same
// installation and in the next one; whatever the server does with the range, the archive that
// is unpacked is the published one.
TEST_F(InstallTest, ABrokenDownloadGoesOnWhereItBroke) {
  const std::size_t cut = good_archive.size() / 2;
  const struct {
    const char* name;
    std::string left_over;                     // an earlier try's bytes at the part's name
    bool cut_first;                            // the first answer breaks off after `cut` bytes
    bool serve_ranges;                         // 206 for a Range, else the whole archive with 200
    std::optional<std::uint64_t> wrong_start;  // a 206 for another range than asked for
    std::optional<std::uint64_t> expected_range;  // the first Range asked for
    std::size_t archive_requests;
  } cases[] = {
      {"a cut, ranges served", "", true, true, std::nullopt, cut, 2},
      {"a cut, ranges ignored", "", true, false, std::nullopt, cut, 2},
      {"an earlier try's start", good_archive.substr(0, cut), false, true, std::nullopt, cut, 1},
      {"a part longer than the archive (416)", good_archive + "tail", false, true, std::nullopt,
       good_archive.size() + 4, 2},
      {"another part than asked for", good_archive.substr(0, cut), false, true, 1, cut, 2},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir.path() / "data");
    fs::create_directories(dir.path() / "data");
    if (!c.left_over.empty()) write_file(part_path(good_archive), c.left_over);
    const std::size_t requests_before = server.requests().size();
    std::atomic<int> served{0};
    {
      std::lock_guard lock(mutex);
      handle_archive = [&, c](const ServerRequest& r) {
        const int n = served++;
        const std::string* range = r.header("Range");
        if (range != nullptr && c.serve_ranges) {
          const std::uint64_t from = std::stoull(range->substr(6));
          if (from >= good_archive.size()) return Reply(416, "");
          const std::uint64_t start = c.wrong_start.value_or(from);
          Reply partial(206, good_archive.substr(start));
          partial.headers.push_back({"Content-Range", "bytes " + std::to_string(start) + "-" +
                                                          std::to_string(good_archive.size() - 1) +
                                                          "/" +
                                                          std::to_string(good_archive.size())});
          return partial;
        }
        Reply whole(200, good_archive);
        if (c.cut_first && n == 0) {
          whole.body = good_archive.substr(0, cut);
          whole.declared_length = good_archive.size();
          whole.end_abruptly = true;
        }
        return whole;
      };
    }
    RecordingSink sink;
    auto outcome = install(sink);
    ASSERT_TRUE(outcome.ok()) << c.name << ": " << outcome.error().chain();
    EXPECT_EQ(read_file(install_dir() / "bin" / "ollama"), kEngineScript) << c.name;
    EXPECT_EQ(read_file(dir.path() / "data" / kArchiveName), good_archive) << c.name;
    EXPECT_FALSE(fs::exists(part_path(good_archive))) << c.name;
    std::vector<std::string> ranges;
    const auto requests = server.requests();
    for (std::size_t i = requests_before; i < requests.size(); ++i) {
      const ServerRequest& r = requests[i];
      if (r.path != std::string("/") + kArchiveName) continue;
      const std::string* range = r.header("Range");
      ranges.push_back(range != nullptr ? *range : "");
    }
    EXPECT_EQ(ranges.size(), c.archive_requests) << c.name;
    ASSERT_FALSE(ranges.empty()) << c.name;
    const std::string asked = "bytes=" + std::to_string(*c.expected_range) + "-";
    EXPECT_TRUE(ranges.front() == asked || ranges.back() == asked) << c.name;
    // The figures started where the earlier bytes ended.
    const auto events = sink.payloads(kInstallProgressEvent);
    ASSERT_GE(events.size(), 2u) << c.name;
    if (!c.left_over.empty() && c.serve_ranges && !c.wrong_start &&
        c.left_over.size() < good_archive.size()) {
      EXPECT_EQ(events[1]["completed"], c.left_over.size()) << c.name;
    }
  }
}

// A transfer that stops sending fails after the stall limit, however long the whole may take;
// it is taken up at once while that brings bytes, and what it brought is kept for the next
// installation, which asks only for the rest.
TEST_F(InstallTest, AStalledDownloadFailsAndTheNextInstallationTakesItUp) {
  const std::size_t cut = good_archive.size() / 3;
  std::atomic<int> served{0};
  std::atomic<bool> stalling{true};
  {
    std::lock_guard lock(mutex);
    handle_archive = [&](const ServerRequest& r) {
      if (stalling && served++ > 0) {
        // Taken up at once: the answer comes, its bytes never do.
        Reply silent(206, "");
        silent.headers.push_back({"Content-Range", "bytes " + std::to_string(cut) + "-" +
                                                       std::to_string(good_archive.size() - 1) +
                                                       "/*"});
        silent.chunks.push_back(Chunk{5000ms, ""});
        silent.end_abruptly = true;
        return silent;
      }
      if (stalling) {
        Reply slow(200, "");
        slow.end_abruptly = true;
        // Pieces come more slowly in all than the stall limit, each within it, then nothing.
        for (std::size_t at = 0; at < cut; at += cut / 4 + 1) {
          slow.chunks.push_back(
              Chunk{100ms, good_archive.substr(at, std::min(cut - at, cut / 4 + 1))});
        }
        slow.chunks.push_back(Chunk{5000ms, ""});
        return slow;
      }
      const std::string* range = r.header("Range");
      const std::uint64_t from = range != nullptr ? std::stoull(range->substr(6)) : 0;
      Reply partial(206, good_archive.substr(from));
      partial.headers.push_back(
          {"Content-Range",
           "bytes " + std::to_string(from) + "-" + std::to_string(good_archive.size() - 1) + "/*"});
      return partial;
    };
  }
  OllamaSetup::Options o = install_options();
  o.download_stall_timeout = 300ms;
  RecordingSink sink;
  auto stalled = rt.block_on(setup_for(server.base_url(), o)->install(sink));
  ASSERT_FALSE(stalled.ok());
  EXPECT_EQ(stalled.error().chain(),
            "failed to read download body: transfer stalled: nothing received for 300ms");
  EXPECT_EQ(read_file(part_path(good_archive)), good_archive.substr(0, cut));
  EXPECT_EQ(served, 2);  // the cut one, and one try to take it up that brought nothing
  expect_nothing_installed("stalled");
  stalling = false;

  RecordingSink next;
  auto resumed = rt.block_on(setup_for(server.base_url(), o)->install(next));
  ASSERT_TRUE(resumed.ok()) << resumed.error().chain();
  EXPECT_EQ(read_file(dir.path() / "data" / kArchiveName), good_archive);
  const auto requests = server.requests();
  ASSERT_EQ(requests.back().path, "/api/tags");
  bool asked_for_rest = false;
  for (const auto& r : requests) {
    const std::string* range = r.header("Range");
    if (range != nullptr && *range == "bytes=" + std::to_string(cut) + "-") asked_for_rest = true;
  }
  EXPECT_TRUE(asked_for_rest);
}

// After a reboot nothing starts the per-user engine: it is started where it is, not installed
// again; an engine that is missing, or that does not come up, says so.
TEST_F(InstallTest, AnInstalledEngineThatIsNotRunningIsStartedNotReinstalled) {
  RecordingSink sink;
  ASSERT_TRUE(install(sink).ok());
  fs::remove(install_dir() / "served");  // the machine restarted: the server is gone
  auto setup = setup_for(server.base_url(), install_options());
  ASSERT_EQ(rt.block_on(setup->status()).kind, OllamaState::Kind::kInstalled);
  const std::size_t before = server.requests().size();

  auto started = rt.block_on(setup->start_server());
  ASSERT_TRUE(started.ok()) << started.error().chain();
  EXPECT_EQ(read_file(install_dir() / "served"), "serve\n");
  EXPECT_TRUE(rt.block_on(setup->status()).running());
  const auto requests = server.requests();
  for (std::size_t i = before; i < requests.size(); ++i) EXPECT_EQ(requests[i].path, "/api/tags");
  // A running engine is left alone: no second "serve".
  write_file(install_dir() / "served", "marker", fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_TRUE(rt.block_on(setup->start_server()).ok());
  EXPECT_EQ(read_file(install_dir() / "served"), "marker");

  // An engine whose server never answers, and no engine at all.
  write_file(install_dir() / "bin" / "ollama",
             "#!/bin/sh\n[ \"$1\" = serve ] && exit 0\necho 'ollama version 0.0.0'\n",
             fs::perms::owner_all);
  fs::remove(install_dir() / "served");
  OllamaSetup::Options quick = install_options();
  quick.install_poll_attempts = 3;
  auto silent = setup_for(server.base_url(), quick);
  auto failed = rt.block_on(silent->start_server());
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().top(), "the engine did not answer after it was started");
  fs::remove_all(install_dir());
  failed = rt.block_on(silent->start_server());
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().top(), "the engine is not installed");
}

TEST_F(InstallTest, ARefusedDownloadIsNeitherUnpackedNorStarted) {
  const struct {
    const char* name;
    std::string listing;  // empty: keep the good one
    std::optional<Reply> download;
    const char* error;
  } cases[] = {
      {"wrong checksum", std::string(64, 'a') + "  ./" + kArchiveName + "\n", std::nullopt,
       "the downloaded Ollama failed the checksum check"},
      {"no checksum for the archive", std::string(64, 'a') + "  ./ollama-darwin.tgz\n",
       std::nullopt, "no published checksum for ollama-linux-amd64.tgz"},
      {"download refused", "", Reply(404, "gone"), "download returned non-2xx"},
  };
  for (const auto& c : cases) {
    set_download(good_archive);
    {
      std::lock_guard lock(mutex);
      if (!c.listing.empty()) listing = c.listing;
      if (c.download) archive_reply = *c.download;
    }
    RecordingSink sink;
    auto outcome = install(sink);
    ASSERT_FALSE(outcome.ok()) << c.name;
    EXPECT_EQ(outcome.error().top(), c.error) << c.name;
    for (const auto& stage : stages(sink)) EXPECT_EQ(stage, "downloading") << c.name;
    for (const auto& e : sink.payloads(kInstallProgressEvent)) {
      EXPECT_EQ(e["detail"], "Downloading Ollama...") << c.name;
    }
    expect_nothing_installed(c.name);
    // Neither a false archive nor an empty file is kept to be taken up later.
    std::error_code no_folder;
    for (const auto& entry : fs::directory_iterator(dir.path() / "data", no_folder)) {
      ADD_FAILURE() << c.name << ": left " << entry.path().filename();
    }
  }

  // Checksum listing unavailable, and nobody listening at all.
  set_download(good_archive);
  {
    std::lock_guard lock(mutex);
    listing.clear();
  }
  OllamaSetup::Options o = install_options();
  o.install.checksum_url = server.base_url() + "/missing.txt";
  RecordingSink sink;
  auto no_listing = rt.block_on(setup_for(server.base_url(), o)->install(sink));
  ASSERT_FALSE(no_listing.ok());
  EXPECT_EQ(no_listing.error().top(), "checksum returned non-2xx");
  set_download(good_archive);
  o = install_options();
  o.install.download_url = testing::refused_base_url(rt.executor()) + "/" + kArchiveName;
  auto unreachable = rt.block_on(setup_for(server.base_url(), o)->install(sink));
  ASSERT_FALSE(unreachable.ok());
  EXPECT_EQ(unreachable.error().top(), "download request failed");
  expect_nothing_installed("failed requests");
}

// A download is bounded by what its server announced, by a cap when it announced nothing, and
// by the room its folder has: each refusal comes before the bytes would be written, leaves
// nothing behind and installs nothing.
TEST_F(InstallTest, DownloadsBeyondTheirAnnouncedSizeOrTheRoomLeftAreRefused) {
  const std::size_t size = good_archive.size();
  ASSERT_GT(size, 64u);
  const std::size_t cut = size / 2;
  const auto ranged = [&](std::string body, std::size_t from) {
    Reply partial(206, std::move(body));
    partial.headers.push_back({"Content-Range", "bytes " + std::to_string(from) + "-" +
                                                    std::to_string(size - 1) + "/" +
                                                    std::to_string(size)});
    return partial;
  };
  const struct {
    const char* name;
    std::function<Reply(const ServerRequest&)> serve;
    std::string left_over;              // an earlier try's bytes at the part's name
    std::uint64_t max_bytes;            // 0: the default
    std::optional<std::uint64_t> free;  // what the folder has free; nullopt: unknown
    const char* error;                  // the whole chain, with DATA for the download folder
  } cases[] = {
      {"more announced than the cap",
       [&](const ServerRequest&) {
         Reply r(200, good_archive);
         r.declared_length = std::size_t{5} << 30;
         r.end_abruptly = true;
         return r;
       },
       "", 0, std::nullopt,
       "download too large: the server announced 5368709120 bytes, more than the limit of "
       "4294967296"},
      {"no size announced, more than the cap",
       [&](const ServerRequest&) {
         Reply r(200, "");
         for (std::size_t at = 0; at < size; at += 16)
           r.chunks.push_back({0ms, good_archive.substr(at, 16)});
         return r;
       },
       "", 64, std::nullopt, "download too large: more than 64 bytes without an announced size"},
      {"a part longer than the rest of the announced size",
       [&](const ServerRequest&) { return ranged(good_archive.substr(cut) + "junk", cut); },
       good_archive.substr(0, cut), 0, std::nullopt, nullptr},
      {"not enough room", [&](const ServerRequest&) { return Reply(200, good_archive); }, "", 0,
       size, "not enough disk space in DATA: need 0.1 GB, 0.0 GB free"},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir.path() / "data");
    fs::create_directories(dir.path() / "data");
    if (!c.left_over.empty()) write_file(part_path(good_archive), c.left_over);
    {
      std::lock_guard lock(mutex);
      handle_archive = c.serve;
    }
    OllamaSetup::Options o = install_options();
    if (c.max_bytes != 0) o.install.limits.max_bytes = c.max_bytes;
    const auto free = c.free;
    o.install.limits.free_bytes = [free](const fs::path&) { return free; };
    RecordingSink sink;
    auto outcome = rt.block_on(setup_for(server.base_url(), o)->install(sink));
    ASSERT_FALSE(outcome.ok()) << c.name;
    if (c.error != nullptr) {
      std::string expected = c.error;
      if (const auto at = expected.find("DATA"); at != std::string::npos) {
        expected.replace(at, 4, (dir.path() / "data").string());
      }
      EXPECT_EQ(outcome.error().chain(), expected) << c.name;
    } else {
      EXPECT_EQ(outcome.error().chain(), "download too large: a part of " +
                                             std::to_string(size - cut + 4) + " bytes from byte " +
                                             std::to_string(cut) + " of " + std::to_string(size))
          << c.name;
    }
    expect_nothing_installed(c.name);
    std::error_code no_folder;
    for (const auto& entry : fs::directory_iterator(dir.path() / "data", no_folder)) {
      ADD_FAILURE() << c.name << ": left " << entry.path().filename();
    }
  }

  // Enough room, and a folder whose room cannot be read, let the download go on.
  for (const std::optional<std::uint64_t> free :
       {std::optional<std::uint64_t>(2 * size), std::optional<std::uint64_t>()}) {
    fs::remove_all(dir.path() / "data");
    {
      std::lock_guard lock(mutex);
      handle_archive = nullptr;
    }
    set_download(good_archive);
    OllamaSetup::Options o = install_options();
    o.install.limits.free_bytes = [free](const fs::path&) { return free; };
    RecordingSink sink;
    auto outcome = rt.block_on(setup_for(server.base_url(), o)->install(sink));
    EXPECT_TRUE(outcome.ok()) << outcome.error().chain();
  }
}

TEST_F(InstallTest, ArchivesThatDoNotUnpackCleanlyAreRefused) {
  // Entries that reach outside the folder.
  fs::create_directories(dir.path() / "abs" / "bin");
  write_file(dir.path() / "abs" / "bin" / "ollama", kEngineScript, fs::perms::owner_all);
  fs::create_symlink("/etc", dir.path() / "abs" / "bin" / "etc");
  fs::create_directories(dir.path() / "rel" / "bin");
  write_file(dir.path() / "rel" / "bin" / "ollama", kEngineScript, fs::perms::owner_all);
  fs::create_symlink("../../outside", dir.path() / "rel" / "bin" / "up");
  // A link that stays inside only on paper: "here" is the folder itself, so "here/../.." leaves.
  fs::create_directories(dir.path() / "trick" / "bin");
  write_file(dir.path() / "trick" / "bin" / "ollama", kEngineScript, fs::perms::owner_all);
  fs::create_symlink(".", dir.path() / "trick" / "bin" / "here");
  fs::create_symlink("here/../..", dir.path() / "trick" / "bin" / "away");
  write_file(dir.path() / "evil", "evil");
  fs::create_directories(dir.path() / "dots");
  write_file(dir.path() / "dots" / "x", "x");
  fs::create_directories(dir.path() / "nobin" / "lib");
  write_file(dir.path() / "nobin" / "lib" / "x", "x");

  const std::string escape_text = "the Ollama archive holds an entry outside its folder";
  const struct {
    const char* name;
    std::string archive;
    std::string error;
  } cases[] = {
      {"not an archive", "this is not a tar file", "tar exited with code Some(2)"},
      {"absolute link", make_archive(dir.path() / "abs", {"bin"}), escape_text},
      {"link up and out", make_archive(dir.path() / "rel", {"bin"}), escape_text},
      {"link through a link", make_archive(dir.path() / "trick", {"bin"}), escape_text},
      {"dot-dot member", make_archive(dir.path() / "dots", {"x", "../evil"}, {"-P"}), escape_text},
      {"no engine inside", make_archive(dir.path() / "nobin", {"lib"}),
       "the Ollama archive holds no bin/ollama"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.archive.empty()) << c.name;
    set_download(c.archive);  // published sums match: the content itself is the problem
    RecordingSink sink;
    auto outcome = install(sink);
    ASSERT_FALSE(outcome.ok()) << c.name;
    EXPECT_EQ(outcome.error().top(), c.error) << c.name;
    for (const auto& stage : stages(sink)) EXPECT_EQ(stage, "downloading") << c.name;
    EXPECT_EQ(sink.payloads(kInstallProgressEvent).back()["detail"], "Unpacking Ollama...")
        << c.name;
    expect_nothing_installed(c.name);
    EXPECT_FALSE(fs::exists(dir.path() / "data" / "evil")) << c.name;
    EXPECT_FALSE(fs::exists(dir.path() / "outside")) << c.name;
  }
}

TEST(InstallHelpers, ChecksumListingsAndExitCodes) {
  const std::string sum(64, 'a');
  const std::string upper(64, 'A');
  using ollama_detail::find_checksum;
  EXPECT_EQ(find_checksum(sum + "  ./ollama-linux-amd64.tgz\n", "ollama-linux-amd64.tgz"), sum);
  EXPECT_EQ(find_checksum(upper + " *ollama-linux-amd64.tgz", "ollama-linux-amd64.tgz"), sum);
  EXPECT_EQ(find_checksum(sum + "\n", "anything.tgz"), sum);  // a lone sum for one file
  EXPECT_EQ(find_checksum(sum + "\n" + sum + "\n", "x.tgz"), std::nullopt);
  EXPECT_EQ(find_checksum(sum + "  ./x.tgz.sig\n", "x.tgz"), std::nullopt);
  EXPECT_EQ(find_checksum("abc  x.tgz\n", "x.tgz"), std::nullopt);
  EXPECT_EQ(ollama_detail::sha256_hex("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(ollama_detail::exit_code_text(9), "Some(9)");
  EXPECT_EQ(ollama_detail::exit_code_text(-1), "None");
}

TEST(InstallHelpers, ContentRanges) {
  const struct {
    const char* value;
    std::optional<std::array<std::uint64_t, 3>> range;  // first, last, total (0: unknown)
  } cases[] = {
      {"bytes 100-199/200", std::array<std::uint64_t, 3>{100, 199, 200}},
      {" bytes 0-0/1 ", std::array<std::uint64_t, 3>{0, 0, 1}},
      {"bytes 5-9/*", std::array<std::uint64_t, 3>{5, 9, 0}},
      {"bytes 18446744073709551614-18446744073709551614/18446744073709551615",
       std::array<std::uint64_t, 3>{18446744073709551614ull, 18446744073709551614ull,
                                    18446744073709551615ull}},
      {"bytes 10-9/20", std::nullopt},     // last before first
      {"bytes 0-199/200x", std::nullopt},  // trailing text
      {"bytes 0-200/200", std::nullopt},   // past the end
      {"bytes */200", std::nullopt},       // the form of a 416
      {"bytes -5-9/20", std::nullopt},
      {"bytes 0-99999999999999999999/1", std::nullopt},  // out of range
      {"items 0-1/2", std::nullopt},
      {"bytes 0-1", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto parsed = ollama_detail::parse_content_range(c.value);
    ASSERT_EQ(parsed.has_value(), c.range.has_value()) << c.value;
    if (!parsed) continue;
    EXPECT_EQ(parsed->first, (*c.range)[0]) << c.value;
    EXPECT_EQ(parsed->last, (*c.range)[1]) << c.value;
    EXPECT_EQ(parsed->total, (*c.range)[2]) << c.value;
  }
}

}  // namespace
}  // namespace zv
