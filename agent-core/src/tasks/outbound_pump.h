#pragma once

// The outbound pump: the one place where task messages become envelopes on the connection.

#include <functional>
#include <memory>

#include "node/node_session.h"
#include "node/wire.h"
#include "platform/runtime.h"
#include "tasks/task_worker.h"

namespace zv {

// Encodes each task message once and queues it on the connection, in order, waiting while the
// connection's write queue is full; a message that cannot be queued (not connected, or the
// writer has ended) is lost. Ends when every producer
// is gone. `observer` (optional) sees each message before it is sent, for logs.
Awaitable<void> outbound_pump(TaskMessageReceiver messages, std::shared_ptr<NodeSession> session,
                              std::function<void(const TaskMessage&)> observer = nullptr);

}  // namespace zv
