#pragma once

// A development HTTP proxy that opens CONNECT tunnels, for tests and local runs of nodes behind
// a company proxy. It listens on 127.0.0.1, may require a user and password, knows host names
// the machine cannot resolve (so that a destination need not be on loopback, which clients
// always reach directly), and tunnels only to this machine: it is never a relay to anywhere
// else. Every tunnel asked for is recorded.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/runtime.h"

namespace zv::devnet {

class ConnectProxy {
 public:
  struct Options {
    Options() {}  // NOLINT: see Note [g++ 12 aggregates]
    std::uint16_t port = 0;  // 0: any free port
    // When set, a tunnel needs "Proxy-Authorization: Basic" with this user and password.
    std::optional<std::string> user;
    std::string password;
    // Names this proxy resolves itself, to a loopback address ("backend.test" → "127.0.0.1").
    std::map<std::string, std::string> names;
  };

  struct Tunnel {
    std::string target;     // "host:port" as asked for
    bool authorized = false;  // credentials were given and matched
    unsigned status = 0;    // what the proxy answered
  };

  explicit ConnectProxy(Executor ex, Options options = Options());
  // Ends every tunnel. Must not run on one of the runtime's threads.
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  [[nodiscard]] std::uint16_t port() const;
  // "http://127.0.0.1:PORT", or with the user and password when `with_credentials`.
  [[nodiscard]] std::string url(bool with_credentials = false) const;
  [[nodiscard]] std::vector<Tunnel> tunnels() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace zv::devnet
