// A WebSocket text frame from the backend, the whole way the node reads it: the envelope, the
// event it becomes, the window's event and the daemon's log line for it, the task assignment
// and every payload decoder on its request. Nothing may crash, every value the window gets must
// write out, and a log line stays one line.

#include "ai_engine/payloads.h"
#include "daemon/event_log.h"
#include "desktop/commands/agent_start.h"
#include "node/events.h"
#include "node/wire.h"
#include "tests/fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zv;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto message = decode_inbound(text);
  if (!message) return 0;
  const AgentEvent event = AgentEvent::from_message(std::move(*message));

  auto [name, payload] = desktop::map_event(event);
  (void)fuzz::dumped(payload);
  ZV_FUZZ_CHECK(fuzz::one_line(daemon::describe_event(event)));
  if (event.kind == AgentEvent::Kind::kError) (void)error_message_of(event.body);

  if (event.kind != AgentEvent::Kind::kTaskAssigned || !event.message) return 0;
  constexpr UtcTime kNow{};
  auto task = decode_task_data(*event.message, kNow);
  if (!task) return 0;
  const InboundMessage& m = *event.message;
  const std::string path = m.body_path + "/requestData";
  (void)decode_chat_payload(task->request_data, &m.duplicates, path);
  (void)decode_completion_payload(task->request_data, &m.duplicates, path);
  (void)decode_embedding_payload(task->request_data, &m.duplicates, path);

  // The node's answers about the task carry its id back; they always encode, within bounds.
  const TaskMessage accepted = TaskMessage::accept(task->task_id);
  auto frame = encode_task_message(accepted);
  ZV_FUZZ_CHECK(frame.ok());
  ZV_FUZZ_CHECK(frame->size() <= frame_size_bound(accepted));
  const TaskMessage failed = TaskMessage::fail(task->task_id, 1, std::string(text.substr(0, 64)));
  if (auto f = encode_task_message(failed)) ZV_FUZZ_CHECK(f->size() <= frame_size_bound(failed));
  return 0;
}
