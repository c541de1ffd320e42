/*
 * Submits tasks to the development backend at a fixed pace while breaking the node's connection in
 * two alternating ways, then works out how the node coped. run_chaos() has three stages: a
 * clock-paced loop that submits and breaks, a bounded wait for the node to return and the tasks to
 * settle, and a tally. The tally joins the fault times noted in the loop with the backend's own
 * lists of connections and tasks.
 */
#include "devnet/src/chaos.h"

#include <algorithm>
#include <optional>
#include <random>
#include <set>
#include <thread>

namespace zv::devnet {

namespace {

using SteadyClock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The moment the node's first confirmed connection after `after` opened.
std::optional<SteadyClock::time_point> next_connection(const std::vector<NodeConnection>& conns,
                                                       const std::string& node_id,
                                                       SteadyClock::time_point after) {
  std::optional<SteadyClock::time_point> first;
  for (const auto& c : conns) {
    if (c.node_id != node_id || !c.confirmed || c.opened_at <= after) continue;
    // Keeps the earliest match, so the order of the list does not matter.
    if (!first || c.opened_at < *first) first = c.opened_at;
  }
  return first;
}

bool node_connected(const FakeBackend& backend, const std::string& node_id) {
  for (const auto& c : backend.connections()) {
    if (c.node_id == node_id && c.open && c.confirmed) return true;
  }
  return false;
}

// Final, refused, or assigned over a connection that has ended: nothing more will happen to it
// on this node.
bool settled(const TaskRecord& t, const std::vector<NodeConnection>& conns) {
  if (t.status == TaskStatus::kCompleted || t.status == TaskStatus::kFailed ||
      t.status == TaskStatus::kRejected) {
    return true;
  }
  // A task no node has taken is unsettled, so a single one makes run_chaos() wait out the whole
  // settle time.
  if (t.status == TaskStatus::kPending) return false;
  for (const auto& c : conns) {
    if (c.connection == t.connection) return !c.open;
  }
  return false;
}

}  // namespace

milliseconds ChaosReport::median_reconnect() const {
  if (reconnect_times.empty()) return milliseconds(0);
  auto sorted = reconnect_times;
  std::sort(sorted.begin(), sorted.end());
  // With an even count this is the upper of the two middle values: for 100, 200, 300 and 400 ms,
  // index 4 / 2 = 2 gives 300 ms.
  return sorted[sorted.size() / 2];
}

milliseconds ChaosReport::max_reconnect() const {
  // max_element() returns end() for an empty list, which must not be dereferenced.
  if (reconnect_times.empty()) return milliseconds(0);
  return *std::max_element(reconnect_times.begin(), reconnect_times.end());
}

std::string ChaosReport::summary() const {
  const std::size_t submitted = completed + failed + cut_by_fault + lost + refused + never_assigned;
  std::string out;
  out += "faults: " + std::to_string(drops) + " dropped connections, " + std::to_string(restarts) +
         " backend restarts\n";
  out += "reconnects: median " + std::to_string(median_reconnect().count()) + " ms, max " +
         std::to_string(max_reconnect().count()) + " ms, " + std::to_string(missed_reconnects) +
         " faults without a reconnect before the next one; connected at the end: " +
         (connected_at_end ? "yes" : "no") + "\n";
  out += "tasks: " + std::to_string(submitted) + " submitted, " + std::to_string(completed) +
         " completed, " + std::to_string(failed) + " failed, " + std::to_string(cut_by_fault) +
         " cut off by a fault, " + std::to_string(refused) + " refused by the node, " +
         std::to_string(lost) + " lost, " + std::to_string(never_assigned) + " never assigned\n";
  return out;
}

ChaosReport run_chaos(FakeBackend& backend, const std::string& node_id,
                      const ChaosOptions& options) {
  std::mt19937 random(options.seed);
  std::uniform_real_distribution<double> spread(0.5, 1.5);
  auto fault_wait = [&] {
    // With fault_every at 2000 ms, a draw of 0.5 waits 1000 ms and a draw of 1.25 waits 2500 ms.
    // The cast drops fractions of a millisecond.
    return std::chrono::duration_cast<milliseconds>(options.fault_every * spread(random));
  };
  TaskOrder order = options.order;
  if (!options.model.empty()) order.model_name = options.model;

  ChaosReport report;
  std::vector<std::string> ids;
  ids.reserve(options.tasks);
  std::vector<SteadyClock::time_point> faults;
  bool restart_next = false;
  auto next_task = SteadyClock::now();
  auto next_fault = next_task + fault_wait();
  // No fault comes before the first one, so its deadline has already passed and it is not put off.
  auto back_by = next_task;
  // The schedule is paced by the clock: these waits are the run's rhythm, not a wait for the
  // node, which is never waited for while the faults go on.
  while (ids.size() < options.tasks) {
    const auto now = SteadyClock::now();
    if (now >= next_fault && now < back_by && !node_connected(backend, node_id)) {
      // Moving the fault by 10 ms instead of sleeping here lets due tasks go out between the
      // checks.
      next_fault = now + milliseconds(10);  // not before the node is back from the last one
    } else if (now >= next_fault) {
      // Noted before the fault begins, so a reconnect time includes the outage: a node back 200 ms
      // after a 500 ms outage counts as about 700 ms.
      faults.push_back(now);
      if (restart_next) {
        backend.go_down();
        std::this_thread::sleep_for(options.outage);
        backend.come_up();
        ++report.restarts;
      } else {
        backend.drop_connections();
        ++report.drops;
      }
      restart_next = !restart_next;
      next_fault = SteadyClock::now() + fault_wait();
      back_by = faults.back() + options.reconnect_limit;
    } else if (now >= next_task) {
      ids.push_back(backend.submit_task(order));
      // Advances from the planned time, not from now, so the loop catches up after an outage: 500
      // ms at one task per 60 ms leaves about eight tasks to submit back to back.
      next_task += options.task_every;
    } else {
      std::this_thread::sleep_until(std::min(next_task, next_fault));
    }
  }

  // Running out of time is no error here; whatever is still unsettled is sorted into its counter
  // below.
  backend.wait_until(
      [&] {
        if (!node_connected(backend, node_id)) return false;
        const auto conns = backend.connections();
        for (const auto& t : backend.tasks()) {
          if (!settled(t, conns)) return false;
        }
        return true;
      },
      options.settle);

  const auto conns = backend.connections();
  report.connected_at_end = node_connected(backend, node_id);
  for (std::size_t i = 0; i < faults.size(); ++i) {
    const auto back = next_connection(conns, node_id, faults[i]);
    // A connection made after the next fault belongs to that fault. Without this check one
    // reconnect could be credited to two faults.
    if (back && *back - faults[i] <= options.reconnect_limit &&
        (i + 1 == faults.size() || *back < faults[i + 1])) {
      report.reconnect_times.push_back(std::chrono::duration_cast<milliseconds>(*back - faults[i]));
    } else {
      ++report.missed_reconnects;
    }
  }
  const std::set<std::string> submitted(ids.begin(), ids.end());
  for (const auto& t : backend.tasks()) {
    // The backend may hold tasks that this run did not submit.
    if (submitted.count(t.task_id) == 0) continue;
    switch (t.status) {
      case TaskStatus::kCompleted:
        ++report.completed;
        break;
      case TaskStatus::kFailed:
        ++report.failed;
        break;
      case TaskStatus::kRejected:
        ++report.refused;
        break;
      case TaskStatus::kPending:
        ++report.never_assigned;
        break;
      default:
        // Final and pending tasks are handled above, so settled() is true here only if the task's
        // connection has closed.
        ++(settled(t, conns) ? report.cut_by_fault : report.lost);
        break;
    }
  }
  return report;
}

}  // namespace zv::devnet
