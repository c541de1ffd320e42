// zorventis-agentd-metrics.so: the daemon's metrics endpoint on prometheus-cpp, served over
// HTTP by civetweb. Built from endpoint.h alone; see there for why it is a module.
//
// Labels come from the backend's task assignments, so nothing the backend sends can grow the
// series or the memory without bound: the task type is one of four values, at most kMaxModels
// models get a series of their own (later ones count as "other"), and at most kMaxOpenTasks
// accepted tasks are remembered for their task time, the oldest forgotten first.

#include <CivetServer.h>
#include <civetweb.h>
#include <prometheus/counter.h>
#include <prometheus/exposer.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <iterator>
#include <limits>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "daemon/metrics/endpoint.h"

namespace zv::metrics {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxModels = 64;
constexpr std::size_t kMaxModelLabel = 128;  // bytes
constexpr std::size_t kMaxOpenTasks = 4096;
// A longer task id is not remembered at all: 4096 of them must stay a small amount of memory.
constexpr std::size_t kMaxTrackedTaskId = 256;
constexpr std::string_view kOther = "other";
// civetweb's feature bit for IPv6 listening sockets (mg_check_feature).
constexpr unsigned kCivetwebIpv6 = 8;

std::string_view type_label(std::string_view type) {
  if (type == "chat" || type == "completion" || type == "embedding") return type;
  return kOther;
}

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    }
    if (c >= 0xc2 && c <= 0xdf) {
      n = 1;
      cp = c & 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
      n = 2;
      cp = c & 0x0f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + n >= s.size()) return false;  // cut short
    for (std::size_t k = 1; k <= n; ++k) {
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3f);
    }
    // Overlong forms, surrogates and code points past U+10FFFF.
    if ((n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10ffff)) ||
        (cp >= 0xd800 && cp <= 0xdfff)) {
      return false;
    }
    i += n + 1;
  }
  return true;
}

// A model name that can be a label value as it is: short, printable, UTF-8.
bool plain_label(std::string_view s) {
  if (s.empty() || s.size() > kMaxModelLabel) return false;
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f) return false;
  }
  return valid_utf8(s);
}

const prometheus::Histogram::BucketBoundaries& duration_buckets() {
  static const prometheus::Histogram::BucketBoundaries kBuckets{0.05, 0.1, 0.25, 0.5, 1,   2.5, 5,
                                                                10,   30,  60,   120, 300, 600};
  return kBuckets;
}

// The process's resident memory from /proc/self/statm; nullopt when it cannot be read.
std::optional<double> resident_bytes() {
  std::FILE* f = std::fopen("/proc/self/statm", "re");
  if (f == nullptr) return std::nullopt;
  unsigned long long size = 0;
  unsigned long long resident = 0;
  const int read = std::fscanf(f, "%llu %llu", &size, &resident);
  std::fclose(f);
  const long page = ::sysconf(_SC_PAGESIZE);
  if (read != 2 || page <= 0) return std::nullopt;
  return static_cast<double>(resident) * static_cast<double>(page);
}

double seconds(Clock::duration d) {
  return std::max(0.0, std::chrono::duration<double>(d).count());
}

// Every figure, and what is read at the moment of a scrape (the age of the last
// acknowledgement, the resident memory).
class Figures final : public prometheus::Collectable {
 public:
  Figures()
      : registry_(std::make_shared<prometheus::Registry>()),
        connected_(gauge("zorventis_node_connected",
                         "Whether the node's connection to the backend is open (1) or not (0)")),
        connects_(counter("zorventis_node_connects_total",
                          "Connections to the backend opened, the first included")),
        disconnects_(counter("zorventis_node_disconnects_total",
                             "Connections to the backend lost or closed")),
        beats_sent_(counter("zorventis_node_heartbeats_sent_total",
                            "Heartbeats queued on the connection to the backend")),
        beats_acked_(counter("zorventis_node_heartbeats_acknowledged_total",
                             "Heartbeats the backend acknowledged")),
        ack_age_(gauge("zorventis_node_heartbeat_ack_age_seconds",
                       "Seconds since the backend last acknowledged a heartbeat (+Inf before "
                       "the first)")),
        running_(gauge("zorventis_node_tasks_running",
                       "Tasks running now (from their start to their end)")),
        engine_(gauge("zorventis_node_engine_reachable",
                      "Whether the inference engine answered its last check (1) or not (0)")),
        resident_(gauge("process_resident_memory_bytes", "Resident memory of the process")),
        tasks_(prometheus::BuildCounter()
                   .Name("zorventis_node_tasks_total")
                   .Help("Task assignments by outcome (accepted, rejected, completed, failed), "
                         "task type and model")
                   .Register(*registry_)),
        task_time_(prometheus::BuildHistogram()
                       .Name("zorventis_node_task_duration_seconds")
                       .Help("Time from a task's acceptance to its result, by task type")
                       .Register(*registry_)),
        engine_time_(prometheus::BuildHistogram()
                         .Name("zorventis_node_engine_duration_seconds")
                         .Help("Time a task ran on the engine, by task type")
                         .Register(*registry_)) {
    ack_age_.Set(std::numeric_limits<double>::infinity());
  }

  std::vector<prometheus::MetricFamily> Collect() const override {
    {
      std::lock_guard lock(mutex_);
      ack_age_.Set(last_ack_ ? seconds(Clock::now() - *last_ack_)
                             : std::numeric_limits<double>::infinity());
    }
    if (auto rss = resident_bytes()) resident_.Set(*rss);
    return registry_->Collect();
  }

  void task(const TaskFigures& f) {
    const std::string type(type_label(f.task_type));
    std::lock_guard lock(mutex_);
    switch (f.step) {
      case TaskStep::kAccepted:
        count(f, "accepted", type);
        remember(f.task_id, f.at);
        break;
      case TaskStep::kRejected:
        count(f, "rejected", type);
        break;
      case TaskStep::kStarted:
        running_.Set(static_cast<double>(++running_count_));
        break;
      case TaskStep::kFinished:
        if (running_count_ > 0) --running_count_;
        running_.Set(static_cast<double>(running_count_));
        break;
      case TaskStep::kCompleted:
      case TaskStep::kFailed: {
        count(f, f.step == TaskStep::kCompleted ? "completed" : "failed", type);
        engine_time_.Add({{"type", type}}, duration_buckets())
            .Observe(seconds(std::chrono::duration_cast<Clock::duration>(f.engine_time)));
        if (auto accepted = forget(f.task_id)) {
          task_time_.Add({{"type", type}}, duration_buckets()).Observe(seconds(f.at - *accepted));
        }
        break;
      }
    }
  }

  void connected(bool current) {
    connects_.Increment();
    if (current) connected_.Set(1);
  }
  void disconnected() {
    disconnects_.Increment();
    connected_.Set(0);
  }
  void heartbeat_sent() { beats_sent_.Increment(); }
  void heartbeat_acknowledged(Clock::time_point at) {
    beats_acked_.Increment();
    std::lock_guard lock(mutex_);
    if (!last_ack_ || at > *last_ack_) last_ack_ = at;
  }
  void engine_reachable(bool reachable) { engine_.Set(reachable ? 1 : 0); }

 private:
  prometheus::Gauge& gauge(const char* name, const char* help) {
    return prometheus::BuildGauge().Name(name).Help(help).Register(*registry_).Add({});
  }
  prometheus::Counter& counter(const char* name, const char* help) {
    return prometheus::BuildCounter().Name(name).Help(help).Register(*registry_).Add({});
  }

  // The label of `model`: its own name for the first kMaxModels plain names, else "other".
  std::string model_label(std::string_view model) {
    if (!plain_label(model)) return std::string(kOther);
    if (models_.find(model) != models_.end()) return std::string(model);
    if (models_.size() >= kMaxModels) return std::string(kOther);
    return *models_.emplace(model).first;
  }

  void count(const TaskFigures& f, const char* outcome, const std::string& type) {
    tasks_.Add({{"outcome", outcome}, {"type", type}, {"model", model_label(f.model)}}).Increment();
  }

  void remember(std::string_view task_id, Clock::time_point at) {
    if (task_id.size() > kMaxTrackedTaskId) return;
    forget(task_id);  // the same id accepted again starts afresh
    if (open_.size() >= kMaxOpenTasks) {
      open_index_.erase(open_.front().id);
      open_.pop_front();
    }
    open_.push_back(OpenTask{std::string(task_id), at});
    auto last = std::prev(open_.end());
    open_index_.emplace(last->id, last);
  }

  // When the task was accepted, if it is remembered; it is not any more afterwards.
  std::optional<Clock::time_point> forget(std::string_view task_id) {
    auto found = open_index_.find(task_id);
    if (found == open_index_.end()) return std::nullopt;
    const auto node = found->second;
    const Clock::time_point accepted = node->accepted;
    open_index_.erase(found);
    open_.erase(node);
    return accepted;
  }

  std::shared_ptr<prometheus::Registry> registry_;
  prometheus::Gauge& connected_;
  prometheus::Counter& connects_;
  prometheus::Counter& disconnects_;
  prometheus::Counter& beats_sent_;
  prometheus::Counter& beats_acked_;
  prometheus::Gauge& ack_age_;
  prometheus::Gauge& running_;
  prometheus::Gauge& engine_;
  prometheus::Gauge& resident_;
  prometheus::Family<prometheus::Counter>& tasks_;
  prometheus::Family<prometheus::Histogram>& task_time_;
  prometheus::Family<prometheus::Histogram>& engine_time_;

  struct OpenTask {
    std::string id;
    Clock::time_point accepted;
  };
  mutable std::mutex mutex_;
  std::set<std::string, std::less<>> models_;  // guarded by mutex_
  std::list<OpenTask> open_;                   // guarded by mutex_, oldest first
  // Keys view the ids held by open_'s nodes, which never move. Guarded by mutex_.
  std::unordered_map<std::string_view, std::list<OpenTask>::iterator> open_index_;
  std::uint64_t running_count_ = 0;            // guarded by mutex_
  std::optional<Clock::time_point> last_ack_;  // guarded by mutex_
};

class PrometheusEndpoint final : public Endpoint {
 public:
  PrometheusEndpoint(std::unique_ptr<prometheus::Exposer> exposer, std::shared_ptr<Figures> figures,
                     std::uint16_t port)
      : figures_(std::move(figures)), exposer_(std::move(exposer)), port_(port) {}
  // The server stops (and its threads end) before the figures it reads go.
  ~PrometheusEndpoint() override { exposer_.reset(); }

  [[nodiscard]] std::uint16_t port() const override { return port_; }
  void task(const TaskFigures& figures) override { figures_->task(figures); }
  void connected(bool current) override { figures_->connected(current); }
  void disconnected() override { figures_->disconnected(); }
  void heartbeat_sent() override { figures_->heartbeat_sent(); }
  void heartbeat_acknowledged(Clock::time_point at) override {
    figures_->heartbeat_acknowledged(at);
  }
  void engine_reachable(bool reachable) override { figures_->engine_reachable(reachable); }
  [[nodiscard]] std::string scrape() override {
    return prometheus::TextSerializer().Serialize(figures_->Collect());
  }

 private:
  std::shared_ptr<Figures> figures_;
  std::unique_ptr<prometheus::Exposer> exposer_;
  std::uint16_t port_;
};

// civetweb's first message while a server starts, the reason of a failed start; other messages
// (a client that went away, say) are dropped rather than printed by the library.
thread_local std::string* t_start_message = nullptr;

int keep_start_message(const mg_connection*, const char* message) {
  if (t_start_message != nullptr && t_start_message->empty() && message != nullptr) {
    *t_start_message = message;
  }
  return 1;
}

Endpoint* open_endpoint(const char* listen, std::string* error) {
  const std::string address = listen != nullptr ? listen : "";
  if (!address.empty() && address.front() == '[' && mg_check_feature(kCivetwebIpv6) == 0) {
    *error = "cannot listen on " + address +
             ": the system's civetweb library was built without IPv6 support; give an IPv4 "
             "address (0.0.0.0 for every interface)";
    return nullptr;
  }
  static const CivetCallbacks kCallbacks = [] {
    CivetCallbacks c{};
    c.log_message = keep_start_message;
    return c;
  }();
  std::string message;
  t_start_message = &message;
  std::unique_ptr<prometheus::Exposer> exposer;
  try {
    // Two threads answer scrapes; a client that stalls is cut off after 10 s. No document
    // root: nothing but /metrics is served.
    exposer = std::make_unique<prometheus::Exposer>(
        std::vector<std::string>{"listening_ports", address, "num_threads", "2",
                                 "request_timeout_ms", "10000"},
        &kCallbacks);
  } catch (const std::exception& e) {
    t_start_message = nullptr;
    *error = "cannot listen on " + address + ": " + (message.empty() ? e.what() : message);
    return nullptr;
  }
  t_start_message = nullptr;
  const std::vector<int> ports = exposer->GetListeningPorts();
  auto figures = std::make_shared<Figures>();
  exposer->RegisterCollectable(figures);
  const auto port = static_cast<std::uint16_t>(ports.empty() ? 0 : ports.front());
  return new PrometheusEndpoint(std::move(exposer), std::move(figures), port);
}

}  // namespace
}  // namespace zv::metrics

extern "C" __attribute__((visibility("default"))) zv::metrics::Endpoint* zv_agentd_metrics_open(
    int interface_version, const char* listen, std::string* error) {
  std::string ignored;
  if (error == nullptr) error = &ignored;
  if (interface_version != zv::metrics::kInterfaceVersion) {
    *error = "the metrics module speaks interface version " +
             std::to_string(zv::metrics::kInterfaceVersion) + ", the program " +
             std::to_string(interface_version);
    return nullptr;
  }
  try {
    return zv::metrics::open_endpoint(listen, error);
  } catch (const std::exception& e) {
    *error = std::string("cannot start the metrics endpoint: ") + e.what();
    return nullptr;
  }
}

// The factory's type is the one the daemon looks up.
static_assert(std::is_same_v<decltype(&zv_agentd_metrics_open), zv::metrics::MetricsOpenFn>);
