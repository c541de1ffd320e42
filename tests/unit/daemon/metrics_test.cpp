// The daemon's metrics: what the node does becomes the exact lines a scrape returns, the names
// the backend sends cannot grow the series or the memory without bound, the endpoint serves
// over HTTP and says why it cannot, and the engine check follows the engine. The endpoint is
// the real module, loaded the way the daemon loads it.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/metrics/metrics_feed.h"
#include "devnet/src/fake_engine.h"
#include "platform/timeout.h"
#include "tests/support/refused_address.h"

namespace zv::daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::unique_ptr<MetricsFeed> open_feed(const std::string& listen = "127.0.0.1:0") {
  auto address = parse_listen_address(listen);
  if (!address) {
    ADD_FAILURE() << address.error().chain();
    return nullptr;
  }
  auto feed = MetricsFeed::open(fs::path(ZV_METRICS_MODULE), *address);
  if (!feed) {
    ADD_FAILURE() << feed.error().chain();
    return nullptr;
  }
  return std::move(*feed);
}

// The lines of `text` that start with one of `prefixes`, in order.
std::vector<std::string> lines_of(const std::string& text,
                                  std::initializer_list<std::string_view> prefixes) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    const auto lf = text.find('\n', at);
    const std::string line = text.substr(at, lf == std::string::npos ? lf : lf - at);
    at = lf == std::string::npos ? text.size() : lf + 1;
    for (const auto p : prefixes) {
      if (line.rfind(p, 0) == 0) {
        out.push_back(line);
        break;
      }
    }
  }
  return out;
}

// The value of the sample line that is exactly `series`, if the scrape has one.
std::optional<std::string> value_of(const std::string& text, const std::string& series) {
  for (const auto& line : lines_of(text, {series + " "})) return line.substr(series.size() + 1);
  return std::nullopt;
}

TaskMessage marked(TaskMessage m, std::string type, std::string model) {
  m.task_type = std::move(type);
  m.model_name = std::move(model);
  return m;
}

TaskMessage at(TaskMessage m, Clock::time_point queued) {
  m.queued_at = queued;
  return m;
}

const Clock::time_point kT0 = Clock::time_point(1000s);

struct Step {
  TaskMessage message;
  std::chrono::milliseconds at;  // after kT0
};

// The task figures, without the histograms' buckets (one test below looks at those), sorted:
// the series of one family come in no particular order.
std::vector<std::string> task_lines(const std::string& text) {
  auto lines =
      lines_of(text, {"zorventis_node_tasks_", "zorventis_node_task_duration_seconds_count",
                      "zorventis_node_task_duration_seconds_sum",
                      "zorventis_node_engine_duration_seconds_count",
                      "zorventis_node_engine_duration_seconds_sum"});
  std::sort(lines.begin(), lines.end());
  return lines;
}

TEST(Metrics, TaskMessagesBecomeTheseLines) {
  const std::string q = "qwen2.5:0.5b";
  const auto chat = [&](TaskMessage m) { return marked(std::move(m), "chat", q); };
  const auto embed = [&](TaskMessage m) { return marked(std::move(m), "embedding", "nomic"); };
  const struct {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> lines;
  } cases[] = {
      {"a chat that completes",
       {{chat(TaskMessage::accept("t1")), 0ms},
        {chat(TaskMessage::progress_of("t1", 10)), 100ms},
        {chat(TaskMessage::complete("t1", 1400, "hi", 1, 2)), 1500ms},
        {chat(TaskMessage::progress_of("t1", 100)), 1500ms}},
       {R"(zorventis_node_tasks_total{model="qwen2.5:0.5b",outcome="accepted",type="chat"} 1)",
        R"(zorventis_node_tasks_total{model="qwen2.5:0.5b",outcome="completed",type="chat"} 1)",
        "zorventis_node_tasks_running 0",
        R"(zorventis_node_task_duration_seconds_count{type="chat"} 1)",
        R"(zorventis_node_task_duration_seconds_sum{type="chat"} 1.5)",
        R"(zorventis_node_engine_duration_seconds_count{type="chat"} 1)",
        R"(zorventis_node_engine_duration_seconds_sum{type="chat"} 1.4)"}},
      {"an embedding that fails",
       {{embed(TaskMessage::accept("e1")), 0ms},
        {embed(TaskMessage::progress_of("e1", 10)), 50ms},
        {embed(TaskMessage::fail("e1", 600, "engine down")), 700ms},
        {embed(TaskMessage::progress_of("e1", 100)), 700ms}},
       {R"(zorventis_node_tasks_total{model="nomic",outcome="accepted",type="embedding"} 1)",
        R"(zorventis_node_tasks_total{model="nomic",outcome="failed",type="embedding"} 1)",
        "zorventis_node_tasks_running 0",
        R"(zorventis_node_task_duration_seconds_count{type="embedding"} 1)",
        R"(zorventis_node_task_duration_seconds_sum{type="embedding"} 0.7)",
        R"(zorventis_node_engine_duration_seconds_count{type="embedding"} 1)",
        R"(zorventis_node_engine_duration_seconds_sum{type="embedding"} 0.6)"}},
      {"a refusal of a type the node does not know",
       {{marked(TaskMessage::reject("r1"), "summarize", "m"), 0ms}},
       {R"(zorventis_node_tasks_total{model="m",outcome="rejected",type="other"} 1)",
        "zorventis_node_tasks_running 0"}},
      {"two tasks running and one of them done",
       {{chat(TaskMessage::accept("a")), 0ms},
        {chat(TaskMessage::accept("b")), 0ms},
        {chat(TaskMessage::progress_of("a", 10)), 10ms},
        {chat(TaskMessage::progress_of("b", 10)), 10ms},
        {chat(TaskMessage::complete("a", 100, "x", 0, 0)), 200ms},
        {chat(TaskMessage::progress_of("a", 100)), 200ms}},
       {R"(zorventis_node_tasks_total{model="qwen2.5:0.5b",outcome="accepted",type="chat"} 2)",
        R"(zorventis_node_tasks_total{model="qwen2.5:0.5b",outcome="completed",type="chat"} 1)",
        "zorventis_node_tasks_running 1",
        R"(zorventis_node_task_duration_seconds_count{type="chat"} 1)",
        R"(zorventis_node_task_duration_seconds_sum{type="chat"} 0.2)",
        R"(zorventis_node_engine_duration_seconds_count{type="chat"} 1)",
        R"(zorventis_node_engine_duration_seconds_sum{type="chat"} 0.1)"}},
      // The backend may assign one id twice; both run and report. The task time is taken once,
      // from the later acceptance; the engine time of each run counts.
      {"one id accepted twice",
       {{chat(TaskMessage::accept("same")), 0ms},
        {chat(TaskMessage::accept("same")), 500ms},
        {chat(TaskMessage::complete("same", 300, "x", 0, 0)), 1000ms},
        {chat(TaskMessage::complete("same", 300, "x", 0, 0)), 1000ms}},
       {R"(zorventis_node_tasks_total{model="qwen2.5:0.5b",outcome="accepted",type="chat"} 2)",
        R"(zorventis_node_tasks_total{model="qwen2.5:0.5b",outcome="completed",type="chat"} 2)",
        "zorventis_node_tasks_running 0",
        R"(zorventis_node_task_duration_seconds_count{type="chat"} 1)",
        R"(zorventis_node_task_duration_seconds_sum{type="chat"} 0.5)",
        R"(zorventis_node_engine_duration_seconds_count{type="chat"} 2)",
        R"(zorventis_node_engine_duration_seconds_sum{type="chat"} 0.6)"}},
      // Progress other than start and end, and an end without a start, change nothing.
      {"progress out of the ordinary",
       {{chat(TaskMessage::progress_of("p", 50)), 0ms},
        {chat(TaskMessage::progress_of("p", 100)), 0ms}},
       {"zorventis_node_tasks_running 0"}},
  };
  for (const auto& c : cases) {
    auto feed = open_feed();
    ASSERT_NE(feed, nullptr);
    for (const auto& s : c.steps) feed->task_message(at(s.message, kT0 + s.at));
    auto expected = c.lines;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(task_lines(feed->endpoint().scrape()), expected) << c.name;
  }
}

TEST(Metrics, DurationsFallIntoTheirBuckets) {
  auto feed = open_feed();
  ASSERT_NE(feed, nullptr);
  const auto m = [](TaskMessage t) { return marked(std::move(t), "completion", "m"); };
  feed->task_message(at(m(TaskMessage::accept("a")), kT0));
  feed->task_message(at(m(TaskMessage::complete("a", 200, "x", 0, 0)), kT0 + 300ms));
  feed->task_message(at(m(TaskMessage::accept("b")), kT0));
  feed->task_message(at(m(TaskMessage::fail("b", 700'000, "timed out")), kT0 + 700s));
  EXPECT_EQ(lines_of(feed->endpoint().scrape(), {"zorventis_node_task_duration_seconds_bucket"}),
            (std::vector<std::string>{
                R"(zorventis_node_task_duration_seconds_bucket{type="completion",le="0.05"} 0)",
                R"(zorventis_node_task_duration_seconds_bucket{type="completion",le="0.1"} 0)",
                R"(zorventis_node_task_duration_seconds_bucket{type="completion",le="0.25"} 0)",
                R"(zorventis_node_task_duration_seconds_bucket{type="completion",le="0.5"} 1)",
                R"(zorventis_node_task_duration_seconds_bucket{type="completion",le="1"} 1)",
                R"(zorventis_node_task_duration_seconds_bucket{type="completion",le="2.5"} 1)",
                R"(zorventis_node_task_duration_seconds_bucket{type="completion",le="5"} 1)",
                R"(zorventis_node_task_duration_seconds_bucket{type="completion",le="10"} 1)",
                R"(zorventis_node_task_duration_seconds_bucket{type="completion",le="30"} 1)",
                R"(zorventis_node_task_duration_seconds_bucket{type="completion",le="60"} 1)",
                R"(zorventis_node_task_duration_seconds_bucket{type="completion",le="120"} 1)",
                R"(zorventis_node_task_duration_seconds_bucket{type="completion",le="300"} 1)",
                R"(zorventis_node_task_duration_seconds_bucket{type="completion",le="600"} 1)",
                R"(zorventis_node_task_duration_seconds_bucket{type="completion",le="+Inf"} 2)",
            }));
  const std::string text = feed->endpoint().scrape();
  EXPECT_EQ(
      value_of(text,
               R"(zorventis_node_engine_duration_seconds_bucket{type="completion",le="0.25"})"),
      "1");
  EXPECT_EQ(
      value_of(text,
               R"(zorventis_node_engine_duration_seconds_bucket{type="completion",le="600"})"),
      "1");
  EXPECT_EQ(value_of(text, R"(zorventis_node_engine_duration_seconds_sum{type="completion"})"),
            "700.2");
}

TEST(Metrics, ModelsPastTheCapAndOddNamesCountAsOther) {
  auto feed = open_feed();
  ASSERT_NE(feed, nullptr);
  const auto reject = [&](const std::string& model) {
    feed->task_message(marked(TaskMessage::reject("r"), "chat", model));
  };
  for (int i = 0; i < 70; ++i) reject("m" + std::to_string(i));
  reject("m3");  // admitted before the cap: keeps its series
  const std::string text = feed->endpoint().scrape();
  EXPECT_EQ(lines_of(text, {"zorventis_node_tasks_total{"}).size(), 65u);
  EXPECT_EQ(
      value_of(text, R"(zorventis_node_tasks_total{model="m3",outcome="rejected",type="chat"})"),
      "2");
  EXPECT_EQ(
      value_of(text, R"(zorventis_node_tasks_total{model="m63",outcome="rejected",type="chat"})"),
      "1");
  EXPECT_EQ(
      value_of(text, R"(zorventis_node_tasks_total{model="m64",outcome="rejected",type="chat"})"),
      std::nullopt);
  EXPECT_EQ(
      value_of(text, R"(zorventis_node_tasks_total{model="other",outcome="rejected",type="chat"})"),
      "6");

  // Names that cannot be a label as they are, or could flood the scrape.
  const struct {
    std::string model;
    std::string label;
  } names[] = {
      {"", "other"},
      {std::string(128, 'x'), std::string(128, 'x')},
      {std::string(129, 'x'), "other"},
      {"two\nlines", "other"},
      {std::string("nul\0byte", 8), "other"},
      {"\xff\xfe", "other"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"cut \xc3", "other"},
      {R"(q"uo\te)", R"(q\"uo\\te)"},
  };
  auto fresh = open_feed();
  ASSERT_NE(fresh, nullptr);
  std::map<std::string, int> expected;
  for (const auto& n : names) {
    fresh->task_message(marked(TaskMessage::reject("r"), "chat", n.model));
    ++expected["zorventis_node_tasks_total{model=\"" + n.label +
               "\",outcome=\"rejected\",type=\"chat\"}"];
  }
  std::vector<std::string> lines;
  for (const auto& [series, count] : expected)
    lines.push_back(series + " " + std::to_string(count));
  auto scraped = lines_of(fresh->endpoint().scrape(), {"zorventis_node_tasks_total{"});
  std::sort(scraped.begin(), scraped.end());
  EXPECT_EQ(scraped, lines);
}

// Accepted tasks that never report back (a node that restarts loses them) are forgotten oldest
// first, so the memory for them stays bounded.
TEST(Metrics, AtMost4096OpenTasksAreRememberedTheOldestForgottenFirst) {
  auto feed = open_feed();
  ASSERT_NE(feed, nullptr);
  const auto m = [](TaskMessage t) { return marked(std::move(t), "chat", "m"); };
  for (int i = 0; i <= 4096; ++i) {
    feed->task_message(
        at(m(TaskMessage::accept("t" + std::to_string(i))), kT0 + std::chrono::milliseconds(i)));
  }
  // An id too long to keep is counted but not timed.
  feed->task_message(at(m(TaskMessage::accept(std::string(300, 'i'))), kT0));
  for (const std::string& id :
       std::vector<std::string>{"t0", "t1", "t4096", std::string(300, 'i')}) {
    feed->task_message(at(m(TaskMessage::complete(id, 10, "x", 0, 0)), kT0 + 10s));
  }
  const std::string text = feed->endpoint().scrape();
  EXPECT_EQ(value_of(text, R"(zorventis_node_task_duration_seconds_count{type="chat"})"), "2");
  // t1 took 10 s less 1 ms, t4096 10 s less 4.096 s.
  EXPECT_NEAR(std::strtod(value_of(text, R"(zorventis_node_task_duration_seconds_sum{type="chat"})")
                              .value_or("0")
                              .c_str(),
                          nullptr),
              15.903, 1e-9);
  EXPECT_EQ(value_of(text, R"(zorventis_node_engine_duration_seconds_count{type="chat"})"), "4");
  EXPECT_EQ(
      value_of(text, R"(zorventis_node_tasks_total{model="m",outcome="accepted",type="chat"})"),
      "4098");
}

TEST(Metrics, ConnectionsAndHeartbeats) {
  const auto connected = AgentEvent::connected();
  const auto dropped = AgentEvent::disconnected(1006, std::nullopt);
  const struct {
    const char* name;
    std::vector<std::optional<AgentEvent>> events;  // nullopt: the agent's start finished
    const char* connected;
    const char* connects;
    const char* disconnects;
  } cases[] = {
      {"started", {std::nullopt}, "1", "1", "0"},
      {"started, dropped, back", {std::nullopt, dropped, connected}, "1", "2", "1"},
      {"started, dropped", {std::nullopt, dropped}, "0", "1", "1"},
      // The drop came through before the start had finished: the start does not undo it.
      {"dropped before the start finished", {dropped, std::nullopt}, "0", "1", "1"},
  };
  for (const auto& c : cases) {
    auto feed = open_feed();
    ASSERT_NE(feed, nullptr);
    EXPECT_EQ(value_of(feed->endpoint().scrape(), "zorventis_node_connected"), "0");
    for (const auto& e : c.events) {
      if (e) {
        feed->event(*e);
      } else {
        feed->started();
      }
    }
    const std::string text = feed->endpoint().scrape();
    EXPECT_EQ(value_of(text, "zorventis_node_connected"), c.connected) << c.name;
    EXPECT_EQ(value_of(text, "zorventis_node_connects_total"), c.connects) << c.name;
    EXPECT_EQ(value_of(text, "zorventis_node_disconnects_total"), c.disconnects) << c.name;
  }

  // Heartbeats come through the agent's observer, which the feed chains after the one there.
  auto feed = open_feed();
  ASSERT_NE(feed, nullptr);
  Agent::Options options;
  int logged = 0;
  options.task_message_observer = [&logged](const TaskMessage&) { ++logged; };
  feed->observe(options);
  options.heartbeat_observer();
  options.heartbeat_observer();
  options.task_message_observer(marked(TaskMessage::reject("r"), "chat", "m"));
  EXPECT_EQ(logged, 1);
  std::string text = feed->endpoint().scrape();
  EXPECT_EQ(value_of(text, "zorventis_node_heartbeats_sent_total"), "2");
  EXPECT_EQ(value_of(text, "zorventis_node_heartbeats_acknowledged_total"), "0");
  EXPECT_EQ(value_of(text, "zorventis_node_heartbeat_ack_age_seconds"), "+Inf");
  EXPECT_EQ(
      value_of(text, R"(zorventis_node_tasks_total{model="m",outcome="rejected",type="chat"})"),
      "1");
  AgentEvent ack;
  ack.kind = AgentEvent::Kind::kHeartbeatAck;
  feed->event(ack, Clock::now() - 3s);
  text = feed->endpoint().scrape();
  EXPECT_EQ(value_of(text, "zorventis_node_heartbeats_acknowledged_total"), "1");
  const double age = std::strtod(
      value_of(text, "zorventis_node_heartbeat_ack_age_seconds").value_or("-1").c_str(), nullptr);
  EXPECT_GE(age, 3.0);
  EXPECT_LT(age, 60.0);
}

TEST(Metrics, ListenAddressesTakeAPortAndANumericHost) {
  const struct {
    const char* text;
    const char* served;  // nullptr: refused
  } cases[] = {
      {"9100", "127.0.0.1:9100"},
      {"0", "127.0.0.1:0"},
      {"0.0.0.0:9100", "0.0.0.0:9100"},
      {"192.168.1.20:65535", "192.168.1.20:65535"},
      {"[::1]:9100", "[::1]:9100"},
      {"[::]:9100", "[::]:9100"},
      {"[0:0:0:0:0:0:0:1]:80", "[::1]:80"},
      {"", nullptr},
      {"abc", nullptr},
      {"65536", nullptr},
      {"-1", nullptr},
      {"+80", nullptr},
      {" 80", nullptr},
      {"9100x", nullptr},
      {"000009100", nullptr},
      {"1.2.3.4:", nullptr},
      {":9100", nullptr},
      {"localhost:9100", nullptr},
      {"127.1:9100", nullptr},
      {"::1:9100", nullptr},
      {"[::1]", nullptr},
      {"[::1]9100", nullptr},
      {"[localhost]:9100", nullptr},
      {"[fe80::1%eth0]:9100", nullptr},
  };
  for (const auto& c : cases) {
    auto parsed = parse_listen_address(c.text);
    if (c.served == nullptr) {
      ASSERT_FALSE(parsed.ok()) << c.text;
      EXPECT_EQ(parsed.error().top().rfind("--metrics-listen takes [HOST:]PORT", 0), 0u)
          << parsed.error().top();
    } else {
      ASSERT_TRUE(parsed.ok()) << c.text << ": " << parsed.error().top();
      EXPECT_EQ(parsed->text(), c.served);
    }
  }
}

TEST(Metrics, ServesTheTextFormatAtSlashMetricsAndNothingElse) {
  auto feed = open_feed();
  ASSERT_NE(feed, nullptr);
  ASSERT_NE(feed->endpoint().port(), 0);
  feed->started();
  Runtime rt;
  HttpClient http(rt.executor());
  EXPECT_EQ(feed->url(),
            "http://127.0.0.1:" + std::to_string(feed->endpoint().port()) + "/metrics");
  auto scraped = rt.block_on(http.get(feed->url()));
  ASSERT_TRUE(scraped.ok()) << scraped.error().chain();
  EXPECT_EQ(scraped->status, 200u);
  ASSERT_NE(scraped->header("Content-Type"), nullptr);
  EXPECT_EQ(scraped->header("Content-Type")->rfind("text/plain", 0), 0u);
  const std::string& text = scraped->body;
  EXPECT_EQ(value_of(text, "zorventis_node_connected"), "1");
  EXPECT_EQ(value_of(text, "zorventis_node_engine_reachable"), "0");
  const double rss =
      std::strtod(value_of(text, "process_resident_memory_bytes").value_or("0").c_str(), nullptr);
  EXPECT_GT(rss, 1e6);
  EXPECT_NE(text.find("# TYPE zorventis_node_connects_total counter\n"), std::string::npos);

  const std::string base = "http://127.0.0.1:" + std::to_string(feed->endpoint().port());
  for (const char* path : {"/", "/index.html", "/etc/passwd", "/metrics/../../etc/passwd"}) {
    auto other = rt.block_on(http.get(base + path));
    ASSERT_TRUE(other.ok()) << path;
    EXPECT_EQ(other->status, 404u) << path;
  }
}

// A TCP connection from `local` (a loopback address) to 127.0.0.1:`port` that sends `sent` and
// nothing more; -1 when it cannot be made.
int hanging_client(const char* local, std::uint16_t port, std::string_view sent) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, local, &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 ||
      ::send(fd, sent.data(), sent.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(sent.size())) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether the server closed `fd` before `deadline` (an end of stream or a reset).
bool closed_by(int fd, Clock::time_point deadline) {
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(0, left.count())));
    if (ready == 0) return false;
    if (ready < 0) continue;
    char byte = 0;
    const ssize_t n = ::recv(fd, &byte, 1, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return true;
  }
}

// Clients that open a connection and never finish their request cost a socket each, never a
// scrape's turn: one address keeps at most 8 of them (the oldest closed first), and each is cut
// off within seconds.
TEST(Metrics, ClientsThatNeverFinishTheirRequestNeitherBlindTheScrapeNorStay) {
  auto feed = open_feed();
  ASSERT_NE(feed, nullptr);
  const std::uint16_t port = feed->endpoint().port();
  constexpr int kCrowd = 64;
  std::vector<int> one_address;     // all from 127.0.0.2
  std::vector<int> many_addresses;  // from 127.0.1.0 up, one each
  for (int i = 0; i < kCrowd; ++i) {
    one_address.push_back(hanging_client("127.0.0.2", port, "GET /metrics HTTP/1.1\r\n"));
    const std::string local = "127.0.1." + std::to_string(i);
    many_addresses.push_back(hanging_client(local.c_str(), port, "GET /metrics HTTP/1.1\r\n"));
    ASSERT_GE(one_address.back(), 0) << std::strerror(errno);
    ASSERT_GE(many_addresses.back(), 0) << std::strerror(errno);
  }

  Runtime rt;
  HttpClient::Options quick;
  quick.timeout = 2000ms;  // the clients above would hold a thread-per-client server for 5 s+
  HttpClient http(rt.executor(), quick);
  auto scraped = rt.block_on(http.get(feed->url()));
  ASSERT_TRUE(scraped.ok()) << scraped.error().chain();
  EXPECT_EQ(scraped->status, 200u);
  EXPECT_TRUE(value_of(scraped->body, "zorventis_node_connected").has_value());

  // The one address's oldest were closed as the newer came; its newest 8 are still open.
  const auto now = Clock::now() + 1s;
  for (int i = 0; i < kCrowd - 8; ++i) EXPECT_TRUE(closed_by(one_address[i], now)) << i;
  for (int i = kCrowd - 8; i < kCrowd; ++i) {
    EXPECT_FALSE(closed_by(one_address[i], Clock::now())) << i;
  }
  // Every client still waiting is cut off once its time to send the request has passed.
  const auto cut_off = Clock::now() + 10s;
  for (int i = kCrowd - 8; i < kCrowd; ++i) EXPECT_TRUE(closed_by(one_address[i], cut_off)) << i;
  for (int i = 0; i < kCrowd; ++i) EXPECT_TRUE(closed_by(many_addresses[i], cut_off)) << i;
  for (const int fd : one_address) ::close(fd);
  for (const int fd : many_addresses) ::close(fd);
}

// Requests other than a GET or HEAD of /metrics, answered as HTTP says and then closed.
TEST(Metrics, OtherRequestsGetTheirStatus) {
  auto feed = open_feed();
  ASSERT_NE(feed, nullptr);
  const struct {
    const char* request;
    const char* status_line;
    bool has_body;
  } cases[] = {
      {"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK", true},
      {"GET /metrics?x=1 HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK", true},
      {"HEAD /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK", false},
      {"POST /metrics HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", "HTTP/1.1 405 Method Not Allowed",
       true},
      {"GET /metricsx HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found", true},
      {"GET http://h/metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found", true},
      {"GET /metrics\r\n\r\n", "HTTP/1.1 400 Bad Request", true},
      {"GET /metrics SPDY/3\r\n\r\n", "HTTP/1.1 400 Bad Request", true},
      {"\r\n\r\n", "HTTP/1.1 400 Bad Request", true},
  };
  for (const auto& c : cases) {
    const int fd = hanging_client("127.0.0.1", feed->endpoint().port(), c.request);
    ASSERT_GE(fd, 0);
    std::string got;
    char chunk[4096];
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) break;
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      got.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fd);
    EXPECT_EQ(got.substr(0, got.find("\r\n")), c.status_line) << c.request;
    const auto body_at = got.find("\r\n\r\n");
    ASSERT_NE(body_at, std::string::npos) << c.request;
    EXPECT_EQ(got.size() > body_at + 4, c.has_body) << c.request;
    EXPECT_NE(got.find("\r\nConnection: close\r\n"), std::string::npos) << c.request;
  }
  // A request head past 8 KiB is refused rather than buffered.
  const int fd = hanging_client("127.0.0.1", feed->endpoint().port(),
                                "GET /metrics HTTP/1.1\r\nX: " + std::string(9000, 'a'));
  ASSERT_GE(fd, 0);
  char chunk[64] = {};
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  ASSERT_GT(::recv(fd, chunk, sizeof chunk - 1, 0), 0);
  EXPECT_EQ(std::string(chunk).rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << chunk;
  ::close(fd);
}

TEST(Metrics, AnAddressThatCannotBeServedFailsWithTheReason) {
  auto first = open_feed();
  ASSERT_NE(first, nullptr);
  const std::string taken = "127.0.0.1:" + std::to_string(first->endpoint().port());
  auto address = parse_listen_address(taken);
  auto second = MetricsFeed::open(fs::path(ZV_METRICS_MODULE), *address);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().chain().rfind("cannot listen on " + taken + ": ", 0), 0u)
      << second.error().chain();
  EXPECT_NE(second.error().chain().find("in use"), std::string::npos) << second.error().chain();

  // IPv6 is served where the machine has it (a container may have no ::1).
  auto v6 = MetricsFeed::open(fs::path(ZV_METRICS_MODULE), *parse_listen_address("[::1]:0"));
  if (v6) {
    EXPECT_EQ((*v6)->url(),
              "http://[::1]:" + std::to_string((*v6)->endpoint().port()) + "/metrics");
  } else {
    EXPECT_EQ(v6.error().chain().rfind("cannot listen on [::1]:0: ", 0), 0u) << v6.error().chain();
  }

  auto missing = MetricsFeed::open(fs::path(ZV_METRICS_MODULE).parent_path() / "absent.so",
                                   *parse_listen_address("0"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().top(), "cannot load the metrics module");
}

TEST(Metrics, TheModuleIsLookedForBesideTheProgramThenInItsLibFolder) {
  EXPECT_EQ(metrics_module_paths("/opt/zv/bin/zorventis-agentd"),
            (std::vector<fs::path>{"/opt/zv/bin/zorventis-agentd-metrics.so",
                                   "/opt/zv/lib/zorventis-agent/zorventis-agentd-metrics.so"}));
}

TEST(Metrics, TheEngineCheckAsksForTheModelListWithinItsLimit) {
  Runtime rt;
  devnet::FakeEngine::Options engine_options;
  engine_options.api_key = "sk-test";
  devnet::FakeEngine engine(rt.executor(), engine_options);
  const auto ollama = [&](std::string url) {
    AiEngineConfig c;
    c.ollama_url = std::move(url);
    return c;
  };
  const auto openai = [&](std::optional<std::string> key) {
    AiEngineConfig c;
    c.provider = "OpenAI";
    c.openai_base_url = engine.base_url() + "/";
    c.openai_api_key = std::move(key);
    return c;
  };
  const struct {
    const char* name;
    AiEngineConfig config;
    const char* path;  // the path asked; nullptr when nothing reaches the engine
    bool answers;
  } cases[] = {
      {"ollama", ollama(engine.base_url() + "/"), "/api/tags", true},
      {"openai with its key", openai("sk-test"), "/v1/models", true},
      {"openai with a wrong key", openai("sk-wrong"), "/v1/models", false},
      {"openai without a key", openai(std::nullopt), "/v1/models", false},
      {"nothing listening", ollama(testing::refused_base_url(rt.executor())), nullptr, false},
  };
  for (const auto& c : cases) {
    const EngineCheck check = engine_check_for(c.config);
    const std::size_t before = engine.requests().size();
    HttpClient::Options o;
    o.timeout = 2s;
    HttpClient http(rt.executor(), o);
    EXPECT_EQ(rt.block_on(engine_answers(http, check)), c.answers) << c.name;
    const auto seen = engine.requests();
    if (c.path == nullptr) {
      EXPECT_EQ(seen.size(), before) << c.name;
      continue;
    }
    ASSERT_EQ(seen.size(), before + 1) << c.name;
    EXPECT_EQ(seen.back().path, c.path) << c.name;
    EXPECT_EQ(seen.back().method, "GET") << c.name;
  }
  // The key goes only where the tasks' requests go, and never into a figure.
  EXPECT_EQ(engine_check_for(openai("sk-test")).headers.size(), 1u);
  EXPECT_TRUE(engine_check_for(ollama(engine.base_url())).headers.empty());

  // An engine that does not answer counts as unreachable once the limit has passed.
  engine.script("/api/tags", devnet::Scripted::failing(devnet::Scripted::Fault::kNeverAnswer));
  HttpClient::Options quick;
  quick.timeout = 300ms;
  HttpClient http(rt.executor(), quick);
  const auto start = Clock::now();
  EXPECT_FALSE(rt.block_on(engine_answers(http, engine_check_for(ollama(engine.base_url())))));
  EXPECT_LT(Clock::now() - start, 5s);
}

TEST(Metrics, TheEngineWatchFollowsTheEngine) {
  Runtime rt;
  devnet::FakeEngine engine(rt.executor());
  auto feed = open_feed();
  ASSERT_NE(feed, nullptr);
  AiEngineConfig config;
  config.ollama_url = engine.base_url();
  auto watch =
      spawn(rt.executor(), watch_engine(feed.get(), engine_check_for(config), 50ms, 1s), "engine");
  const auto reachable = [&](const char* value) {
    const auto deadline = Clock::now() + 10s;
    while (Clock::now() < deadline) {
      if (value_of(feed->endpoint().scrape(), "zorventis_node_engine_reachable") == value) {
        return true;
      }
      rt.block_on(sleep_for(10ms));
    }
    return false;
  };
  EXPECT_TRUE(reachable("1"));
  engine.stop();
  EXPECT_TRUE(reachable("0"));
  watch.stop();
}

}  // namespace
}  // namespace zv::daemon
