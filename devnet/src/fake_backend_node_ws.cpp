// The development backend's node WebSocket ("/api/v1/ws/node?apiKey=KEY"): confirms or refuses
// each connection by its key or by the connection script, records every message a node sends,
// answers heartbeats and hands task messages to the task lifecycle.

#include <chrono>
#include <cstdio>

#include "devnet/src/fake_backend_core.h"
#include "node/wire.h"
#include "platform/text.h"

namespace zv::devnet {

using backend_detail::kNodePath;
using backend_detail::kServiceName;

// The script is copied first because its last use resets it. With script_left at 2, the first call
// leaves 1, the second leaves 0 and clears the script, and a third returns nullopt.
std::optional<ConnectScript> FakeBackend::Core::Connections::take_script() {
  if (!script || script_left == 0) return std::nullopt;
  ConnectScript s = *script;
  if (script_left != kForever && --script_left == 0) script.reset();
  return s;
}

std::optional<unsigned> FakeBackend::Core::on_upgrade(const ServerRequest& req) {
  if (req.path != kNodePath) return 404;
  std::lock_guard lock(mutex);
  // Only a refusal is taken at this stage. Any other action is left for on_open, so that one
  // connection uses up one count and not two.
  if (conns.script && conns.script_left > 0 &&
      conns.script->action == ConnectScript::Action::kRefuseUpgrade) {
    return conns.take_script()->http_status;
  }
  // A missing or unknown key is not refused here; on_open looks it up and closes the connection
  // with 4001.
  return std::nullopt;
}

void FakeBackend::Core::on_open(const std::shared_ptr<WsPeer>& peer) {
  Logs logs;
  {
    std::lock_guard lock(mutex);
    Connections::Conn c;
    c.peer = peer;
    c.info.connection = peer->id();
    c.info.opened_at = std::chrono::steady_clock::now();
    // The key is resolved before a script is applied, so a scripted connection still records its
    // node id and whether its key was valid.
    const auto key = peer->request().query_param("apiKey");
    if (key) {
      if (auto it = nodes.keys.find(*key); it != nodes.keys.end()) {
        c.info.node_id = it->second;
        c.info.key_valid = true;
      }
    }
    const std::string who = c.info.node_id.empty() ? "an unknown node" : c.info.node_id;
    const std::string key_text = key ? mask_secret(*key) : std::string("none");
    auto scripted = conns.take_script();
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
        // A refusal can still arrive here when it was scripted after on_upgrade had looked, since
        // the mutex is released between the two calls.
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
      // Sent before dispatch_locked runs below, so the node gets its confirmation ahead of any
      // task.
      if (auto text = encode_envelope("connected", body)) peer->send_text(std::move(*text));
      logs.add("node " + c.info.node_id + " connected (key " + key_text + ")");
    }
    // Saved because c is moved from on the next line. The dispatch has to follow the insertion, as
    // dispatch_locked finds nodes through by_id. Refused and unconfirmed connections are stored as
    // well, but they get no tasks.
    const bool confirmed = c.info.confirmed;
    conns.by_id[c.info.connection] = std::move(c);
    if (confirmed) dispatch_locked(logs);
  }
  emit(logs);
}

void FakeBackend::Core::on_close(const std::shared_ptr<WsPeer>& peer) {
  Logs logs;
  {
    std::lock_guard lock(mutex);
    auto it = conns.by_id.find(peer->id());
    // An unknown id returns before emit, so no change is counted for the waiters.
    if (it == conns.by_id.end()) return;
    close_locked(it->second, logs);
  }
  emit(logs);
}

void FakeBackend::Core::close_all(std::string why) {
  Logs logs;
  logs.add(std::move(why));
  {
    std::lock_guard lock(mutex);
    for (auto& [id, c] : conns.by_id) {
      if (c.info.open) close_locked(c, logs);
    }
  }
  emit(logs);
}

// Lets go of the peer but keeps the entry and its info. Tasks held by the node keep their status
// and node id, so the node can still report on them over a later connection.
void FakeBackend::Core::close_locked(Connections::Conn& c, Logs& logs) {
  c.info.open = false;
  c.info.closed_at = std::chrono::steady_clock::now();
  c.peer.reset();
  if (c.info.confirmed) logs.add("node " + c.info.node_id + " disconnected");
}

void FakeBackend::Core::on_text(const std::shared_ptr<WsPeer>& peer, const std::string& text) {
  Logs logs;
  {
    std::lock_guard lock(mutex);
    NodeMessage m;
    m.connection = peer->id();
    m.text = text;
    Connections::Conn* conn = nullptr;
    if (auto it = conns.by_id.find(peer->id()); it != conns.by_id.end()) {
      conn = &it->second;
      m.node_id = conn->info.node_id;
    }
    auto parsed = parse_json(text);
    // Text that does not parse is still recorded, with the problem noted. A JSON value other than
    // an object is recorded too, but sets neither a type nor a problem.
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
      // Messages on an unconfirmed connection are kept in the record but change no node or task.
      if (conn == nullptr || !conn->info.confirmed) {
        if (!m.type.empty()) m.problem = "connection not confirmed";
      } else {
        m.problem = act_locked(*conn, m.type, m.data, logs);
      }
    }
    // Stored only after act_locked has run, so the record carries its outcome. Both happen under
    // one lock, so whoever sees the message also sees its effect.
    messages.push_back(std::move(m));
  }
  emit(logs);
}

std::string FakeBackend::Core::act_locked(Connections::Conn& conn, const std::string& type,
                                          const json& data, Logs& logs) {
  const std::string& node_id = conn.info.node_id;
  if (type != "node:heartbeat") return task_message_locked(node_id, type, data, logs);
  Nodes::Node& node = nodes.by_id[node_id];
  ++node.info.heartbeats;
  node.info.last_heartbeat = data;
  if (auto text = encode_envelope("node:heartbeat:ack", json::object())) {
    conn.peer->send_text(std::move(*text));
  }
  // Gives one decimal, so 12.34 reads 12.3, and a question mark when the member is absent or not a
  // number. A heartbeat with odd data is therefore still counted and acknowledged.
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
           num("memoryPercent") + "%, tasks completed " + count("tasksCompleted") + ", failed " +
           count("tasksFailed"));
  return {};
}

}  // namespace zv::devnet
