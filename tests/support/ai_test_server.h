#pragma once

// A model server for the engine's tests: the real HTTP server on loopback, answering each path
// with the reply a test scripted for it (a plain 404 for paths without one).

#include <map>
#include <mutex>
#include <string>

#include "devnet/src/test_server.h"

namespace zv::testing {

class ScriptedModelServer {
 public:
  explicit ScriptedModelServer(Executor ex)
      : server_(std::move(ex), [this](const devnet::ServerRequest& r) { return answer(r); }) {}

  void set(const std::string& path, devnet::Reply reply) {
    std::lock_guard lock(mutex_);
    replies_[path] = std::move(reply);
  }
  void set_json(const std::string& path, std::string body) {
    set(path, devnet::Reply::json(200, std::move(body)));
  }

  devnet::TestServer& server() { return server_; }
  [[nodiscard]] std::string base_url() const { return server_.base_url(); }
  [[nodiscard]] std::vector<devnet::ServerRequest> requests() const { return server_.requests(); }

 private:
  devnet::Reply answer(const devnet::ServerRequest& r) {
    std::lock_guard lock(mutex_);
    auto it = replies_.find(r.path);
    if (it == replies_.end()) return devnet::Reply::json(404, R"({"error":"not found"})");
    return it->second;
  }

  std::mutex mutex_;
  std::map<std::string, devnet::Reply> replies_;
  devnet::TestServer server_;  // last: its handler uses the members above
};

}  // namespace zv::testing
