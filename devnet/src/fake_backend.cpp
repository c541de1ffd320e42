#include "devnet/src/fake_backend.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <cassert>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <random>
#include <set>

#include "node/wire.h"
#include "platform/text.h"

namespace zv::devnet {

namespace {

constexpr std::string_view kNodePath = "/api/v1/ws/node";
constexpr std::string_view kServiceName = "zv-devnet development backend";
constexpr int kPasswordIterations = 10'000;
constexpr std::size_t kDefaultTaskLimit = 20;
constexpr std::size_t kMaxTaskLimit = 100;
constexpr std::uint64_t kBaseRewardMicro = 10'000;  // 0.01 per completed task
constexpr std::uint64_t kTokenRewardMicro = 100;    // 0.0001 per token

std::string hex(const unsigned char* data, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(kDigits[data[i] >> 4]);
    out.push_back(kDigits[data[i] & 15]);
  }
  return out;
}

std::vector<unsigned char> random_bytes(std::size_t n) {
  std::vector<unsigned char> out(n);
  if (RAND_bytes(out.data(), static_cast<int>(n)) != 1) {
    std::fprintf(stderr, "fatal: the system's random generator failed\n");
    std::abort();
  }
  return out;
}

std::string random_hex(std::size_t bytes) {
  auto b = random_bytes(bytes);
  return hex(b.data(), b.size());
}

std::string random_claim_code() {
  // No 0/O or 1/I: the code is read and typed by a person.
  static constexpr std::string_view kAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  auto b = random_bytes(8);
  std::string out;
  for (unsigned char c : b) out.push_back(kAlphabet[c % kAlphabet.size()]);
  return out;
}

std::string password_hash(const std::string& password, const std::string& salt) {
  unsigned char out[32];
  PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                    reinterpret_cast<const unsigned char*>(salt.data()),
                    static_cast<int>(salt.size()), kPasswordIterations, EVP_sha256(), sizeof out,
                    out);
  return {reinterpret_cast<const char*>(out), sizeof out};
}

bool same_secret(const std::string& a, const std::string& b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string dump(const json& value) {
  auto text = dump_compact(value);
  return text ? *text : std::string("{}");
}

Reply json_reply(unsigned status, const json& body) { return Reply::json(status, dump(body)); }

Reply failure(unsigned status, const std::string& message) {
  return json_reply(status, json{{"success", false}, {"error", {{"message", message}}}});
}

Reply success(unsigned status, json data) {
  return json_reply(status, json{{"success", true}, {"data", std::move(data)}});
}

int status_rank(TaskStatus s) {
  switch (s) {
    case TaskStatus::kPending:
    case TaskStatus::kRejected:
      return 0;
    case TaskStatus::kAssigned:
      return 1;
    case TaskStatus::kAccepted:
      return 2;
    case TaskStatus::kProcessing:
      return 3;
    case TaskStatus::kCompleted:
    case TaskStatus::kFailed:
      return 4;
  }
  return 0;
}

bool is_final(TaskStatus s) { return s == TaskStatus::kCompleted || s == TaskStatus::kFailed; }

std::optional<std::string> bearer_of(const ServerRequest& req) {
  const std::string* h = req.header("authorization");
  if (h == nullptr) return std::nullopt;
  constexpr std::string_view kScheme = "bearer ";
  if (h->size() < kScheme.size()) return std::nullopt;
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>((*h)[i])) != kScheme[i]) return std::nullopt;
  }
  return h->substr(kScheme.size());
}

std::string format_reward(std::uint64_t micro) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%llu.%06llu", static_cast<unsigned long long>(micro / 1'000'000),
                static_cast<unsigned long long>(micro % 1'000'000));
  return buf;
}

}  // namespace

std::string_view task_status_name(TaskStatus status) {
  switch (status) {
    case TaskStatus::kPending:
      return "pending";
    case TaskStatus::kAssigned:
      return "assigned";
    case TaskStatus::kAccepted:
      return "accepted";
    case TaskStatus::kProcessing:
      return "processing";
    case TaskStatus::kCompleted:
      return "completed";
    case TaskStatus::kFailed:
      return "failed";
    case TaskStatus::kRejected:
      return "rejected";
  }
  return "unknown";
}

bool TaskRecord::reached(TaskStatus s) const {
  return std::find(history.begin(), history.end(), s) != history.end();
}

std::uint64_t reward_micro_for(std::uint32_t input_tokens, std::uint32_t output_tokens) {
  return kBaseRewardMicro +
         kTokenRewardMicro * (std::uint64_t{input_tokens} + std::uint64_t{output_tokens});
}

json task_record_json(const TaskRecord& t) {
  auto opt = [](const auto& v) { return v ? json(*v) : json(nullptr); };
  json j = json::object();
  j["id"] = t.task_id;
  j["taskId"] = t.task_id;
  j["taskType"] = t.task_type;
  j["modelName"] = t.model_name;
  j["status"] = std::string(task_status_name(t.status));
  j["priority"] = t.priority;
  j["nodeId"] = t.node_id.empty() ? json(nullptr) : json(t.node_id);
  j["progress"] = opt(t.progress);
  j["processingTimeMs"] = opt(t.processing_time_ms);
  j["tokens"] = json{{"input", t.input_tokens}, {"output", t.output_tokens}};
  j["response"] = opt(t.response);
  j["error"] = opt(t.error);
  j["reward"] = t.reward();
  j["rewardAmount"] = t.reward();
  j["createdAt"] = format_rfc3339(t.created_at);
  j["completedAt"] = t.completed_at ? json(format_rfc3339(*t.completed_at)) : json(nullptr);
  return j;
}

std::string mask_secret(std::string_view secret) {
  return std::string(secret.substr(0, 4)) + "***";
}

struct FakeBackend::Core : std::enable_shared_from_this<FakeBackend::Core> {
  explicit Core(Options o) : options(std::move(o)) {}

  struct Account {
    std::string user_id;
    std::string email;
    std::string role;
    std::string salt;
    std::string hash;
  };
  struct Node {
    NodeInfo info;
    std::optional<std::string> key;
  };
  struct Conn {
    NodeConnection info;
    std::shared_ptr<WsPeer> peer;
  };
  struct HttpScript {
    Reply reply;
    std::size_t left = 0;
  };

  // Log lines gathered under the lock and written after it is released.
  struct Logs {
    std::vector<std::string> lines;
    void add(std::string line) { lines.push_back(std::move(line)); }
  };

  Options options;
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::uint64_t version = 0;

  std::map<std::string, Account> accounts;    // by e-mail address
  std::map<std::string, std::string> tokens;  // operator token -> e-mail address
  std::map<std::string, Node> nodes;
  std::map<std::string, std::string> keys;  // current API key -> node id
  std::map<std::uint64_t, Conn> conns;
  std::vector<TaskRecord> tasks;
  std::map<std::string, std::size_t> task_index;
  std::array<std::size_t, kTaskStatusCount> status_counts{};
  std::set<std::size_t> waiting;  // indices of pending and rejected tasks
  // wait_for_tasks: per status, the counts at which its waiters want to wake.
  std::array<std::multiset<std::size_t>, kTaskStatusCount> wake_at;
  mutable std::condition_variable counts_reached;
  std::vector<NodeMessage> messages;
  std::vector<Registration> registrations;
  std::optional<ConnectScript> script;
  std::size_t script_left = 0;
  std::map<std::string, HttpScript> http_scripts;
  std::uint64_t next_task = 1;
  std::uint64_t next_node = 1;
  std::uint64_t next_user = 1;
  std::uint64_t last_assignee = 0;  // connection id, for taking turns

  void emit(Logs& logs) {
    {
      std::lock_guard lock(mutex);
      ++version;
    }
    changed.notify_all();
    if (options.log) {
      for (const auto& line : logs.lines) options.log(printable(line, 2000));
    }
  }

  // --- helpers; all run with `mutex` held ---

  // `t` is an element of `tasks`. Keeps the per-status counts and the waiting set in step,
  // so that neither a dispatch nor a count walks the whole task list.
  void set_status(TaskRecord& t, TaskStatus s) {
    assert(&t >= tasks.data() && &t < tasks.data() + tasks.size());
    const auto index = static_cast<std::size_t>(&t - tasks.data());
    if (!t.history.empty()) {
      --status_counts[static_cast<std::size_t>(t.status)];
      if (status_rank(t.status) == 0) waiting.erase(index);
    }
    t.status = s;
    t.history.push_back(s);
    const std::size_t count = ++status_counts[static_cast<std::size_t>(s)];
    const auto& wanted = wake_at[static_cast<std::size_t>(s)];
    if (!wanted.empty() && count >= *wanted.begin()) counts_reached.notify_all();
    if (status_rank(s) == 0) waiting.insert(index);
  }

  std::string new_key_locked(const std::string& node_id) {
    Node& node = nodes[node_id];
    node.info.node_id = node_id;
    if (node.key) keys.erase(*node.key);
    std::string key = random_hex(24);
    keys[key] = node_id;
    node.key = key;
    return key;
  }

  std::optional<ConnectScript> take_script_locked() {
    if (!script || script_left == 0) return std::nullopt;
    ConnectScript s = *script;
    if (script_left != kForever && --script_left == 0) script.reset();
    return s;
  }

  // Offers every waiting task to a node that can take it: the connected, confirmed nodes in
  // turn (by connection id, starting after the last one given a task), skipping nodes that
  // refused the task and nodes other than the task's chosen one.
  void dispatch_locked(Logs& logs) {
    if (waiting.empty()) return;
    // In submission order, then the highest priority first.
    std::vector<std::size_t> order(waiting.begin(), waiting.end());
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      return tasks[a].priority > tasks[b].priority;
    });
    for (std::size_t i : order) {
      TaskRecord& t = tasks[i];
      auto eligible = [&](const Conn& c) {
        const auto& n = c.info;
        if (!n.open || !n.confirmed || n.node_id.empty() || !c.peer) return false;
        if (t.target_node && *t.target_node != n.node_id) return false;
        return std::find(t.refused_by.begin(), t.refused_by.end(), n.node_id) == t.refused_by.end();
      };
      Conn* chosen = nullptr;
      for (auto it = conns.upper_bound(last_assignee); it != conns.end(); ++it) {
        if (eligible(it->second)) {
          chosen = &it->second;
          break;
        }
      }
      for (auto it = conns.begin(); chosen == nullptr && it != conns.end(); ++it) {
        if (eligible(it->second)) chosen = &it->second;
      }
      if (chosen == nullptr) continue;
      json body = json::object();
      body["taskId"] = t.task_id;
      body["taskType"] = t.task_type;
      body["modelName"] = t.model_name;
      body["requestData"] = t.request_data;
      body["priority"] = t.priority;
      body["createdAt"] = format_rfc3339(t.created_at);
      auto text = encode_envelope("task:assign", body);
      if (!text) continue;
      last_assignee = chosen->info.connection;
      t.node_id = chosen->info.node_id;
      t.connection = chosen->info.connection;
      set_status(t, TaskStatus::kAssigned);
      chosen->peer->send_text(std::move(*text));
      logs.add("task " + t.task_id + " assigned to " + t.node_id + " (" + t.task_type + ", " +
               t.model_name + ", priority " + std::to_string(t.priority) + ")");
    }
  }

  // --- WebSocket ---

  std::optional<unsigned> on_upgrade(const ServerRequest& req) {
    if (req.path != kNodePath) return 404;
    std::lock_guard lock(mutex);
    if (script && script_left > 0 && script->action == ConnectScript::Action::kRefuseUpgrade) {
      return take_script_locked()->http_status;
    }
    return std::nullopt;
  }

  void on_open(const std::shared_ptr<WsPeer>& peer) {
    Logs logs;
    {
      std::lock_guard lock(mutex);
      Conn c;
      c.peer = peer;
      c.info.connection = peer->id();
      c.info.opened_at = std::chrono::steady_clock::now();
      const auto key = peer->request().query_param("apiKey");
      if (key) {
        if (auto it = keys.find(*key); it != keys.end()) {
          c.info.node_id = it->second;
          c.info.key_valid = true;
        }
      }
      const std::string who = c.info.node_id.empty() ? "an unknown node" : c.info.node_id;
      const std::string key_text = key ? mask_secret(*key) : std::string("none");
      auto scripted = take_script_locked();
      if (scripted) {
        switch (scripted->action) {
          case ConnectScript::Action::kClose:
            peer->close(scripted->close_code, scripted->close_reason);
            logs.add("connection of " + who + " closed at once with " +
                     std::to_string(scripted->close_code) + " (scripted)");
            break;
          case ConnectScript::Action::kDrop:
            peer->drop();
            logs.add("connection of " + who + " dropped at once (scripted)");
            break;
          case ConnectScript::Action::kNeverConfirm:
          case ConnectScript::Action::kRefuseUpgrade:
            logs.add("connection of " + who + " left unconfirmed (scripted)");
            break;
        }
      } else if (!c.info.key_valid) {
        peer->close(4001, "Invalid API key");
        logs.add("connection refused: unknown or revoked API key " + key_text);
      } else {
        c.info.confirmed = true;
        json body{{"nodeId", c.info.node_id}, {"server", kServiceName}};
        if (auto text = encode_envelope("connected", body)) peer->send_text(std::move(*text));
        logs.add("node " + c.info.node_id + " connected (key " + key_text + ")");
      }
      const bool confirmed = c.info.confirmed;
      conns[c.info.connection] = std::move(c);
      if (confirmed) dispatch_locked(logs);
    }
    emit(logs);
  }

  void on_close(const std::shared_ptr<WsPeer>& peer) {
    Logs logs;
    {
      std::lock_guard lock(mutex);
      auto it = conns.find(peer->id());
      if (it == conns.end()) return;
      close_locked(it->second, logs);
    }
    emit(logs);
  }

  // After the server stopped, whose sessions no longer report their end; `why` is logged first.
  void close_all(std::string why) {
    Logs logs;
    logs.add(std::move(why));
    {
      std::lock_guard lock(mutex);
      for (auto& [id, c] : conns) {
        if (c.info.open) close_locked(c, logs);
      }
    }
    emit(logs);
  }

  void close_locked(Conn& c, Logs& logs) {
    c.info.open = false;
    c.info.closed_at = std::chrono::steady_clock::now();
    c.peer.reset();
    if (c.info.confirmed) logs.add("node " + c.info.node_id + " disconnected");
  }

  void on_text(const std::shared_ptr<WsPeer>& peer, const std::string& text) {
    Logs logs;
    {
      std::lock_guard lock(mutex);
      NodeMessage m;
      m.connection = peer->id();
      m.text = text;
      Conn* conn = nullptr;
      if (auto it = conns.find(peer->id()); it != conns.end()) {
        conn = &it->second;
        m.node_id = conn->info.node_id;
      }
      auto parsed = parse_json(text);
      if (!parsed) {
        m.problem = "not JSON";
      } else if (parsed->value.is_object()) {
        const json& doc = parsed->value;
        if (auto t = doc.find("type"); t != doc.end() && t->is_string()) {
          m.type = t->get<std::string>();
        }
        if (auto d = doc.find("data"); d != doc.end()) m.data = *d;
        if (auto ts = doc.find("timestamp"); ts != doc.end() && ts->is_string()) {
          m.timestamp = ts->get<std::string>();
        }
        if (conn == nullptr || !conn->info.confirmed) {
          if (!m.type.empty()) m.problem = "connection not confirmed";
        } else {
          m.problem = act_locked(*conn, m.type, m.data, logs);
        }
      }
      messages.push_back(std::move(m));
    }
    emit(logs);
  }

  // Acts on one message of a confirmed connection; returns why it changed nothing, if so.
  std::string act_locked(Conn& conn, const std::string& type, const json& data, Logs& logs) {
    const std::string& node_id = conn.info.node_id;
    if (type == "node:heartbeat") {
      Node& node = nodes[node_id];
      ++node.info.heartbeats;
      node.info.last_heartbeat = data;
      if (auto text = encode_envelope("node:heartbeat:ack", json::object())) {
        conn.peer->send_text(std::move(*text));
      }
      auto num = [&](const char* k) -> std::string {
        if (!data.is_object() || !data.contains(k) || !data[k].is_number()) return "?";
        char buf[32];
        std::snprintf(buf, sizeof buf, "%.1f", data[k].get<double>());
        return buf;
      };
      auto count = [&](const char* k) -> std::string {
        if (!data.is_object() || !data.contains(k)) return "?";
        return data[k].dump();
      };
      logs.add("heartbeat from " + node_id + ": cpu " + num("cpuPercent") + "%, memory " +
               num("memoryPercent") + "%, tasks completed " + count("tasksCompleted") +
               ", failed " + count("tasksFailed"));
      return {};
    }
    if (type.rfind("task:", 0) != 0) return {};
    if (type != "task:accept" && type != "task:reject" && type != "task:progress" &&
        type != "task:complete" && type != "task:fail") {
      return {};
    }
    auto reader = ObjectReader::open(data);
    if (!reader) return reader.error().chain();
    auto task_id = reader->string("taskId");
    if (!task_id) return task_id.error().chain();
    auto it = task_index.find(*task_id);
    if (it == task_index.end()) return "unknown task";
    TaskRecord& t = tasks[it->second];
    if (t.node_id != node_id) return "task not assigned to this node";
    const std::string& id = t.task_id;
    // Progress 100 follows the final message by design, so progress is taken in any state.
    if (type == "task:progress") {
      auto progress = reader->uint("progress", 100);
      if (!progress) return progress.error().chain();
      t.progress = *progress;
      if (*progress < 100 && status_rank(t.status) < status_rank(TaskStatus::kProcessing)) {
        set_status(t, TaskStatus::kProcessing);
        logs.add("task " + id + " running on " + node_id);
      }
      return {};
    }
    if (is_final(t.status)) return "task already " + std::string(task_status_name(t.status));

    if (type == "task:accept") {
      if (t.status != TaskStatus::kAssigned) return "task not awaiting acceptance";
      set_status(t, TaskStatus::kAccepted);
      logs.add("task " + id + " accepted by " + node_id);
      return {};
    }
    if (type == "task:reject") {
      if (t.status != TaskStatus::kAssigned) return "task not awaiting acceptance";
      auto reason = reader->string_or("reason", "");
      if (!reason) return reason.error().chain();
      t.refused_by.push_back(node_id);
      t.error = *reason;
      set_status(t, TaskStatus::kRejected);
      logs.add("task " + id + " rejected by " + node_id + ": " + printable(*reason));
      dispatch_locked(logs);
      return {};
    }
    auto elapsed = reader->uint("processingTimeMs");
    if (!elapsed) return elapsed.error().chain();
    if (type == "task:fail") {
      auto error = reader->string("error");
      if (!error) return error.error().chain();
      t.processing_time_ms = *elapsed;
      t.error = *error;
      t.completed_at = utc_now();
      set_status(t, TaskStatus::kFailed);
      logs.add("task " + id + " failed on " + node_id + " after " + std::to_string(*elapsed) +
               " ms: " + printable(*error));
      return {};
    }
    // task:complete
    auto result = reader->object_or_absent("result");
    if (!result) return result.error().chain();
    if (!*result) return "missing member `result`";
    auto response = (*result)->string("response");
    if (!response) return response.error().chain();
    auto tokens = (*result)->object_or_absent("tokens");
    if (!tokens) return tokens.error().chain();
    if (!*tokens) return "missing member `result.tokens`";
    constexpr std::uint64_t kU32 = std::numeric_limits<std::uint32_t>::max();
    auto input = (*tokens)->uint("input", kU32);
    if (!input) return input.error().chain();
    auto output = (*tokens)->uint("output", kU32);
    if (!output) return output.error().chain();
    t.processing_time_ms = *elapsed;
    t.response = *response;
    t.input_tokens = static_cast<std::uint32_t>(*input);
    t.output_tokens = static_cast<std::uint32_t>(*output);
    t.reward_micro = reward_micro_for(t.input_tokens, t.output_tokens);
    t.error.reset();
    t.completed_at = utc_now();
    set_status(t, TaskStatus::kCompleted);
    logs.add("task " + id + " completed by " + node_id + " in " + std::to_string(*elapsed) +
             " ms, tokens " + std::to_string(*input) + " in / " + std::to_string(*output) +
             " out, reward " + format_reward(t.reward_micro));
    return {};
  }

  // --- REST ---

  Reply on_http(const ServerRequest& req) {
    Logs logs;
    Reply reply = route(req, logs);
    emit(logs);
    return reply;
  }

  Reply route(const ServerRequest& req, Logs& logs) {
    {
      std::lock_guard lock(mutex);
      if (auto it = http_scripts.find(req.path); it != http_scripts.end()) {
        Reply r = it->second.reply;
        if (it->second.left != kForever && --it->second.left == 0) http_scripts.erase(it);
        if (req.path == "/api/v1/nodes/register") {
          Registration reg;
          auto parsed = parse_json(req.body);
          if (parsed) reg.body = parsed->value;
          reg.bearer = bearer_of(req);
          reg.bearer_valid = reg.bearer && tokens.count(*reg.bearer) > 0;
          reg.status = r.status;
          registrations.push_back(std::move(reg));
        }
        logs.add(req.method + " " + req.path + " answered " + std::to_string(r.status) +
                 " (scripted)");
        return r;
      }
    }
    auto method_is = [&](const char* m) { return req.method == m; };
    if (req.path == "/api/v1/health") {
      if (!method_is("GET")) return failure(405, "Method not allowed");
      return success(200, json{{"status", "ok"}, {"service", kServiceName}});
    }
    if (req.path == "/api/v1/auth/login" || req.path == "/api/v1/auth/register") {
      if (!method_is("POST")) return failure(405, "Method not allowed");
      return account(req, req.path == "/api/v1/auth/register", logs);
    }
    if (req.path == "/api/v1/nodes/register") {
      if (!method_is("POST")) return failure(405, "Method not allowed");
      return register_node(req, logs);
    }
    if (req.path == "/api/v1/nodes/me/tasks") {
      if (!method_is("GET")) return failure(405, "Method not allowed");
      return my_tasks(req);
    }
    if (options.task_api && req.path == "/devnet/stats" && method_is("GET")) return task_stats();
    if (options.task_api && req.path == "/devnet/tasks") {
      if (method_is("GET")) return list_tasks();
      if (method_is("POST")) return post_task(req);
      return failure(405, "Method not allowed");
    }
    return failure(404, "Not found");
  }

  Reply account(const ServerRequest& req, bool create, Logs& logs) {
    auto parsed = parse_json(req.body);
    const json* email = nullptr;
    const json* password = nullptr;
    if (parsed && parsed->value.is_object() && parsed->duplicates.empty()) {
      const json& v = parsed->value;
      if (auto e = v.find("email"); e != v.end() && e->is_string()) email = &*e;
      if (auto p = v.find("password"); p != v.end() && p->is_string()) password = &*p;
    }
    // The message never quotes the body: it may hold the password.
    if (email == nullptr || password == nullptr) {
      return failure(400, "email and password are required");
    }
    const auto address = email->get<std::string>();
    const std::string& secret = password->get_ref<const std::string&>();
    if (create) {
      if (address.find('@') == std::string::npos || address.front() == '@' ||
          address.back() == '@') {
        return failure(400, "A valid email address is required");
      }
      if (secret.empty()) return failure(400, "A password is required");
      Account a;
      a.email = address;
      a.role = "operator";
      a.salt = random_hex(16);
      a.hash = password_hash(secret, a.salt);
      std::lock_guard lock(mutex);
      if (accounts.count(address) > 0) return failure(409, "Email already registered");
      a.user_id = "user-" + std::to_string(next_user++);
      accounts[address] = a;
      std::string token = random_hex(24);
      tokens[token] = address;
      logs.add("operator account created: " + a.user_id);
      return success(201,
                     json{{"token", token},
                          {"user", {{"id", a.user_id}, {"email", address}, {"role", a.role}}}});
    }
    Account a;
    {
      std::lock_guard lock(mutex);
      auto it = accounts.find(address);
      if (it == accounts.end()) return failure(401, "Invalid email or password");
      a = it->second;
    }
    if (!same_secret(password_hash(secret, a.salt), a.hash)) {
      return failure(401, "Invalid email or password");
    }
    std::lock_guard lock(mutex);
    std::string token = random_hex(24);
    tokens[token] = address;
    logs.add("operator signed in: " + a.user_id);
    return success(200, json{{"token", token},
                             {"user", {{"id", a.user_id}, {"email", address}, {"role", a.role}}}});
  }

  Reply register_node(const ServerRequest& req, Logs& logs) {
    Registration reg;
    reg.bearer = bearer_of(req);
    auto refuse = [&](unsigned status, const std::string& message) {
      reg.status = status;
      logs.add("node registration refused (" + std::to_string(status) + "): " + message);
      std::lock_guard lock(mutex);
      registrations.push_back(reg);
      return failure(status, message);
    };
    auto parsed = parse_json(req.body);
    if (!parsed) return refuse(400, "Request body must be a JSON object");
    reg.body = parsed->value;
    auto reader = ObjectReader::open(parsed->value, &parsed->duplicates, "");
    if (!reader) return refuse(400, reader.error().chain());
    std::optional<std::string> wanted_id;
    if (const json* id = reader->find("nodeId"); id != nullptr && !id->is_null()) {
      if (!id->is_string()) return refuse(400, "member `nodeId`: expected a string or null");
      if (!id->get_ref<const std::string&>().empty()) wanted_id = id->get<std::string>();
    }
    auto name = reader->string("name");
    if (!name) return refuse(400, name.error().chain());
    json specs = json::object();
    if (const json* s = reader->find("specs"); s != nullptr) {
      if (!s->is_object()) return refuse(400, "member `specs`: expected an object");
      specs = *s;
    }
    auto capabilities = reader->string_list_or("capabilities", {});
    if (!capabilities) return refuse(400, capabilities.error().chain());
    auto models = reader->string_list_or("supportedModels", {});
    if (!models) return refuse(400, models.error().chain());
    auto version = reader->optional_string("version");
    if (!version) return refuse(400, version.error().chain());

    std::unique_lock lock(mutex);
    std::optional<std::string> user_id;
    if (reg.bearer) {
      if (auto t = tokens.find(*reg.bearer); t != tokens.end()) {
        reg.bearer_valid = true;
        user_id = accounts[t->second].user_id;
      }
    }
    // A node that belongs to an account is re-keyed only for that account: anyone else could
    // otherwise take its identity and revoke its key by naming its id.
    if (wanted_id) {
      if (auto n = nodes.find(*wanted_id);
          n != nodes.end() && n->second.info.user_id && n->second.info.user_id != user_id) {
        lock.unlock();
        return refuse(403, "Node belongs to another account");
      }
    }
    const std::string node_id = wanted_id ? *wanted_id : "node-" + std::to_string(next_node++);
    const std::string key = new_key_locked(node_id);
    NodeInfo& info = nodes[node_id].info;
    info.name = *name;
    info.specs = specs;
    info.supported_models = *models;
    if (user_id) info.user_id = user_id;
    ++info.registrations;
    const std::string claim_code = random_claim_code();
    const auto expires = std::chrono::time_point_cast<std::chrono::nanoseconds>(
        utc_now() + options.claim_code_lifetime);
    json data{{"nodeId", node_id},
              {"apiKey", key},
              {"claimCode", claim_code},
              {"claimCodeExpiresAt", format_rfc3339(expires)}};
    if (user_id) data["userId"] = *user_id;
    reg.status = 201;
    reg.node_id = node_id;
    reg.user_id = user_id;
    registrations.push_back(reg);
    logs.add("node registered: " + printable(node_id) + " \"" + printable(*name) + "\", key " +
             mask_secret(key) + (user_id ? ", owner " + *user_id : std::string(", no owner")) +
             (info.registrations > 1 ? " (previous key revoked)" : ""));
    return success(201, std::move(data));
  }

  Reply my_tasks(const ServerRequest& req) {
    const std::string* key = req.header("x-api-key");
    std::size_t limit = kDefaultTaskLimit;
    if (auto l = req.query_param("limit")) {
      std::size_t n = 0;
      auto [end, ec] = std::from_chars(l->data(), l->data() + l->size(), n);
      if (ec != std::errc() || end != l->data() + l->size() || n == 0) {
        return failure(400, "limit must be a whole number from 1 to 100");
      }
      limit = std::min(n, kMaxTaskLimit);
    }
    std::lock_guard lock(mutex);
    auto it = key == nullptr ? keys.end() : keys.find(*key);
    if (it == keys.end()) return failure(401, "Invalid API key");
    const std::string& node_id = it->second;
    json list = json::array();
    std::uint64_t total_micro = 0;
    std::size_t total = 0;
    std::size_t completed = 0;
    std::size_t failed = 0;
    for (auto t = tasks.rbegin(); t != tasks.rend(); ++t) {
      if (t->node_id != node_id) continue;
      ++total;
      if (t->status == TaskStatus::kCompleted) ++completed;
      if (t->status == TaskStatus::kFailed) ++failed;
      total_micro += t->reward_micro;
      if (list.size() < limit) list.push_back(task_record_json(*t));
    }
    json stats{{"totalReward", static_cast<double>(total_micro) / 1e6},
               {"totalTasks", total},
               {"completedTasks", completed},
               {"failedTasks", failed},
               {"activeTasks", total - completed - failed}};
    return success(200, json{{"tasks", std::move(list)}, {"stats", std::move(stats)}});
  }

  // How many tasks are in each status, without listing them (for load runs).
  Reply task_stats() {
    std::lock_guard lock(mutex);
    json counts = json::object();
    for (std::size_t i = 0; i < kTaskStatusCount; ++i) {
      if (status_counts[i] > 0) {
        counts[std::string(task_status_name(static_cast<TaskStatus>(i)))] = status_counts[i];
      }
    }
    return json_reply(200, json{{"total", tasks.size()}, {"byStatus", std::move(counts)}});
  }

  Reply list_tasks() {
    std::lock_guard lock(mutex);
    json list = json::array();
    for (const auto& t : tasks) list.push_back(task_record_json(t));
    return json_reply(200, json{{"tasks", std::move(list)}});
  }

  Reply post_task(const ServerRequest& req) {
    auto parsed = parse_json(req.body);
    if (!parsed) return failure(400, "Request body must be a JSON object");
    auto reader = ObjectReader::open(parsed->value, &parsed->duplicates, "");
    if (!reader) return failure(400, reader.error().chain());
    TaskOrder order;
    auto type = reader->string("taskType");
    if (!type) return failure(400, type.error().chain());
    auto model = reader->string("modelName");
    if (!model) return failure(400, model.error().chain());
    const json* request = reader->find("requestData");
    if (request == nullptr) return failure(400, "missing member `requestData`");
    auto priority = reader->uint_or("priority", 0, 255);
    if (!priority) return failure(400, priority.error().chain());
    auto node = reader->optional_string("nodeId");
    if (!node) return failure(400, node.error().chain());
    order.task_type = *type;
    order.model_name = *model;
    order.request_data = *request;
    order.priority = static_cast<std::uint8_t>(*priority);
    order.node_id = *node;
    Logs logs;
    std::string id = submit(std::move(order), logs);
    emit(logs);
    return json_reply(201, json{{"taskId", id}});
  }

  std::string submit(TaskOrder order, Logs& logs) {
    std::lock_guard lock(mutex);
    TaskRecord t;
    t.task_id = "task-" + std::to_string(next_task++);
    t.task_type = std::move(order.task_type);
    t.model_name = std::move(order.model_name);
    t.request_data = std::move(order.request_data);
    t.priority = order.priority;
    t.target_node = std::move(order.node_id);
    t.created_at = utc_now();
    std::string id = t.task_id;
    logs.add("task " + id + " submitted (" + t.task_type + ", " + t.model_name + ")");
    task_index[id] = tasks.size();
    tasks.push_back(std::move(t));
    set_status(tasks.back(), TaskStatus::kPending);
    dispatch_locked(logs);
    return id;
  }
};

namespace {

// The lowest port of the system's range for outgoing connections.
std::uint16_t ephemeral_port_floor() {
  unsigned low = 32768;
  if (FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    if (std::fscanf(f, "%u", &low) != 1) low = 32768;
    std::fclose(f);
  }
  return static_cast<std::uint16_t>(std::clamp(low, 2048u, 65535u));
}

}  // namespace

FakeBackend::FakeBackend(Executor ex, Options options)
    : ex_(std::move(ex)), core_(std::make_shared<Core>(std::move(options))) {
  if (core_->options.server.port != 0) {
    start_server();
  } else {
    // "Any free port" is taken below the range of outgoing connections' ports: while the
    // backend is down between two lives, an outgoing connection of this machine (a node's
    // reconnect among them) could otherwise be given the very port, and the backend could not
    // listen on it again.
    const unsigned floor = ephemeral_port_floor();
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<unsigned> pick(floor / 2, floor - 1);
    for (int attempt = 0; !server_; ++attempt) {
      port_ = static_cast<std::uint16_t>(pick(random));
      try {
        start_server();
      } catch (const boost::system::system_error& e) {
        if (e.code() != boost::asio::error::address_in_use || attempt == 100) throw;
      }
    }
  }
  port_ = server_->port();
}

void FakeBackend::start_server() {
  auto core = core_;
  HttpHandler http = [core](const ServerRequest& req) { return core->on_http(req); };
  WsHooks hooks;
  hooks.accept = [core](const ServerRequest& req) { return core->on_upgrade(req); };
  hooks.on_open = [core](const std::shared_ptr<WsPeer>& peer) { core->on_open(peer); };
  hooks.on_text = [core](const std::shared_ptr<WsPeer>& peer, const std::string& text) {
    core->on_text(peer, text);
  };
  hooks.on_close = [core](const std::shared_ptr<WsPeer>& peer) { core->on_close(peer); };
  TestServer::Options o = core_->options.server;
  if (port_ != 0) o.port = port_;
  {
    std::lock_guard lock(core_->mutex);
    if (!core_->conns.empty()) o.first_connection_id = core_->conns.rbegin()->first + 1;
  }
  server_ = std::make_unique<TestServer>(ex_, std::move(http), std::move(hooks), std::move(o));
}

void FakeBackend::go_down() {
  std::lock_guard lock(server_mutex_);
  if (!server_) return;
  server_->stop();
  stopped_servers_.push_back(std::move(server_));
  core_->close_all("backend down: port " + std::to_string(port_) + " closed");
}

void FakeBackend::come_up() {
  std::lock_guard lock(server_mutex_);
  if (server_) return;
  start_server();
  Core::Logs logs;
  logs.add("backend up again on port " + std::to_string(port_));
  core_->emit(logs);
}

FakeBackend::~FakeBackend() {
  {
    std::lock_guard lock(server_mutex_);
    if (server_) server_->stop();
  }
  // The connections' peers go with the server's sessions, not with the records.
  std::lock_guard lock(core_->mutex);
  for (auto& [id, c] : core_->conns) c.peer.reset();
}

std::uint16_t FakeBackend::port() const { return port_; }
std::string FakeBackend::base_url() const {
  return (core_->options.server.tls ? "https://127.0.0.1:" : "http://127.0.0.1:") +
         std::to_string(port_);
}
std::string FakeBackend::ws_base_url() const {
  return (core_->options.server.tls ? "wss://127.0.0.1:" : "ws://127.0.0.1:") +
         std::to_string(port_);
}
std::string FakeBackend::node_ws_url(std::string_view api_key) const {
  return ws_base_url() + std::string(kNodePath) + "?apiKey=" + std::string(api_key);
}
TestServer& FakeBackend::server() {
  std::lock_guard lock(server_mutex_);
  return server_ ? *server_ : *stopped_servers_.back();
}

bool FakeBackend::add_account(const std::string& email, const std::string& password,
                              const std::string& role) {
  Core::Account a;
  a.email = email;
  a.role = role;
  a.salt = random_hex(16);
  a.hash = password_hash(password, a.salt);
  {
    std::lock_guard lock(core_->mutex);
    if (core_->accounts.count(email) > 0) return false;
    a.user_id = "user-" + std::to_string(core_->next_user++);
    core_->accounts[email] = std::move(a);
    ++core_->version;
  }
  core_->changed.notify_all();
  return true;
}

std::string FakeBackend::issue_key(const std::string& node_id) {
  std::string key;
  {
    std::lock_guard lock(core_->mutex);
    key = core_->new_key_locked(node_id);
    ++core_->version;
  }
  core_->changed.notify_all();
  return key;
}

std::optional<std::string> FakeBackend::current_key(const std::string& node_id) const {
  std::lock_guard lock(core_->mutex);
  auto it = core_->nodes.find(node_id);
  if (it == core_->nodes.end()) return std::nullopt;
  return it->second.key;
}

void FakeBackend::revoke_key(const std::string& api_key) {
  Core::Logs logs;
  {
    std::lock_guard lock(core_->mutex);
    auto it = core_->keys.find(api_key);
    if (it == core_->keys.end()) return;
    core_->nodes[it->second].key.reset();
    logs.add("API key " + mask_secret(api_key) + " of " + it->second + " revoked");
    core_->keys.erase(it);
  }
  core_->emit(logs);
}

std::string FakeBackend::submit_task(TaskOrder order) {
  Core::Logs logs;
  std::string id = core_->submit(std::move(order), logs);
  core_->emit(logs);
  return id;
}

std::vector<TaskRecord> FakeBackend::tasks() const {
  std::lock_guard lock(core_->mutex);
  return core_->tasks;
}

std::size_t FakeBackend::count_tasks(TaskStatus status) const {
  std::lock_guard lock(core_->mutex);
  return core_->status_counts[static_cast<std::size_t>(status)];
}

bool FakeBackend::wait_for_tasks(TaskStatus status, std::size_t at_least,
                                 std::chrono::milliseconds limit) {
  const auto i = static_cast<std::size_t>(status);
  std::unique_lock lock(core_->mutex);
  auto& wake_at = core_->wake_at[i];
  const auto mine = wake_at.insert(at_least);
  const bool reached = core_->counts_reached.wait_for(
      lock, limit, [&] { return core_->status_counts[i] >= at_least; });
  wake_at.erase(mine);
  return reached;
}

std::optional<TaskRecord> FakeBackend::task(const std::string& task_id) const {
  std::lock_guard lock(core_->mutex);
  auto it = core_->task_index.find(task_id);
  if (it == core_->task_index.end()) return std::nullopt;
  return core_->tasks[it->second];
}

std::vector<NodeMessage> FakeBackend::messages() const {
  std::lock_guard lock(core_->mutex);
  return core_->messages;
}

std::vector<NodeMessage> FakeBackend::messages_of(std::string_view type) const {
  std::lock_guard lock(core_->mutex);
  std::vector<NodeMessage> out;
  for (const auto& m : core_->messages) {
    if (m.type == type) out.push_back(m);
  }
  return out;
}

std::vector<Registration> FakeBackend::registrations() const {
  std::lock_guard lock(core_->mutex);
  return core_->registrations;
}

std::vector<NodeConnection> FakeBackend::connections() const {
  std::lock_guard lock(core_->mutex);
  std::vector<NodeConnection> out;
  for (const auto& [id, c] : core_->conns) out.push_back(c.info);
  return out;
}

std::vector<NodeInfo> FakeBackend::nodes() const {
  std::lock_guard lock(core_->mutex);
  std::vector<NodeInfo> out;
  for (const auto& [id, n] : core_->nodes) out.push_back(n.info);
  return out;
}

std::optional<NodeInfo> FakeBackend::node(const std::string& node_id) const {
  std::lock_guard lock(core_->mutex);
  auto it = core_->nodes.find(node_id);
  if (it == core_->nodes.end()) return std::nullopt;
  return it->second.info;
}

std::size_t FakeBackend::open_connection_count() const {
  std::lock_guard lock(core_->mutex);
  return static_cast<std::size_t>(std::count_if(core_->conns.begin(), core_->conns.end(),
                                                [](const auto& c) { return c.second.info.open; }));
}

void FakeBackend::script_connections(ConnectScript script, std::size_t count) {
  std::lock_guard lock(core_->mutex);
  core_->script = std::move(script);
  core_->script_left = count;
  if (count == 0) core_->script.reset();
}

void FakeBackend::refuse_keys(std::size_t count, std::uint16_t code) {
  ConnectScript s(ConnectScript::Action::kClose);
  s.close_code = code;
  s.close_reason = "API key rejected";
  script_connections(std::move(s), count);
}

void FakeBackend::clear_connection_script() { script_connections(ConnectScript(), 0); }

void FakeBackend::script_http(const std::string& path, Reply reply, std::size_t count) {
  std::lock_guard lock(core_->mutex);
  if (count == 0) {
    core_->http_scripts.erase(path);
    return;
  }
  core_->http_scripts[path] = Core::HttpScript{std::move(reply), count};
}

void FakeBackend::close_connections(std::uint16_t code, const std::string& reason) {
  std::lock_guard lock(core_->mutex);
  for (auto& [id, c] : core_->conns) {
    if (c.info.open && c.peer) c.peer->close(code, reason);
  }
}

void FakeBackend::drop_connections() {
  std::lock_guard lock(core_->mutex);
  for (auto& [id, c] : core_->conns) {
    if (c.info.open && c.peer) c.peer->drop();
  }
}

std::size_t FakeBackend::send_raw(const std::string& text,
                                  const std::optional<std::string>& node_id) {
  std::lock_guard lock(core_->mutex);
  std::size_t sent = 0;
  for (auto& [id, c] : core_->conns) {
    if (!c.info.open || !c.peer) continue;
    if (node_id && c.info.node_id != *node_id) continue;
    c.peer->send_text(text);
    ++sent;
  }
  return sent;
}

std::size_t FakeBackend::send_message(std::string_view type, const json& data,
                                      const std::optional<std::string>& node_id) {
  auto text = encode_envelope(type, data);
  if (!text) return 0;
  return send_raw(*text, node_id);
}

bool FakeBackend::wait_until(const std::function<bool()>& done,
                             std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::uint64_t seen = 0;
    {
      std::lock_guard lock(core_->mutex);
      seen = core_->version;
    }
    if (done()) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    // The short bound also catches what only the server records (frames, closed sockets).
    std::unique_lock lock(core_->mutex);
    core_->changed.wait_until(lock, std::min(deadline, now + std::chrono::milliseconds(20)),
                              [&] { return core_->version != seen; });
  }
}

std::optional<NodeMessage> FakeBackend::wait_for_message(
    const std::function<bool(const NodeMessage&)>& match, std::chrono::milliseconds limit) const {
  std::optional<NodeMessage> found;
  wait_until(
      [&] {
        std::lock_guard lock(core_->mutex);
        for (const auto& m : core_->messages) {
          if (match(m)) {
            found = m;
            return true;
          }
        }
        return false;
      },
      limit);
  return found;
}

std::optional<NodeMessage> FakeBackend::wait_for_message(std::string_view type,
                                                         const std::optional<std::string>& task_id,
                                                         std::chrono::milliseconds limit) const {
  return wait_for_message(
      [&](const NodeMessage& m) {
        if (m.type != type) return false;
        if (!task_id) return true;
        return m.data.is_object() && m.data.contains("taskId") && m.data["taskId"] == *task_id;
      },
      limit);
}

std::optional<TaskRecord> FakeBackend::wait_for_task(const std::string& task_id, TaskStatus status,
                                                     std::chrono::milliseconds limit) const {
  std::optional<TaskRecord> found;
  wait_until(
      [&] {
        found = task(task_id);
        return found && found->reached(status);
      },
      limit);
  if (found && !found->reached(status)) return std::nullopt;
  return found;
}

}  // namespace zv::devnet
