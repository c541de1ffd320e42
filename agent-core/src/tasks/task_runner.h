#pragma once

// Carries one assigned task from its request to its outcome: picks the kind, decodes the
// request into that kind's payload, makes the one engine call and shapes the answer. Keeps
// nothing between tasks and holds no lock, so one runner serves every running task at once.
// The time limit is the caller's: abandoning a run at any wait cancels its HTTP request and
// has no other effect.

#include <memory>
#include <string>
#include <vector>

#include "ai_engine/engine.h"
#include "ai_engine/payloads.h"
#include "node/wire.h"
#include "platform/json.h"
#include "platform/result.h"
#include "platform/runtime.h"

namespace zv {

class TaskRunner {
 public:
  explicit TaskRunner(std::shared_ptr<const AiEngine> engine);

  // Runs `task` ("chat", "completion" or "embedding", matched exactly). Errors:
  //   "unsupported task type: <taskType>"          no request is made
  //   "invalid chat|completion|embedding payload"  with the decoder's description; no request
  //   the provider's own messages, unchanged.
  // An embedding's text is the vector as a compact JSON array (see format_embedding).
  //
  // `duplicates` and `request_path` locate `task.request_data` in the document it was parsed
  // from (for a message m: &m.duplicates and m.body_path + "/requestData"), so that a member
  // given twice in the payload is refused; without them it cannot be seen. `task` and
  // `duplicates` must outlive the call.
  Awaitable<Result<InferenceResult>> run(const TaskData& task, const DuplicateSet* duplicates,
                                         std::string request_path) const;
  // The same without the document: a member given twice cannot be seen. (An overload rather
  // than default arguments, so that no caller builds a temporary inside its co_await.)
  Awaitable<Result<InferenceResult>> run(const TaskData& task) const;

  [[nodiscard]] const std::shared_ptr<const AiEngine>& engine() const { return engine_; }

 private:
  std::shared_ptr<const AiEngine> engine_;
};

// The vector as one compact JSON array, each number in the shortest decimal text that reads
// back as the same double ("[0.5,-1.25]", "[]" when empty). JSON has no NaN or infinity; such
// an element is written as null.
std::string format_embedding(const std::vector<double>& values);

}  // namespace zv
