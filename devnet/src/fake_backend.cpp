// FakeBackend's life (its server, going down and coming up again), the accounts and keys tests
// create directly, the records tests read and the waits on them. The endpoints are in the files
// fake_backend_core.h names; the test hooks in fake_backend_hooks.cpp.

#include "devnet/src/fake_backend.h"

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <cstdio>
#include <random>

#include "devnet/src/fake_backend_core.h"
#include "platform/text.h"

namespace zv::devnet {

namespace {

// The lowest port of the system's range for outgoing connections.
std::uint16_t ephemeral_port_floor() {
  // This default stands when the file cannot be opened, as on a system without /proc. The file
  // holds two numbers, and only the first, the low end of the range, is read.
  unsigned low = 32768;
  if (FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    if (std::fscanf(f, "%u", &low) != 1) low = 32768;
    std::fclose(f);
  }
  // The clamp keeps the result usable whatever the system is set to: a low end of 1024 becomes
  // 2048, so the constructor picks from 1024 to 2047 and stays out of the privileged ports.
  return static_cast<std::uint16_t>(std::clamp(low, 2048u, 65535u));
}

}  // namespace

// Publishes a change already made to the records: it wakes the waiters, then writes the log lines.
// It locks the mutex itself, so callers release theirs first.
void FakeBackend::Core::emit(Logs& logs) {
  {
    std::lock_guard lock(mutex);
    // Raised under the mutex so that wait_until cannot miss it: a waiter either sees the new
    // number before it sleeps or is already asleep when the notification comes.
    ++version;
  }
  changed.notify_all();
  if (options.log) {
    // The callback runs without the mutex, so it may read the backend's records through the public
    // methods, and a slow one does not hold up the handlers.
    for (const auto& line : logs.lines) options.log(printable(line, 2000));
  }
}

// ---------------------------------------------------------------------------------------------
// Life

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
    // With a floor of 32768 this picks from 16384 to 32767.
    std::uniform_int_distribution<unsigned> pick(floor / 2, floor - 1);
    // A failed start throws before `server_` is assigned, so the loop runs until one succeeds. A
    // port in use leads to another pick, up to 101 tries in all (attempts 0 to 100); other errors
    // end the construction at once.
    for (int attempt = 0; !server_; ++attempt) {
      port_ = static_cast<std::uint16_t>(pick(random));
      try {
        start_server();
      } catch (const boost::system::system_error& e) {
        if (e.code() != boost::asio::error::address_in_use || attempt == 100) throw;
      }
    }
  }
  // With a configured port, `port_` is still 0 up to here. From now on it is fixed, and
  // start_server asks for this same port in each later life.
  port_ = server_->port();
}

// Builds a server whose callbacks forward to the Core. After construction it is called with
// server_mutex_ held. If the server cannot start, the exception passes through and `server_` stays
// null.
void FakeBackend::start_server() {
  // Each callback holds its own share of the Core, so the records stay alive for a handler even if
  // the FakeBackend is already gone.
  auto core = core_;
  HttpHandler http = [core](const ServerRequest& req) { return core->on_http(req); };
  WsHooks hooks;
  hooks.accept = [core](const ServerRequest& req) { return core->on_upgrade(req); };
  hooks.on_open = [core](const std::shared_ptr<WsPeer>& peer) { core->on_open(peer); };
  hooks.on_text = [core](const std::shared_ptr<WsPeer>& peer, const std::string& text) {
    core->on_text(peer, text);
  };
  hooks.on_close = [core](const std::shared_ptr<WsPeer>& peer) { core->on_close(peer); };
  // A copy, because the options are needed again for the next life while this one is moved into
  // the server.
  TestServer::Options o = core_->options.server;
  if (port_ != 0) o.port = port_;
  {
    std::lock_guard lock(core_->mutex);
    // Connection ids go on across lives: if the highest recorded id is 7, the new server starts at
    // 8. Starting over would make new connections collide with the records of old ones.
    if (!core_->conns.by_id.empty()) o.first_connection_id = core_->conns.by_id.rbegin()->first + 1;
  }
  server_ = std::make_unique<TestServer>(ex_, std::move(http), std::move(hooks), std::move(o));
}

// Does nothing when already down. server_mutex_ is held throughout, so server() and come_up wait
// until the change is complete.
void FakeBackend::go_down() {
  std::lock_guard lock(server_mutex_);
  if (!server_) return;
  server_->stop();
  // The move leaves `server_` null, which is how come_up and server() tell that the backend is
  // down.
  stopped_servers_.push_back(std::move(server_));
  core_->close_all("backend down: port " + std::to_string(port_) + " closed");
}

// Does nothing when already up. If the port cannot be taken, start_server throws, the backend
// stays down and the call can be repeated.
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
    // Stopped before the Core's mutex is taken, because request handlers such as register_node
    // lock that mutex: a stop that waited for one while holding it would never end.
    if (server_) server_->stop();
  }
  // The connections' peers go with the server's sessions, not with the records.
  std::lock_guard lock(core_->mutex);
  for (auto& [id, c] : core_->conns.by_id) c.peer.reset();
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
  return ws_base_url() + std::string(backend_detail::kNodePath) + "?apiKey=" + std::string(api_key);
}
TestServer& FakeBackend::server() {
  std::lock_guard lock(server_mutex_);
  // While down, this is the server stopped last; go_down has then stored at least one. The vector
  // holds pointers, so its growth does not move the servers, and a reference taken earlier goes on
  // naming the server of that life.
  return server_ ? *server_ : *stopped_servers_.back();
}

// ---------------------------------------------------------------------------------------------
// Accounts and keys

bool FakeBackend::add_account(const std::string& email, const std::string& password,
                              const std::string& role) {
  // The password is hashed before the lock is taken, so the handlers do not wait for it. A taken
  // address returns without raising `version`, as nothing changed.
  Core::Accounts::Account a = Core::Accounts::make(email, password, role);
  {
    std::lock_guard lock(core_->mutex);
    if (!core_->accounts.add(a)) return false;
    ++core_->version;
  }
  core_->changed.notify_all();
  return true;
}

std::string FakeBackend::issue_key(const std::string& node_id) {
  std::string key;
  {
    std::lock_guard lock(core_->mutex);
    key = core_->nodes.new_key(node_id);
    ++core_->version;
  }
  core_->changed.notify_all();
  return key;
}

std::optional<std::string> FakeBackend::current_key(const std::string& node_id) const {
  std::lock_guard lock(core_->mutex);
  auto it = core_->nodes.by_id.find(node_id);
  // An unknown node and a node whose key was revoked both give nullopt.
  if (it == core_->nodes.by_id.end()) return std::nullopt;
  return it->second.key;
}

void FakeBackend::revoke_key(const std::string& api_key) {
  Core::Logs logs;
  {
    std::lock_guard lock(core_->mutex);
    auto& keys = core_->nodes.keys;
    auto it = keys.find(api_key);
    // A key that is unknown, already revoked or replaced by a newer one is ignored, without a log
    // line or a wake-up.
    if (it == keys.end()) return;
    // The key is stored twice, in `keys` and in its node, and both must go. The node's key is the
    // one being revoked, because new_key erases the former key whenever it sets another.
    core_->nodes.by_id[it->second].key.reset();
    // Built before the erase, which would end the life of `it->second`.
    logs.add("API key " + mask_secret(api_key) + " of " + it->second + " revoked");
    keys.erase(it);
  }
  core_->emit(logs);
}

// ---------------------------------------------------------------------------------------------
// Tasks

std::string FakeBackend::submit_task(TaskOrder order) {
  Core::Logs logs;
  std::string id = core_->submit(std::move(order), logs);
  core_->emit(logs);
  return id;
}

std::vector<TaskRecord> FakeBackend::tasks() const {
  std::lock_guard lock(core_->mutex);
  return core_->tasks.list;
}

std::size_t FakeBackend::count_tasks(TaskStatus status) const {
  std::lock_guard lock(core_->mutex);
  return core_->tasks.counts[static_cast<std::size_t>(status)];
}

// Waits on the current count, not on the history: tasks that pass through `status` and move on no
// longer count. For one task's passing status, wait_for_task is the right call.
bool FakeBackend::wait_for_tasks(TaskStatus status, std::size_t at_least,
                                 std::chrono::milliseconds limit) {
  const auto i = static_cast<std::size_t>(status);
  auto& book = core_->tasks;
  std::unique_lock lock(core_->mutex);
  auto& wake_at = book.wake_at[i];
  // The threshold is entered under the same lock as the first check of the count, so no change can
  // fall between them. It tells the counting side which count this waiter needs.
  const auto mine = wake_at.insert(at_least);
  const bool reached =
      book.counts_reached.wait_for(lock, limit, [&] { return book.counts[i] >= at_least; });
  // Erased by iterator, so another waiter with the same threshold keeps its entry. This runs after
  // a timeout too.
  wake_at.erase(mine);
  return reached;
}

std::optional<TaskRecord> FakeBackend::task(const std::string& task_id) const {
  std::lock_guard lock(core_->mutex);
  const TaskRecord* t = core_->tasks.find(task_id);
  if (t == nullptr) return std::nullopt;
  return *t;
}

// ---------------------------------------------------------------------------------------------
// What the nodes did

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
  // In order of connection id, closed connections included.
  for (const auto& [id, c] : core_->conns.by_id) out.push_back(c.info);
  return out;
}

std::vector<NodeInfo> FakeBackend::nodes() const {
  std::lock_guard lock(core_->mutex);
  std::vector<NodeInfo> out;
  for (const auto& [id, n] : core_->nodes.by_id) out.push_back(n.info);
  return out;
}

std::optional<NodeInfo> FakeBackend::node(const std::string& node_id) const {
  std::lock_guard lock(core_->mutex);
  auto it = core_->nodes.by_id.find(node_id);
  if (it == core_->nodes.by_id.end()) return std::nullopt;
  return it->second.info;
}

std::size_t FakeBackend::open_connection_count() const {
  std::lock_guard lock(core_->mutex);
  const auto& conns = core_->conns.by_id;
  return static_cast<std::size_t>(
      std::count_if(conns.begin(), conns.end(), [](const auto& c) { return c.second.info.open; }));
}

// ---------------------------------------------------------------------------------------------
// Waiting

bool FakeBackend::wait_until(const std::function<bool()>& done,
                             std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::uint64_t seen = 0;
    {
      std::lock_guard lock(core_->mutex);
      // Read before done() is called: a change made while done() runs then differs from `seen`,
      // and the wait below returns at once instead of sleeping through it.
      seen = core_->version;
    }
    // Called without the mutex, since conditions usually call public methods that lock it. It
    // comes before the deadline test, so a limit of 0 still checks once. With a limit of 50 ms and
    // no changes, the checks fall at about 0, 20, 40 and 50 ms.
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
          // `match` runs with the mutex held, so it must not call the backend's public methods.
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
        // `contains` must come first: on a const object, operator[] with a missing key is
        // undefined behaviour.
        return m.data.is_object() && m.data.contains("taskId") && m.data["taskId"] == *task_id;
      },
      limit);
}

std::optional<TaskRecord> FakeBackend::wait_for_task(const std::string& task_id, TaskStatus status,
                                                     std::chrono::milliseconds limit) const {
  std::optional<TaskRecord> found;
  wait_until(
      [&] {
        // Read afresh at each check, so the record returned is the one that satisfied the
        // condition.
        found = task(task_id);
        return found && found->reached(status);
      },
      limit);
  // After a timeout `found` may hold a task that never took `status`; it is not returned. An
  // unknown id has left it empty already.
  if (found && !found->reached(status)) return std::nullopt;
  return found;
}

}  // namespace zv::devnet
