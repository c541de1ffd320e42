#pragma once

// How the native side pushes events to the page: a sink the window provides (the recording
// one in tests), and the envelope every "agent:event" travels in.

#include <string_view>

#include "platform/json.h"

namespace zv::desktop {

// Receives events for the page: "agent:event", "onboarding:pullProgress",
// "onboarding:installProgress". Thread-safe; delivery is fire-and-forget.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void emit(std::string_view name, const json& payload) = 0;
};

// {"event": name, "payload": payload} on "agent:event".
void emit_agent_event(EventSink& sink, std::string_view name, json payload);

}  // namespace zv::desktop
