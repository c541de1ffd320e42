// zv-devnet: the development network on this machine. It runs the development backend (REST
// API and node WebSocket on one port) until SIGINT or SIGTERM, writes one line per event to
// standard error, and takes tasks to hand out over HTTP:
//   POST /devnet/tasks  {"taskType","modelName","requestData","priority"} -> {"taskId"}
//   GET  /devnet/tasks  -> {"tasks":[...]} with status, tokens, processing time and reward

#include <pthread.h>

#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/system/system_error.hpp>

#include "devnet/src/connect_proxy.h"
#include "devnet/src/fake_backend.h"
#include "devnet/src/fake_engine.h"
#include "platform/result.h"
#include "platform/runtime.h"

namespace zv::devnet {
namespace {

constexpr std::string_view kUsage =
    "usage: zv-devnet [--backend-port PORT] [--engine-port PORT] [--no-engine] [--bind ADDRESS]\n"
    "                 [--proxy-port PORT [--proxy-user USER:PASSWORD]]\n"
    "\n"
    "Runs the development backend (REST API and node WebSocket) and a development inference\n"
    "engine (Ollama and OpenAI-compatible APIs with deterministic echo answers; no model runs)\n"
    "until interrupted.\n"
    "  --backend-port PORT  port of the backend (default 6000; 0 picks a free one)\n"
    "  --engine-port PORT   port of the engine (default 11434; left alone when taken)\n"
    "  --no-engine          do not start the engine\n"
    "  --bind ADDRESS       address to listen on (default 127.0.0.1)\n"
    "  --proxy-port PORT    also run a CONNECT proxy on 127.0.0.1:PORT (tunnels to this machine\n"
    "                       only; it resolves backend.devnet and engine.devnet to 127.0.0.1)\n"
    "  --proxy-user U:P     the proxy requires this user and password\n"
    "Tasks: POST /devnet/tasks with {\"taskType\",\"modelName\",\"requestData\",\"priority\"};\n"
    "       GET /devnet/tasks lists every task with its outcome.\n";

struct DevnetOptions {
  DevnetOptions() {}  // NOLINT: see Note [g++ 12 aggregates]
  std::uint16_t backend_port = 6000;
  std::uint16_t engine_port = 11434;
  bool engine = true;
  std::string bind_address = "127.0.0.1";
  std::optional<std::uint16_t> proxy_port;
  std::optional<std::string> proxy_user;  // "user:password"
  bool help = false;
};

// The port after `flag`: a whole number from 0 to 65535.
Result<std::uint16_t> port_value(std::string_view flag, std::optional<std::string_view> v) {
  unsigned port = 0;
  if (!v || v->empty() ||
      std::from_chars(v->data(), v->data() + v->size(), port).ptr != v->data() + v->size() ||
      port > 65535) {
    return Error(std::string(flag) + " needs a port number from 0 to 65535");
  }
  return static_cast<std::uint16_t>(port);
}

Result<DevnetOptions> parse_args(int argc, char** argv) {
  DevnetOptions out;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    auto value = [&]() -> std::optional<std::string_view> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string_view(argv[++i]);
    };
    if (arg == "--help" || arg == "-h") {
      out.help = true;
    } else if (arg == "--backend-port") {
      auto port = port_value(arg, value());
      if (!port) return std::move(port).error();
      out.backend_port = *port;
    } else if (arg == "--engine-port") {
      auto port = port_value(arg, value());
      if (!port) return std::move(port).error();
      out.engine_port = *port;
    } else if (arg == "--proxy-port") {
      auto port = port_value(arg, value());
      if (!port) return std::move(port).error();
      out.proxy_port = *port;
    } else if (arg == "--proxy-user") {
      auto v = value();
      if (!v || v->find(':') == std::string_view::npos) {
        return Error("--proxy-user needs USER:PASSWORD");
      }
      out.proxy_user = std::string(*v);
    } else if (arg == "--no-engine") {
      out.engine = false;
    } else if (arg == "--bind") {
      auto v = value();
      if (!v || v->empty()) return Error("--bind needs an address");
      out.bind_address = std::string(*v);
    } else {
      return Error("unknown argument: " + std::string(arg));
    }
  }
  return out;
}

// One line per event, stamped with the local time; lines from several threads never mix.
void log_line(const std::string& line) {
  static std::mutex mutex;
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[16];
  std::strftime(stamp, sizeof stamp, "%H:%M:%S", &local);
  std::lock_guard lock(mutex);
  std::fprintf(stderr, "[devnet %s] %s\n", stamp, line.c_str());
}

// Blocks SIGINT and SIGTERM in the calling thread and in every thread started after it, so
// that only wait_for_stop_signal() receives them. A shell starts background jobs with SIGINT
// ignored, and an ignored signal is discarded before sigwait() can see it: the default
// disposition is restored first, which is harmless while the signal stays blocked.
sigset_t block_stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
  return set;
}

int wait_for_stop_signal(const sigset_t& set) {
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  return sig;
}

// Runs the development network until a stop signal arrives. Every server it starts is
// stopped before it returns.
int run_devnet(const DevnetOptions& options) {
  const sigset_t stop_signals = block_stop_signals();
  Runtime runtime;
  try {
    FakeBackend::Options backend_options;
    backend_options.server.port = options.backend_port;
    backend_options.server.bind_address = options.bind_address;
    backend_options.task_api = true;
    backend_options.log = log_line;
    FakeBackend backend(runtime.executor(), backend_options);
    log_line("backend listening on " + backend.base_url() + " (node WebSocket " +
             backend.ws_base_url() + "/api/v1/ws/node)");
    if (options.bind_address != "127.0.0.1" && options.bind_address != "::1") {
      log_line("warning: listening beyond this machine; the task API has no authentication");
    }

    std::unique_ptr<FakeEngine> engine;
    if (options.engine) {
      FakeEngine::Options engine_options;
      engine_options.port = options.engine_port;
      engine_options.pull.line_delay = std::chrono::milliseconds(150);  // a pull takes ~2.5 s
      engine_options.log = [](const std::string& line) { log_line("engine: " + line); };
      try {
        engine = std::make_unique<FakeEngine>(runtime.executor(), engine_options);
        log_line("development engine (no model runs) listening on " + engine->base_url() +
                 ": Ollama API under /api, OpenAI-compatible API under /v1");
      } catch (const boost::system::system_error&) {
        // The port is taken, most likely by a real Ollama: leave it to that one.
        log_line("port " + std::to_string(options.engine_port) +
                 " is in use (a real Ollama?); development engine not started");
      }
    }

    std::unique_ptr<ConnectProxy> proxy;
    if (options.proxy_port) {
      ConnectProxy::Options proxy_options;
      proxy_options.port = *options.proxy_port;
      proxy_options.names = {{"backend.devnet", "127.0.0.1"}, {"engine.devnet", "127.0.0.1"}};
      if (options.proxy_user) {
        const auto colon = options.proxy_user->find(':');
        proxy_options.user = options.proxy_user->substr(0, colon);
        proxy_options.password = options.proxy_user->substr(colon + 1);
      }
      proxy = std::make_unique<ConnectProxy>(runtime.executor(), proxy_options);
      log_line("CONNECT proxy listening on " + proxy->url() +
               (options.proxy_user ? " (user and password required)" : "") +
               "; backend.devnet and engine.devnet lead to this machine");
    }

    const int sig = wait_for_stop_signal(stop_signals);
    proxy.reset();
    log_line(std::string("stopping on ") + (sig == SIGINT ? "SIGINT" : "SIGTERM"));
    engine.reset();
  } catch (const std::exception& e) {
    log_line(std::string("cannot start: ") + e.what());
    return 1;
  }
  runtime.shutdown();
  return 0;
}

}  // namespace
}  // namespace zv::devnet

int main(int argc, char** argv) try {
  auto options = zv::devnet::parse_args(argc, argv);
  if (!options) {
    std::fprintf(stderr, "zv-devnet: %s\n%s", options.error().chain().c_str(),
                 zv::devnet::kUsage.data());
    return 2;
  }
  if (options->help) {
    std::fputs(zv::devnet::kUsage.data(), stdout);
    return 0;
  }
  return zv::devnet::run_devnet(*options);
} catch (const std::exception& e) {
  std::fprintf(stderr, "zv-devnet: %s\n", e.what());
  return 1;
}
