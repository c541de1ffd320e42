#include "tasks/outbound_pump.h"

namespace zv {

Awaitable<void> outbound_pump(TaskMessageReceiver messages, std::shared_ptr<NodeSession> session,
                              std::function<void(const TaskMessage&)> observer) {
  for (;;) {
    auto message = co_await messages.recv();
    if (!message) co_return;
    if (observer) observer(*message);
    auto text = encode_task_message(*message);
    if (!text) continue;  // a text that is not UTF-8 never leaves the node
    // Only a task id of the backend's own could make a frame this large; the backend would
    // refuse it, and the connection must not carry it.
    if (text->size() > kMaxOutboundFrame) continue;
    OutFrame frame;
    frame.data = std::move(*text);
    co_await session->write_room();
    auto queued = session->queue_frame(std::move(frame));
    (void)queued;  // "Not connected" and "Write channel closed" lose the message
  }
}

}  // namespace zv
