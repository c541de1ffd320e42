// The life of a task on the development backend: submission, dispatch to the connected nodes
// in turn, and the task messages nodes send back (accept, reject, progress, complete, fail).

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <limits>

#include "devnet/src/fake_backend_core.h"
#include "node/wire.h"
#include "platform/text.h"

namespace zv::devnet {

namespace {

constexpr std::uint64_t kBaseRewardMicro = 10'000;  // 0.01 per completed task
constexpr std::uint64_t kTokenRewardMicro = 100;    // 0.0001 per token

// How far a task has gone; a status never moves to a lower rank except by a refusal.
int status_rank(TaskStatus s) {
  switch (s) {
    case TaskStatus::kPending:
    case TaskStatus::kRejected:
      // Rank 0 also means waiting for a node: set_status keeps exactly these two statuses in
      // `waiting`.
      return 0;
    case TaskStatus::kAssigned:
      return 1;
    case TaskStatus::kAccepted:
      return 2;
    case TaskStatus::kProcessing:
      return 3;
    case TaskStatus::kCompleted:
    case TaskStatus::kFailed:
      return 4;
  }
  return 0;
}

bool is_final(TaskStatus s) { return s == TaskStatus::kCompleted || s == TaskStatus::kFailed; }

// The remainder is padded to six digits, so 13,000 gives 0.013000; without the padding it would
// read 0.13000.
std::string format_reward(std::uint64_t micro) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%llu.%06llu", static_cast<unsigned long long>(micro / 1'000'000),
                static_cast<unsigned long long>(micro % 1'000'000));
  return buf;
}

}  // namespace

std::string_view task_status_name(TaskStatus status) {
  switch (status) {
    case TaskStatus::kPending:
      return "pending";
    case TaskStatus::kAssigned:
      return "assigned";
    case TaskStatus::kAccepted:
      return "accepted";
    case TaskStatus::kProcessing:
      return "processing";
    case TaskStatus::kCompleted:
      return "completed";
    case TaskStatus::kFailed:
      return "failed";
    case TaskStatus::kRejected:
      return "rejected";
  }
  return "unknown";
}

// Looks at the whole history, so it stays true after the task has moved on to another status.
bool TaskRecord::reached(TaskStatus s) const {
  return std::find(history.begin(), history.end(), s) != history.end();
}

// Both counts are widened before the addition, so two large 32-bit values cannot wrap. For 10
// tokens in and 20 out the result is 10,000 + 100 * 30 = 13,000 millionths.
std::uint64_t reward_micro_for(std::uint32_t input_tokens, std::uint32_t output_tokens) {
  return kBaseRewardMicro +
         kTokenRewardMicro * (std::uint64_t{input_tokens} + std::uint64_t{output_tokens});
}

json task_record_json(const TaskRecord& t) {
  // Unset values are written as null, so a reader finds the same members for each task whatever
  // its status.
  auto opt = [](const auto& v) { return v ? json(*v) : json(nullptr); };
  json j = json::object();
  j["id"] = t.task_id;
  j["taskId"] = t.task_id;
  j["taskType"] = t.task_type;
  j["modelName"] = t.model_name;
  j["status"] = std::string(task_status_name(t.status));
  j["priority"] = t.priority;
  j["nodeId"] = t.node_id.empty() ? json(nullptr) : json(t.node_id);
  j["progress"] = opt(t.progress);
  j["processingTimeMs"] = opt(t.processing_time_ms);
  j["tokens"] = json{{"input", t.input_tokens}, {"output", t.output_tokens}};
  j["response"] = opt(t.response);
  j["error"] = opt(t.error);
  j["reward"] = t.reward();
  j["rewardAmount"] = t.reward();
  j["createdAt"] = format_rfc3339(t.created_at);
  j["completedAt"] = t.completed_at ? json(format_rfc3339(*t.completed_at)) : json(nullptr);
  return j;
}

// ---------------------------------------------------------------------------------------------
// The task list

TaskRecord& FakeBackend::Core::Tasks::add(TaskOrder order) {
  TaskRecord t;
  t.task_id = "task-" + std::to_string(next_task++);
  t.task_type = std::move(order.task_type);
  t.model_name = std::move(order.model_name);
  t.request_data = std::move(order.request_data);
  t.priority = order.priority;
  t.target_node = std::move(order.node_id);
  t.created_at = utc_now();
  // Taken before the push, when the size equals the position the new task will get.
  index[t.task_id] = list.size();
  // The push may move the whole vector, which invalidates references and pointers from earlier add
  // and find calls. Positions stay valid because tasks are only appended, so `index` and `waiting`
  // hold those.
  list.push_back(std::move(t));
  // Has to follow the push, since set_status works out the position from the element's address in
  // the list.
  set_status(list.back(), TaskStatus::kPending);
  return list.back();
}

TaskRecord* FakeBackend::Core::Tasks::find(const std::string& task_id) {
  auto it = index.find(task_id);
  return it == index.end() ? nullptr : &list[it->second];
}

void FakeBackend::Core::Tasks::set_status(TaskRecord& t, TaskStatus s) {
  assert(&t >= list.data() && &t < list.data() + list.size());
  const auto at = static_cast<std::size_t>(&t - list.data());
  // An empty history marks a task that add has just appended. It is in no count yet, and
  // subtracting would wrap an unsigned count that stands at zero.
  if (!t.history.empty()) {
    --counts[static_cast<std::size_t>(t.status)];
    if (status_rank(t.status) == 0) waiting.erase(at);
  }
  t.status = s;
  t.history.push_back(s);
  const std::size_t count = ++counts[static_cast<std::size_t>(s)];
  const auto& wanted = wake_at[static_cast<std::size_t>(s)];
  // The multiset is sorted, so its first element is the lowest count wanted; below that no waiter
  // can be satisfied. With waiters at 5 and 10, nothing is notified until the count reaches 5.
  if (!wanted.empty() && count >= *wanted.begin()) counts_reached.notify_all();
  if (status_rank(s) == 0) waiting.insert(at);
}

// ---------------------------------------------------------------------------------------------
// Submission and dispatch

std::string FakeBackend::Core::submit(TaskOrder order, Logs& logs) {
  std::lock_guard lock(mutex);
  const TaskRecord& t = tasks.add(std::move(order));
  // Copied because t refers into the list, which another submission may move once the lock is
  // released.
  std::string id = t.task_id;
  logs.add("task " + id + " submitted (" + t.task_type + ", " + t.model_name + ")");
  dispatch_locked(logs);
  return id;
}

// The connected, confirmed nodes take turns (by connection id, starting after the last one
// given a task), skipping nodes that refused the task and nodes other than the task's chosen one.
void FakeBackend::Core::dispatch_locked(Logs& logs) {
  if (tasks.waiting.empty()) return;
  // In submission order, then the highest priority first.
  std::vector<std::size_t> order(tasks.waiting.begin(), tasks.waiting.end());
  // `order` is a copy because set_status erases from `waiting` while the loop below runs. The set
  // yields positions in submission order, and the stable sort keeps that order among equals:
  // positions 0, 1 and 2 with priorities 1, 5 and 5 go out as 1, 2, 0.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return tasks.list[a].priority > tasks.list[b].priority;
  });
  for (std::size_t i : order) {
    TaskRecord& t = tasks.list[i];
    // The tasks a node already holds are not considered, so one node can be given several in a
    // single pass.
    auto eligible = [&](const Connections::Conn& c) {
      const auto& n = c.info;
      if (!n.open || !n.confirmed || n.node_id.empty() || !c.peer) return false;
      if (t.target_node && *t.target_node != n.node_id) return false;
      // Refusals are kept by node id, not by connection, so a node that reconnects is not offered
      // the same task again.
      return std::find(t.refused_by.begin(), t.refused_by.end(), n.node_id) == t.refused_by.end();
    };
    Connections::Conn* chosen = nullptr;
    // Tries the ids above the last assignee first. With connections 1, 2 and 3 and last_assignee
    // at 2, this loop tries 3 and the next one starts again from 1.
    for (auto it = conns.by_id.upper_bound(conns.last_assignee); it != conns.by_id.end(); ++it) {
      if (eligible(it->second)) {
        chosen = &it->second;
        break;
      }
    }
    // Runs over the whole map, the last assignee included, so a sole eligible node gets task after
    // task.
    for (auto it = conns.by_id.begin(); chosen == nullptr && it != conns.by_id.end(); ++it) {
      if (eligible(it->second)) chosen = &it->second;
    }
    // The task stays in `waiting` and is tried again at the next dispatch, which follows a
    // submission, a confirmed connection or a refusal.
    if (chosen == nullptr) continue;
    json body = json::object();
    body["taskId"] = t.task_id;
    body["taskType"] = t.task_type;
    body["modelName"] = t.model_name;
    body["requestData"] = t.request_data;
    body["priority"] = t.priority;
    body["createdAt"] = format_rfc3339(t.created_at);
    auto text = encode_envelope("task:assign", body);
    // Nothing has been changed yet, so the task keeps waiting and the turn does not move on.
    if (!text) continue;
    conns.last_assignee = chosen->info.connection;
    t.node_id = chosen->info.node_id;
    t.connection = chosen->info.connection;
    // The record is complete before the message leaves. The mutex is held throughout, so on_text
    // cannot handle a quick accept until this dispatch has ended.
    tasks.set_status(t, TaskStatus::kAssigned);
    chosen->peer->send_text(std::move(*text));
    logs.add("task " + t.task_id + " assigned to " + t.node_id + " (" + t.task_type + ", " +
             t.model_name + ", priority " + std::to_string(t.priority) + ")");
  }
}

// ---------------------------------------------------------------------------------------------
// What the nodes report

std::string FakeBackend::Core::task_message_locked(const std::string& node_id,
                                                   const std::string& type, const json& data,
                                                   Logs& logs) {
  if (type != "task:accept" && type != "task:reject" && type != "task:progress" &&
      type != "task:complete" && type != "task:fail") {
    return {};
  }
  auto reader = ObjectReader::open(data);
  if (!reader) return reader.error().chain();
  auto task_id = reader->string("taskId");
  if (!task_id) return task_id.error().chain();
  TaskRecord* found = tasks.find(*task_id);
  if (found == nullptr) return "unknown task";
  TaskRecord& t = *found;
  // Compares node ids and not connections, so a node may report on its task after reconnecting.
  // Once the task has gone to another node, the earlier one is turned away here.
  if (t.node_id != node_id) return "task not assigned to this node";
  const std::string& id = t.task_id;
  // Progress 100 follows the final message by design, so progress is taken in any state.
  if (type == "task:progress") {
    auto progress = reader->uint("progress", 100);
    if (!progress) return progress.error().chain();
    t.progress = *progress;
    // Progress only moves the status forward. A report of 40 on an assigned task sets it to
    // processing even without an accept, while a report of 100 stores the number and leaves the
    // status alone.
    if (*progress < 100 && status_rank(t.status) < status_rank(TaskStatus::kProcessing)) {
      tasks.set_status(t, TaskStatus::kProcessing);
      logs.add("task " + id + " running on " + node_id);
    }
    return {};
  }
  // A repeated final message stops here, so a completed task keeps its first result and reward.
  if (is_final(t.status)) return "task already " + std::string(task_status_name(t.status));

  if (type == "task:accept") {
    if (t.status != TaskStatus::kAssigned) return "task not awaiting acceptance";
    tasks.set_status(t, TaskStatus::kAccepted);
    logs.add("task " + id + " accepted by " + node_id);
    return {};
  }
  if (type == "task:reject") {
    if (t.status != TaskStatus::kAssigned) return "task not awaiting acceptance";
    auto reason = reader->string_or("reason", "");
    if (!reason) return reason.error().chain();
    // Has to be recorded before dispatch_locked below, or the same node could be offered the task
    // again at once.
    t.refused_by.push_back(node_id);
    t.error = *reason;
    // Puts the task back into `waiting`, where the dispatch below finds it. If no other node is
    // eligible it stays rejected until a later dispatch.
    tasks.set_status(t, TaskStatus::kRejected);
    logs.add("task " + id + " rejected by " + node_id + ": " + printable(*reason));
    dispatch_locked(logs);
    return {};
  }
  // Shared by fail and complete. Both are taken from any status that is not final, so a node may
  // finish a task it never accepted.
  auto elapsed = reader->uint("processingTimeMs");
  if (!elapsed) return elapsed.error().chain();
  if (type == "task:fail") {
    auto error = reader->string("error");
    if (!error) return error.error().chain();
    // Written only after the error text has been read, so a malformed message leaves the task as
    // it was. reward_micro is not touched, as only completion sets it.
    t.processing_time_ms = *elapsed;
    t.error = *error;
    t.completed_at = utc_now();
    tasks.set_status(t, TaskStatus::kFailed);
    logs.add("task " + id + " failed on " + node_id + " after " + std::to_string(*elapsed) +
             " ms: " + printable(*error));
    return {};
  }
  // task:complete
  auto result = reader->object_or_absent("result");
  if (!result) return result.error().chain();
  // The check before this one catches a `result` of the wrong type; this one catches an absent
  // `result`. `tokens` is handled the same way.
  if (!*result) return "missing member `result`";
  auto response = (*result)->string("response");
  if (!response) return response.error().chain();
  auto tokens = (*result)->object_or_absent("tokens");
  if (!tokens) return tokens.error().chain();
  if (!*tokens) return "missing member `result.tokens`";
  // Bounding both counts to 32 bits here means the casts below lose nothing.
  constexpr std::uint64_t kU32 = std::numeric_limits<std::uint32_t>::max();
  auto input = (*tokens)->uint("input", kU32);
  if (!input) return input.error().chain();
  auto output = (*tokens)->uint("output", kU32);
  if (!output) return output.error().chain();
  // All members have been read and checked by now, so a bad message returns earlier without a
  // partial update.
  t.processing_time_ms = *elapsed;
  t.response = *response;
  t.input_tokens = static_cast<std::uint32_t>(*input);
  t.output_tokens = static_cast<std::uint32_t>(*output);
  t.reward_micro = reward_micro_for(t.input_tokens, t.output_tokens);
  // Clears the reason an earlier refusal may have left, so a completed task shows no error.
  t.error.reset();
  t.completed_at = utc_now();
  tasks.set_status(t, TaskStatus::kCompleted);
  logs.add("task " + id + " completed by " + node_id + " in " + std::to_string(*elapsed) +
           " ms, tokens " + std::to_string(*input) + " in / " + std::to_string(*output) +
           " out, reward " + format_reward(t.reward_micro));
  return {};
}

}  // namespace zv::devnet
