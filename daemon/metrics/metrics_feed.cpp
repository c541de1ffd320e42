#include "daemon/metrics/metrics_feed.h"

#include <arpa/inet.h>
#include <dlfcn.h>

#include <optional>
#include <system_error>

#include "platform/text.h"
#include "platform/timeout.h"

namespace zv::daemon {

namespace fs = std::filesystem;

namespace {

Error address_error(std::string_view text, const std::string& why) {
  return Error(
      "--metrics-listen takes [HOST:]PORT, HOST a numeric IPv4 address or an IPv6 "
      "address in brackets (\"" +
      printable(text, 100) + "\": " + why + ")");
}

// The address in its canonical text, when `host` is a numeric address of `family`.
std::optional<std::string> canonical(int family, std::string_view host) {
  if (host.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string text(host);
  unsigned char bytes[16];
  if (::inet_pton(family, text.c_str(), bytes) != 1) return std::nullopt;
  char out[INET6_ADDRSTRLEN];
  if (::inet_ntop(family, bytes, out, sizeof out) == nullptr) return std::nullopt;
  return std::string(out);
}

}  // namespace

std::string ListenAddress::text() const {
  return (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

Result<ListenAddress> parse_listen_address(std::string_view text) {
  ListenAddress a;
  std::string_view port = text;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return address_error(text, "an IPv6 address in brackets is followed by :PORT");
    }
    auto host = canonical(AF_INET6, text.substr(1, close - 1));
    if (!host) return address_error(text, "not an IPv6 address");
    a.host = std::move(*host);
    a.ipv6 = true;
    port = text.substr(close + 2);
  } else if (const auto colon = text.rfind(':'); colon != std::string_view::npos) {
    const std::string_view given = text.substr(0, colon);
    if (given.find(':') != std::string_view::npos) {
      return address_error(text, "an IPv6 address goes in brackets, as [::1]:9100");
    }
    auto host = canonical(AF_INET, given);
    if (!host) return address_error(text, "not a numeric IPv4 address");
    a.host = std::move(*host);
    port = text.substr(colon + 1);
  }
  if (port.empty() || port.size() > 5) return address_error(text, "PORT is 0 to 65535");
  unsigned value = 0;
  for (const char c : port) {
    if (c < '0' || c > '9') return address_error(text, "PORT is 0 to 65535");
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return address_error(text, "PORT is 0 to 65535");
  a.port = static_cast<std::uint16_t>(value);
  return a;
}

std::vector<fs::path> metrics_module_paths(const fs::path& program) {
  const fs::path dir = program.parent_path();
  return {dir / metrics::kModuleFileName,
          (dir / ".." / "lib" / "zorventis-agent" / metrics::kModuleFileName).lexically_normal()};
}

MetricsFeed::MetricsFeed(std::unique_ptr<metrics::Endpoint> endpoint, ListenAddress address)
    : endpoint_(std::move(endpoint)), address_(std::move(address)) {}

Result<std::unique_ptr<MetricsFeed>> MetricsFeed::open(const ListenAddress& address) {
  std::error_code ec;
  const fs::path program = fs::read_symlink("/proc/self/exe", ec);
  if (ec)
    return Error("cannot find the metrics module").caused_by("/proc/self/exe: " + ec.message());
  const auto paths = metrics_module_paths(program);
  for (const auto& p : paths) {
    if (fs::exists(p, ec)) return open(p, address);
  }
  return Error(std::string("the metrics module ") + metrics::kModuleFileName +
               " is not installed (looked in " + paths[0].parent_path().string() + " and " +
               paths[1].parent_path().string() + ")");
}

Result<std::unique_ptr<MetricsFeed>> MetricsFeed::open(const fs::path& module,
                                                       const ListenAddress& address) {
  // Never unloaded: the endpoint's code and threads are in use until the program ends.
  void* lib = ::dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    const char* why = ::dlerror();
    return Error("cannot load the metrics module")
        .caused_by(why != nullptr ? why : "dlopen failed");
  }
  // NOLINTNEXTLINE: the C way to reach a symbol
  auto open_fn = reinterpret_cast<metrics::MetricsOpenFn>(::dlsym(lib, metrics::kOpenSymbol));
  if (open_fn == nullptr) {
    return Error("cannot load the metrics module")
        .caused_by(module.string() + " has no " + metrics::kOpenSymbol);
  }
  std::string error;
  std::unique_ptr<metrics::Endpoint> endpoint(
      open_fn(metrics::kInterfaceVersion, address.text().c_str(), &error));
  if (!endpoint) return Error(error.empty() ? "cannot start the metrics endpoint" : error);
  return std::unique_ptr<MetricsFeed>(new MetricsFeed(std::move(endpoint), address));
}

std::string MetricsFeed::url() const {
  ListenAddress bound = address_;
  bound.port = endpoint_->port();
  return "http://" + bound.text() + "/metrics";
}

void MetricsFeed::observe(Agent::Options& options) {
  auto tasks = std::move(options.task_message_observer);
  options.task_message_observer = [this, tasks = std::move(tasks)](const TaskMessage& m) {
    if (tasks) tasks(m);
    task_message(m);
  };
  auto beats = std::move(options.heartbeat_observer);
  options.heartbeat_observer = [this, beats = std::move(beats)] {
    if (beats) beats();
    endpoint_->heartbeat_sent();
  };
}

void MetricsFeed::task_message(const TaskMessage& m) {
  metrics::TaskFigures f;
  switch (m.kind) {
    case TaskMessage::Kind::kAccept:
      f.step = metrics::TaskStep::kAccepted;
      break;
    case TaskMessage::Kind::kReject:
      f.step = metrics::TaskStep::kRejected;
      break;
    case TaskMessage::Kind::kProgress:
      // A worker reports 10 when the task starts and 100 after its outcome.
      if (m.progress == 10) {
        f.step = metrics::TaskStep::kStarted;
      } else if (m.progress == 100) {
        f.step = metrics::TaskStep::kFinished;
      } else {
        return;
      }
      break;
    case TaskMessage::Kind::kComplete:
      f.step = metrics::TaskStep::kCompleted;
      break;
    case TaskMessage::Kind::kFail:
      f.step = metrics::TaskStep::kFailed;
      break;
  }
  f.task_id = m.task_id;
  f.task_type = m.task_type;
  f.model = m.model_name;
  f.at = m.queued_at != Clock::time_point() ? m.queued_at : Clock::now();
  f.engine_time = std::chrono::milliseconds(m.processing_time_ms);
  endpoint_->task(f);
}

void MetricsFeed::event(const AgentEvent& e, Clock::time_point at) {
  switch (e.kind) {
    case AgentEvent::Kind::kConnected: {
      std::lock_guard lock(connection_mutex_);
      connection_told_ = true;
      endpoint_->connected(true);
      break;
    }
    case AgentEvent::Kind::kDisconnected: {
      std::lock_guard lock(connection_mutex_);
      connection_told_ = true;
      endpoint_->disconnected();
      break;
    }
    case AgentEvent::Kind::kHeartbeatAck:
      endpoint_->heartbeat_acknowledged(at);
      break;
    default:
      break;
  }
}

void MetricsFeed::started() {
  std::lock_guard lock(connection_mutex_);
  // An event already seen (the connection dropped just after the handshake, say) tells the
  // state better than the start does.
  endpoint_->connected(!connection_told_);
  connection_told_ = true;
}

EngineCheck engine_check_for(const AiEngineConfig& config) {
  const AiEngineSettings s = engine_settings_for(config);
  EngineCheck check;
  if (s.provider == AiProviderKind::kOpenAi) {
    check.url =
        trim_trailing_slashes(s.openai_base_url.value_or(s.openai_default_base_url)) + "/v1/models";
    check.headers.push_back(HttpHeader{
        "Authorization", "Bearer " + s.openai_api_key.value_or(s.openai_placeholder_key)});
  } else {
    check.url = trim_trailing_slashes(s.ollama_url) + "/api/tags";
  }
  return check;
}

Awaitable<bool> engine_answers(HttpClient& http, const EngineCheck& check) {
  std::string url = check.url;
  std::vector<HttpHeader> headers = check.headers;
  auto answer = co_await http.get(std::move(url), std::move(headers));
  co_return answer && answer->is_success();
}

Awaitable<void> watch_engine(MetricsFeed* feed, EngineCheck check, Clock::duration period,
                             Clock::duration limit) {
  HttpClient::Options options;
  options.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(limit);
  // The key goes to the configured service and nowhere else.
  options.cross_origin_redirects = false;
  options.max_idle_per_host = 1;
  HttpClient http(co_await asio::this_coro::executor, options);
  do {
    const bool up = co_await engine_answers(http, check);
    feed->endpoint().engine_reachable(up);
  } while (co_await sleep_for(period));
}

}  // namespace zv::daemon
