#pragma once

// Tells the operator when the node has been without a connection for a while, and when it is
// back: one "offline" notice per outage that lasts the whole limit (60 s), none for a shorter
// drop or after the operator stopped the agent, and a "back online" notice only after an
// "offline" one. The window shell shows the notices as desktop notifications; nothing here
// knows about GTK.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/runtime.h"

namespace zv::desktop {

// One notice for the operator. A notice replaces an earlier one with the same id, so that
// "back online" takes the place of "offline" instead of piling up beside it.
struct Notice {
  std::string id;
  std::string title;
  std::string body;
};

class Notifier {
 public:
  virtual ~Notifier() = default;
  // Shows `notice`. Called from any thread, in the order of the changes it reports, while the
  // watcher's lock is held: it must neither block nor call back into the watcher.
  virtual void notify(const Notice& notice) = 0;
};

// One pending wait at a time.
class OfflineTimer {
 public:
  virtual ~OfflineTimer() = default;
  // Calls `fire` once `wait` has passed, on any thread, unless cancel() or a later start()
  // comes first. A call already on its way may still arrive after that; the watcher tells such
  // late calls apart itself.
  virtual void start(Clock::duration wait, std::function<void()> fire) = 0;
  virtual void cancel() = 0;
};

// A timer on `ex` (the app's runtime).
std::unique_ptr<OfflineTimer> make_steady_offline_timer(const Executor& ex);

class OfflineWatcher : public std::enable_shared_from_this<OfflineWatcher> {
 public:
  static constexpr std::chrono::seconds kDefaultLimit{60};

  // `notifier` may be null: the watcher then decides and tells no one.
  static std::shared_ptr<OfflineWatcher> create(std::unique_ptr<OfflineTimer> timer,
                                                std::shared_ptr<Notifier> notifier,
                                                Clock::duration limit = kDefaultLimit);

  // An agent start began: the node is meant to be online from now on, and the time without a
  // connection counts from here until its first connection. Ignored while it already counts.
  void started();
  // The operator stopped the agent (the program quits): the watcher says nothing more, and
  // what the stopping connection reports is ignored, until the next start.
  void stopped();
  // The agent's connection came up, or dropped. Ignored before the first start and after a
  // stop; a drop while the node is already offline does not start the count again.
  void connected();
  void disconnected();

  static Notice offline_notice();
  static Notice online_notice();

 private:
  enum class State : std::uint8_t {
    kStopped,   // no start since the program began or the operator stopped it
    kOnline,    // connected
    kCounting,  // without a connection, for less than the limit so far
    kOffline,   // without a connection for the limit: the operator has been told
  };

  OfflineWatcher(std::unique_ptr<OfflineTimer> timer, std::shared_ptr<Notifier> notifier,
                 Clock::duration limit);
  void start_counting();  // with mutex_ held
  void limit_reached(std::uint64_t count);

  const std::unique_ptr<OfflineTimer> timer_;
  const std::shared_ptr<Notifier> notifier_;
  const Clock::duration limit_;
  std::mutex mutex_;
  State state_ = State::kStopped;  // guarded by mutex_
  // Which count the pending wait belongs to: a wait of an earlier outage that fires late
  // must not end the current one early.
  std::uint64_t count_ = 0;  // guarded by mutex_
};

}  // namespace zv::desktop
