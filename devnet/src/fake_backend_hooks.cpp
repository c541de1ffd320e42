// FakeBackend's test hooks: how the next connections and requests are answered, and acting on
// the live node connections.

#include "devnet/src/fake_backend_core.h"
#include "node/wire.h"

namespace zv::devnet {

// Replaces any script already in place along with its unused count, as scripts do not queue. A
// count of kForever is not used up, because take_script never decrements it.
void FakeBackend::script_connections(ConnectScript script, std::size_t count) {
  std::lock_guard lock(core_->mutex);
  auto& conns = core_->conns;
  conns.script = std::move(script);
  conns.script_left = count;
  // With a count of zero no script remains, so on_upgrade and take_script give the normal answer.
  if (count == 0) conns.script.reset();
}

void FakeBackend::refuse_keys(std::size_t count, std::uint16_t code) {
  ConnectScript s(ConnectScript::Action::kClose);
  s.close_code = code;
  s.close_reason = "API key rejected";
  script_connections(std::move(s), count);
}

// The default script is only a placeholder, which the count of zero makes script_connections
// discard.
void FakeBackend::clear_connection_script() { script_connections(ConnectScript(), 0); }

void FakeBackend::script_http(const std::string& path, Reply reply, std::size_t count) {
  std::lock_guard lock(core_->mutex);
  if (count == 0) {
    core_->http_scripts.erase(path);
    return;
  }
  // Overwrites a reply already scripted for this path. The path alone is the key, so the reply
  // answers whatever method comes next.
  core_->http_scripts[path] = Core::HttpScript{std::move(reply), count};
}

void FakeBackend::close_connections(std::uint16_t code, const std::string& reason) {
  std::lock_guard lock(core_->mutex);
  for (auto& [id, c] : core_->conns.by_id) {
    if (c.info.open && c.peer) c.peer->close(code, reason);
  }
}

void FakeBackend::drop_connections() {
  std::lock_guard lock(core_->mutex);
  for (auto& [id, c] : core_->conns.by_id) {
    if (c.info.open && c.peer) c.peer->drop();
  }
}

std::size_t FakeBackend::send_raw(const std::string& text,
                                  const std::optional<std::string>& node_id) {
  std::lock_guard lock(core_->mutex);
  std::size_t sent = 0;
  for (auto& [id, c] : core_->conns.by_id) {
    if (!c.info.open || !c.peer) continue;
    // Without a node_id the text goes to each open connection, confirmed or not.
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
  // send_raw locks the mutex itself, so it must not be held here.
  return send_raw(*text, node_id);
}

}  // namespace zv::devnet
