// zorventis-agentd-metrics.so: the daemon's metrics endpoint, the figures kept by
// prometheus-cpp and served over HTTP by a small event-driven server of its own. Built from
// endpoint.h alone; see there for why it is a module.
//
// Labels come from the backend's task assignments, so nothing the backend sends can grow the
// series or the memory without bound: the task type is one of four values, at most kMaxModels
// models get a series of their own (later ones count as "other"), and at most kMaxOpenTasks
// accepted tasks are remembered for their task time, the oldest forgotten first.

#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <cctype>
#include <cstdio>
#include <exception>
#include <iterator>
#include <limits>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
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
class Figures {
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

  std::vector<prometheus::MetricFamily> Collect() const {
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

namespace asio = boost::asio;
using asio::ip::tcp;

// What one client may cost the server. A scraper sends its request at once, so a client that
// has not finished its request head within kRequestTime is cut off, and one address holds at
// most kPerAddress connections: a new one from an address at its bound closes that address's
// oldest idle connection (still waiting for its request, or answered and waiting for the
// client's close). Nothing waits on a client, so clients that
// hang cost a socket and a buffer each, never a scrape's turn.
constexpr auto kRequestTime = std::chrono::seconds(5);
constexpr auto kResponseTime = std::chrono::seconds(10);  // a scrape read slowly
constexpr auto kLingerTime = std::chrono::seconds(2);     // for the client's close after ours
constexpr std::size_t kMaxRequestHead = 8192;             // bytes, the request line and headers
constexpr std::size_t kPerAddress = 8;
constexpr std::size_t kMaxConnections = 256;

class Connection;

// The open connections, kept on the server's thread only.
struct Peers {
  std::map<asio::ip::address, std::size_t> per_address;
  std::size_t total = 0;
  // Connections not busy with an answer (their request head has not arrived, or their answer
  // is written), oldest first: the ones closed to make room.
  std::list<std::weak_ptr<Connection>> idle;
};

// The answer to one request head: GET or HEAD of /metrics (a query is ignored), 404 for any
// other path, 405 for any other method, 400 for what is not an HTTP/1.x request line.
std::string answer(std::string_view head, const Figures& figures) {
  const auto line_end = head.find("\r\n");
  const std::string_view line = head.substr(0, line_end);
  const auto sp1 = line.find(' ');
  const auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  const auto reply = [](std::string_view status, std::string_view extra, std::string_view body,
                        bool with_body) {
    std::string out;
    out.reserve(128 + (with_body ? body.size() : 0));
    out.append("HTTP/1.1 ").append(status).append("\r\n");
    out.append(extra);
    out.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
    out.append("Connection: close\r\n\r\n");
    if (with_body) out.append(body);
    return out;
  };
  constexpr std::string_view kPlain = "Content-Type: text/plain; charset=utf-8\r\n";
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos ||
      line.substr(sp2 + 1).rfind("HTTP/1.", 0) != 0) {
    return reply("400 Bad Request", kPlain, "Bad Request\n", true);
  }
  const std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  target = target.substr(0, target.find('?'));
  const bool head_only = method == "HEAD";
  if (target != "/metrics") return reply("404 Not Found", kPlain, "Not Found\n", !head_only);
  if (method != "GET" && !head_only) {
    return reply("405 Method Not Allowed", "Allow: GET, HEAD\r\n" + std::string(kPlain),
                 "Method Not Allowed\n", true);
  }
  const std::string text = prometheus::TextSerializer().Serialize(figures.Collect());
  return reply("200 OK", "Content-Type: text/plain; version=0.0.4; charset=utf-8\r\n", text,
               !head_only);
}

// One client: its request head read within kRequestTime, its answer written, then closed.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, asio::ip::address from, std::shared_ptr<Peers> peers,
             std::shared_ptr<const Figures> figures)
      : socket_(std::move(socket)),
        timer_(socket_.get_executor()),
        from_(std::move(from)),
        peers_(std::move(peers)),
        figures_(std::move(figures)) {
    ++peers_->per_address[from_];
    ++peers_->total;
  }
  ~Connection() { close(); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  [[nodiscard]] const asio::ip::address& from() const { return from_; }

  void start() {
    become_idle();
    deadline(kRequestTime);
    asio::async_read_until(socket_, asio::dynamic_buffer(head_, kMaxRequestHead), "\r\n\r\n",
                           [self = shared_from_this()](boost::system::error_code ec,
                                                       std::size_t n) { self->on_head(ec, n); });
  }

  // Closes the socket and gives the connection's place back; the handlers still pending end
  // with operation_aborted. Safe to call more than once.
  void close() {
    if (closed_) return;
    closed_ = true;
    stop_idling();
    boost::system::error_code ignored;
    timer_.cancel();
    socket_.close(ignored);
    auto found = peers_->per_address.find(from_);
    if (found != peers_->per_address.end() && --found->second == 0) {
      peers_->per_address.erase(found);
    }
    --peers_->total;
  }

 private:
  void deadline(std::chrono::steady_clock::duration after) {
    timer_.expires_after(after);
    timer_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
      if (ec) return;
      if (auto self = weak.lock()) self->close();
    });
  }

  void become_idle() {
    peers_->idle.push_back(weak_from_this());
    idle_at_ = std::prev(peers_->idle.end());
    idle_ = true;
  }

  void stop_idling() {
    if (!idle_) return;
    idle_ = false;
    peers_->idle.erase(idle_at_);
  }

  void on_head(boost::system::error_code ec, std::size_t n) {
    if (closed_) return;
    stop_idling();
    if (ec == asio::error::not_found) {  // the head outgrew kMaxRequestHead
      reply_ = answer("", *figures_);    // 400
    } else if (ec) {
      close();
      return;
    } else {
      reply_ = answer(std::string_view(head_).substr(0, n), *figures_);
    }
    head_.clear();
    head_.shrink_to_fit();
    deadline(kResponseTime);
    asio::async_write(socket_, asio::buffer(reply_),
                      [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                        self->on_written(ec);
                      });
  }

  // Our side is done; whatever the client still sends is read and dropped until it closes, so
  // that unread bytes do not turn our close into a reset that could cut the answer short.
  void on_written(boost::system::error_code ec) {
    if (closed_) return;
    reply_.clear();
    reply_.shrink_to_fit();
    if (ec) {
      close();
      return;
    }
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    become_idle();
    deadline(kLingerTime);
    drain();
  }

  void drain() {
    socket_.async_read_some(asio::buffer(sink_),
                            [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                              if (self->closed_) return;
                              if (ec) {
                                self->close();
                              } else {
                                self->drain();
                              }
                            });
  }

  tcp::socket socket_;
  asio::steady_timer timer_;
  asio::ip::address from_;
  std::shared_ptr<Peers> peers_;
  std::shared_ptr<const Figures> figures_;
  std::string head_;
  std::string reply_;
  std::array<char, 512> sink_{};
  std::list<std::weak_ptr<Connection>>::iterator idle_at_;
  bool idle_ = false;
  bool closed_ = false;
};

// Listens on one address, on one thread of its own.
class Server {
 public:
  Server(tcp::endpoint at, std::shared_ptr<const Figures> figures)
      : figures_(std::move(figures)), acceptor_(io_) {
    acceptor_.open(at.protocol());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    if (at.address().is_v6()) acceptor_.set_option(asio::ip::v6_only(true));
    acceptor_.bind(at);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Server() {
    io_.stop();
    thread_.join();
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  [[nodiscard]] std::uint16_t port() const { return port_; }

 private:
  void accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
      if (!ec) admit(std::move(socket));
      // A failed accept (out of descriptors, say) is retried on the next connection; the
      // listening socket stays.
      if (ec != asio::error::operation_aborted) accept();
    });
  }

  void admit(tcp::socket socket) {
    boost::system::error_code ec;
    const auto remote = socket.remote_endpoint(ec);
    if (ec) return;
    const asio::ip::address from = remote.address();
    const auto held = peers_->per_address.find(from);
    if (held != peers_->per_address.end() && held->second >= kPerAddress) {
      if (!close_oldest_idle(&from)) return;  // all of them are being answered
    }
    if (peers_->total >= kMaxConnections && !close_oldest_idle(nullptr)) return;
    auto connection = std::make_shared<Connection>(std::move(socket), from, peers_, figures_);
    connection->start();
  }

  // Closes the oldest idle connection (from `from` when given).
  bool close_oldest_idle(const asio::ip::address* from) {
    for (const auto& weak : peers_->idle) {
      auto c = weak.lock();
      if (c && (from == nullptr || c->from() == *from)) {
        c->close();
        return true;
      }
    }
    return false;
  }

  std::shared_ptr<const Figures> figures_;
  std::shared_ptr<Peers> peers_ = std::make_shared<Peers>();
  asio::io_context io_{1};
  tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

class PrometheusEndpoint final : public Endpoint {
 public:
  PrometheusEndpoint(std::shared_ptr<Figures> figures, std::unique_ptr<Server> server)
      : figures_(std::move(figures)), server_(std::move(server)) {}
  // The server stops (and its thread ends) before the figures it reads go.
  ~PrometheusEndpoint() override { server_.reset(); }

  [[nodiscard]] std::uint16_t port() const override { return server_->port(); }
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
  std::unique_ptr<Server> server_;
};

// "127.0.0.1:9100" or "[::1]:9100", numeric only.
std::optional<tcp::endpoint> endpoint_of(const std::string& text) {
  const auto colon = text.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  std::string host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  const std::string port = text.substr(colon + 1);
  if (port.empty() || port.size() > 5 ||
      port.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  const unsigned long number = std::stoul(port);
  if (number > 65535) return std::nullopt;
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(host, ec);
  if (ec) return std::nullopt;
  return tcp::endpoint(address, static_cast<std::uint16_t>(number));
}

Endpoint* open_endpoint(const char* listen, std::string* error) {
  const std::string address = listen != nullptr ? listen : "";
  const auto at = endpoint_of(address);
  if (!at) {
    *error = "cannot listen on " + address + ": not a numeric address and port";
    return nullptr;
  }
  auto figures = std::make_shared<Figures>();
  std::unique_ptr<Server> server;
  try {
    server = std::make_unique<Server>(*at, figures);
  } catch (const boost::system::system_error& e) {
    // "address already in use", as the rest of a sentence.
    std::string why = e.code().message();
    if (!why.empty())
      why.front() = static_cast<char>(std::tolower(static_cast<unsigned char>(why.front())));
    *error = "cannot listen on " + address + ": " + why;
    return nullptr;
  }
  return new PrometheusEndpoint(std::move(figures), std::move(server));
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
