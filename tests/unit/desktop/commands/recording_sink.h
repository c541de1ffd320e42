/*
 * An event sink for tests that appends each emitted event to a list under a mutex and wakes the
 * waiters, so a test thread can block until a predicate over the whole list holds.
 */
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "desktop/commands/event_sink.h"

namespace zv::desktop {

// Records every event pushed to the page; tests wait for events with a deadline.
class RecordingSink final : public EventSink {
 public:
  struct Event {
    std::string name;
    json payload;
  };

  void emit(std::string_view name, const json& payload) override {
    {
      std::lock_guard lock(mutex_);
      events_.push_back(Event{std::string(name), payload});
    }
    changed_.notify_all();
  }

  // Returns a copy made under the lock, so callers can walk it while other threads keep emitting.
  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

  // The inner names of "agent:event" pushes, in order.
  std::vector<std::string> agent_events() const {
    std::vector<std::string> out;
    for (const auto& e : events()) {
      if (e.name == "agent:event") out.push_back(e.payload.at("event").get<std::string>());
    }
    return out;
  }

  // `done` runs with the mutex held, so it must not call back into this sink. The result is false
  // if `done` still fails at the limit.
  bool wait_for(const std::function<bool(const std::vector<Event>&)>& done,
                std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return done(events_); });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Event> events_;
};

}  // namespace zv::desktop
