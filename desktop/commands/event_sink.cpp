/*
 * Wraps a named payload in the envelope the page expects and hands it to the sink.
 */
#include "desktop/commands/event_sink.h"

namespace zv::desktop {

void emit_agent_event(EventSink& sink, std::string_view name, json payload) {
  json envelope;
  envelope["event"] = name;
  envelope["payload"] = std::move(payload);
  sink.emit("agent:event", envelope);
}

}  // namespace zv::desktop
