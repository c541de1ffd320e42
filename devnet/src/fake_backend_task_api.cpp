// The development backend's task endpoints: a node's own task list and earnings
// ("/api/v1/nodes/me/tasks"), and with Options::task_api the devnet's own "/devnet/tasks"
// (submit and list) and "/devnet/stats" (counts by status).

#include <algorithm>
#include <charconv>

#include "devnet/src/fake_backend_core.h"

namespace zv::devnet {

using backend_detail::failure;
using backend_detail::json_reply;
using backend_detail::success;

namespace {

constexpr std::size_t kDefaultTaskLimit = 20;
constexpr std::size_t kMaxTaskLimit = 100;

}  // namespace

// The limit is checked before the key, so a malformed limit gives 400 even when the key is
// unknown.
Reply FakeBackend::Core::my_tasks(const ServerRequest& req) {
  const std::string* key = req.header("x-api-key");
  std::size_t limit = kDefaultTaskLimit;
  if (auto l = req.query_param("limit")) {
    std::size_t n = 0;
    auto [end, ec] = std::from_chars(l->data(), l->data() + l->size(), n);
    // from_chars stops at the first character that is not a digit, so the end check turns away
    // input such as 20x. Empty, signed and overflowing values set ec.
    if (ec != std::errc() || end != l->data() + l->size() || n == 0) {
      return failure(400, "limit must be a whole number from 1 to 100");
    }
    // A larger value is lowered rather than refused: 150 becomes 100.
    limit = std::min(n, kMaxTaskLimit);
  }
  std::lock_guard lock(mutex);
  // A missing header is treated like an unknown key. The lock is held from here to the end, since
  // node_id below refers into the key map and the loop reads the task list.
  auto it = key == nullptr ? nodes.keys.end() : nodes.keys.find(*key);
  if (it == nodes.keys.end()) return failure(401, "Invalid API key");
  const std::string& node_id = it->second;
  json list = json::array();
  std::uint64_t total_micro = 0;
  std::size_t total = 0;
  std::size_t completed = 0;
  std::size_t failed = 0;
  // Walks from the newest task to the oldest. The limit cuts only the list, not the totals: a node
  // with 30 tasks and the default limit gets 20 entries and a totalTasks of 30.
  for (auto t = tasks.list.rbegin(); t != tasks.list.rend(); ++t) {
    // A task the node refused keeps its node_id until another node is assigned, so until then it
    // counts here, among the active ones.
    if (t->node_id != node_id) continue;
    ++total;
    if (t->status == TaskStatus::kCompleted) ++completed;
    if (t->status == TaskStatus::kFailed) ++failed;
    // Summed in whole millionths and divided once at the end, so rounding does not build up over
    // many tasks.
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
Reply FakeBackend::Core::task_stats() {
  std::lock_guard lock(mutex);
  json counts = json::object();
  // counts is indexed by the numeric value of the status, which is why the index can be cast back
  // to get the name. Statuses without tasks are left out.
  for (std::size_t i = 0; i < kTaskStatusCount; ++i) {
    if (tasks.counts[i] > 0) {
      counts[std::string(task_status_name(static_cast<TaskStatus>(i)))] = tasks.counts[i];
    }
  }
  return json_reply(200, json{{"total", tasks.list.size()}, {"byStatus", std::move(counts)}});
}

// Lists in submission order, the reverse of my_tasks. The lock is held while the list is built, so
// it shows one consistent state.
Reply FakeBackend::Core::list_tasks() {
  std::lock_guard lock(mutex);
  json list = json::array();
  for (const auto& t : tasks.list) list.push_back(task_record_json(t));
  return json_reply(200, json{{"tasks", std::move(list)}});
}

Reply FakeBackend::Core::post_task(const ServerRequest& req) {
  auto parsed = parse_json(req.body);
  if (!parsed) return failure(400, "Request body must be a JSON object");
  auto reader = ObjectReader::open(parsed->value, &parsed->duplicates, "");
  if (!reader) return failure(400, reader.error().chain());
  TaskOrder order;
  auto type = reader->string("taskType");
  if (!type) return failure(400, type.error().chain());
  auto model = reader->string("modelName");
  if (!model) return failure(400, model.error().chain());
  // Only its presence is checked; the value is handed on to the node as it came.
  const json* request = reader->find("requestData");
  if (request == nullptr) return failure(400, "missing member `requestData`");
  // The upper bound of 255 lets the cast to uint8_t below keep the value intact. An absent
  // priority counts as 0.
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
  // submit takes the lock and also dispatches, so the task may already be assigned when the 201 is
  // sent.
  std::string id = submit(std::move(order), logs);
  emit(logs);
  return json_reply(201, json{{"taskId", id}});
}

}  // namespace zv::devnet
