// The development backend's operator accounts (sign-up and sign-in) and node registration,
// which issues a node its id and API key.

#include <cctype>
#include <chrono>

#include "devnet/src/fake_backend_core.h"
#include "devnet/src/fake_backend_secrets.h"
#include "platform/text.h"

namespace zv::devnet {

using backend_detail::failure;
using backend_detail::random_hex;
using backend_detail::success;

namespace {

// The answer to a sign-up or sign-in: the new token and who it belongs to.
Reply signed_in(unsigned status, const std::string& token,
                const FakeBackend::Core::Accounts::Account& a) {
  return success(status, json{{"token", token},
                              {"user", {{"id", a.user_id}, {"email", a.email}, {"role", a.role}}}});
}

}  // namespace

// The scheme is matched in any letter case: "BEARER abc" gives "abc". "Bearer" without the space
// is too short and gives nullopt, while "Bearer " gives an empty token.
std::optional<std::string> backend_detail::bearer_of(const ServerRequest& req) {
  const std::string* h = req.header("authorization");
  if (h == nullptr) return std::nullopt;
  constexpr std::string_view kScheme = "bearer ";
  if (h->size() < kScheme.size()) return std::nullopt;
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    // The cast is needed because std::tolower is undefined for negative values, which a plain char
    // may hold.
    if (std::tolower(static_cast<unsigned char>((*h)[i])) != kScheme[i]) return std::nullopt;
  }
  return h->substr(kScheme.size());
}

// Touches no shared state, so it can run without the mutex. `user_id` stays empty until add()
// assigns it.
FakeBackend::Core::Accounts::Account FakeBackend::Core::Accounts::make(const std::string& email,
                                                                       const std::string& password,
                                                                       const std::string& role) {
  Account a;
  a.email = email;
  a.role = role;
  a.salt = random_hex(16);
  a.hash = backend_detail::password_hash(password, a.salt);
  return a;
}

// Call with the mutex held. The id is written into the caller's account before the copy is stored,
// so both have it; a refused address uses up no number.
bool FakeBackend::Core::Accounts::add(Account& account) {
  if (by_email.count(account.email) > 0) return false;
  account.user_id = "user-" + std::to_string(next_user++);
  by_email[account.email] = account;
  return true;
}

// Call with the mutex held. Tokens from earlier sign-ins stay valid beside the new one.
std::string FakeBackend::Core::Accounts::new_token(const std::string& email) {
  std::string token = random_hex(24);
  tokens[token] = email;
  return token;
}

// Call with the mutex held. Creates the node if it is new, and keeps `keys` and the node's own key
// in step: the old key is erased first, so a node has at most one.
std::string FakeBackend::Core::Nodes::new_key(const std::string& node_id) {
  Node& node = by_id[node_id];
  node.info.node_id = node_id;
  if (node.key) keys.erase(*node.key);
  std::string key = random_hex(24);
  keys[key] = node_id;
  node.key = key;
  return key;
}

// Serves sign-up (`create`) and sign-in. It locks the mutex itself, and only around the account
// book, so that hashing happens outside the lock.
Reply FakeBackend::Core::account(const ServerRequest& req, bool create, Logs& logs) {
  auto parsed = parse_json(req.body);
  const json* email = nullptr;
  const json* password = nullptr;
  // A body with duplicate members counts as having neither field, so it is never a question which
  // of two passwords was meant.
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
    // "a@b" passes, "@b" and "a@" do not. An empty address fails the find, so front() and back()
    // are never called on an empty string.
    if (address.find('@') == std::string::npos || address.front() == '@' || address.back() == '@') {
      return failure(400, "A valid email address is required");
    }
    if (secret.empty()) return failure(400, "A password is required");
    Accounts::Account a = Accounts::make(address, secret, "operator");
    std::lock_guard lock(mutex);
    // The check and the insertion happen under one lock: of two simultaneous sign-ups with the
    // same address, one gets 201 and the other 409.
    if (!accounts.add(a)) return failure(409, "Email already registered");
    std::string token = accounts.new_token(address);
    logs.add("operator account created: " + a.user_id);
    return signed_in(201, token, a);
  }
  Accounts::Account a;
  {
    std::lock_guard lock(mutex);
    auto it = accounts.by_email.find(address);
    if (it == accounts.by_email.end()) return failure(401, "Invalid email or password");
    // Copied so that the hash can be computed after the lock is released.
    a = it->second;
  }
  if (!backend_detail::same_secret(backend_detail::password_hash(secret, a.salt), a.hash)) {
    // The same answer as for an unknown address, so the text does not tell which of the two was
    // wrong.
    return failure(401, "Invalid email or password");
  }
  std::lock_guard lock(mutex);
  std::string token = accounts.new_token(address);
  logs.add("operator signed in: " + a.user_id);
  return signed_in(200, token, a);
}

// Checks the body without the lock, then decides on ownership, issues the key and records the
// result in one locked section. Refusals are recorded as well.
Reply FakeBackend::Core::register_node(const ServerRequest& req, Logs& logs) {
  Registration reg;
  reg.bearer = backend_detail::bearer_of(req);
  // Locks the mutex, so it must be called without it. It records `reg` as filled so far: for a
  // body that is not JSON, `reg.body` is still null.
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
    // An absent, null or empty `nodeId` asks for a new id.
    if (!id->get_ref<const std::string&>().empty()) wanted_id = id->get<std::string>();
  }
  auto name = reader->string("name");
  if (!name) return refuse(400, name.error().chain());
  json specs = json::object();
  if (const json* s = reader->find("specs"); s != nullptr) {
    if (!s->is_object()) return refuse(400, "member `specs`: expected an object");
    specs = *s;
  }
  // `capabilities` and `version` are checked for their type but kept only as part of the recorded
  // body.
  auto capabilities = reader->string_list_or("capabilities", {});
  if (!capabilities) return refuse(400, capabilities.error().chain());
  auto models = reader->string_list_or("supportedModels", {});
  if (!models) return refuse(400, models.error().chain());
  auto version = reader->optional_string("version");
  if (!version) return refuse(400, version.error().chain());

  std::unique_lock lock(mutex);
  std::optional<std::string> user_id;
  // A token that belongs to no account is not refused: the registration goes on without a user,
  // and `bearer_valid` stays false.
  if (reg.bearer) {
    if (auto t = accounts.tokens.find(*reg.bearer); t != accounts.tokens.end()) {
      reg.bearer_valid = true;
      user_id = accounts.by_email[t->second].user_id;
    }
  }
  // A node that belongs to an account is re-keyed only for that account: anyone else could
  // otherwise take its identity and revoke its key by naming its id.
  if (wanted_id) {
    // Without a valid token `user_id` is empty and differs from any owner, so an owned node is
    // refused. A node without an owner passes, and a valid token then makes it that account's.
    if (auto n = nodes.by_id.find(*wanted_id);
        n != nodes.by_id.end() && n->second.info.user_id && n->second.info.user_id != user_id) {
      // `refuse` locks the same mutex; calling it with the lock still held would deadlock.
      lock.unlock();
      return refuse(403, "Node belongs to another account");
    }
  }
  // The counter advances only when no id was asked for.
  const std::string node_id = wanted_id ? *wanted_id : "node-" + std::to_string(nodes.next_node++);
  const std::string key = nodes.new_key(node_id);
  NodeInfo& info = nodes.by_id[node_id].info;
  info.name = *name;
  info.specs = specs;
  info.supported_models = *models;
  if (user_id) info.user_id = user_id;
  ++info.registrations;
  const std::string claim_code = backend_detail::random_claim_code();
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
  // Built while the lock is held, because `info` refers into the node table. The count is 1 after
  // a first registration, so the note on the previous key appears from the second on.
  logs.add("node registered: " + printable(node_id) + " \"" + printable(*name) + "\", key " +
           mask_secret(key) + (user_id ? ", owner " + *user_id : std::string(", no owner")) +
           (info.registrations > 1 ? " (previous key revoked)" : ""));
  return success(201, std::move(data));
}

}  // namespace zv::devnet
