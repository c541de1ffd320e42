#pragma once

// An address on loopback where a connection is refused at once, for the failures of a service
// that is not running.

#include <cstdint>
#include <string>
#include <utility>

#include "devnet/src/test_server.h"

namespace zv::testing {

// "http://127.0.0.1:<port>" for a port that nobody listens on: bound once and let go.
inline std::string refused_base_url(Executor ex) {
  std::uint16_t port = 0;
  {
    devnet::TestServer probe(std::move(ex), nullptr);
    port = probe.port();
  }
  return "http://127.0.0.1:" + std::to_string(port);
}

}  // namespace zv::testing
