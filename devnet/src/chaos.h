#pragma once

// A chaos run: tasks for one node are submitted at a steady pace while the development backend
// drops every connection or goes away and comes back, over and over. The report tells how long
// the node took to come back after each fault and what became of every task, so that a test
// or a benchmark can judge a node that is meant to stay online by itself.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "devnet/src/fake_backend.h"

namespace zv::devnet {

struct ChaosOptions {
  ChaosOptions() {}  // NOLINT: see Note [g++ 12 aggregates]
  std::size_t tasks = 1000;
  // The time between two submissions; the run lasts about tasks * task_every.
  std::chrono::milliseconds task_every{60};
  // The mean time between two faults; each wait is drawn from [0.5, 1.5] times it.
  std::chrono::milliseconds fault_every{2000};
  // How long the port stays closed when the backend restarts.
  std::chrono::milliseconds outage{500};
  // The next fault waits until the node is back from the last one, or this long.
  std::chrono::milliseconds reconnect_limit{10'000};
  // How long the node may take after the last fault to finish what it still can.
  std::chrono::milliseconds settle{30'000};
  std::string model;
  TaskOrder order;  // the task submitted, with `model_name` replaced by `model` when set
  std::uint32_t seed = 1;
};

struct ChaosReport {
  std::size_t drops = 0;     // connections ended without a Close frame
  std::size_t restarts = 0;  // the backend went away and came back
  // From each fault to the node's next confirmed connection; a fault after which the node was
  // not back within the reconnect limit counts in `missed_reconnects` instead.
  std::vector<std::chrono::milliseconds> reconnect_times;
  std::size_t missed_reconnects = 0;
  bool connected_at_end = false;

  std::size_t completed = 0;
  std::size_t failed = 0;
  // Assigned over a connection that ended before the task's terminal message arrived: its
  // result had nowhere to go.
  std::size_t cut_by_fault = 0;
  // Assigned over a connection that stayed open, yet never ended: a fault of the node.
  std::size_t lost = 0;
  // Refused by the node ("node at capacity" when a backlog arrives at once after a fault);
  // the backend offers them to other nodes only.
  std::size_t refused = 0;
  std::size_t never_assigned = 0;  // still waiting for a node when the run ended

  [[nodiscard]] std::chrono::milliseconds median_reconnect() const;
  [[nodiscard]] std::chrono::milliseconds max_reconnect() const;
  // Several readable lines.
  [[nodiscard]] std::string summary() const;
};

// Runs the chaos against `backend`, whose node `node_id` must be connected when it starts.
// Blocking; not on one of the runtime's threads. The backend is up when it returns.
ChaosReport run_chaos(FakeBackend& backend, const std::string& node_id,
                      const ChaosOptions& options = ChaosOptions());

}  // namespace zv::devnet
