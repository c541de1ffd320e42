/*
 * Decides when an outage is long enough to report, and reports the recovery afterwards. Starts,
 * stops, connections and drops move a small state machine under one mutex, and a timer supplies
 * the moment the limit passes. Cancelling cannot recall a timer call already on its way, so each
 * wait carries a number that is compared when it fires. Notices are sent with the mutex held,
 * which keeps them in the order of the state changes.
 */
#include "desktop/commands/offline_watcher.h"

#include <boost/asio/steady_timer.hpp>

namespace zv::desktop {

namespace {

// Both notices carry this id, which is what lets the later one replace the earlier.
constexpr char kNoticeId[] = "node-connection";

class SteadyOfflineTimer final : public OfflineTimer {
 public:
  explicit SteadyOfflineTimer(const Executor& ex)
      : timer_(std::make_shared<asio::steady_timer>(ex)) {}
  ~SteadyOfflineTimer() override {
    try {
      timer_->cancel();  // the pending wait ends now rather than holding the timer to its end
    } catch (const boost::system::system_error&) {
      // Left to run out: what it calls holds only a weak reference to the watcher.
    }
  }

  void start(Clock::duration wait, std::function<void()> fire) override {
    timer_->expires_after(wait);  // cancels the pending wait
    // The handler keeps the timer alive; `fire` holds no more than a weak reference.
    timer_->async_wait(
        [timer = timer_, fire = std::move(fire)](const boost::system::error_code& ec) {
          // A cancelled or replaced wait completes with an error code and must not count as an
          // elapsed limit.
          if (!ec) fire();
        });
  }
  void cancel() override { timer_->cancel(); }

 private:
  std::shared_ptr<asio::steady_timer> timer_;
};

}  // namespace

std::unique_ptr<OfflineTimer> make_steady_offline_timer(const Executor& ex) {
  return std::make_unique<SteadyOfflineTimer>(ex);
}

std::shared_ptr<OfflineWatcher> OfflineWatcher::create(std::unique_ptr<OfflineTimer> timer,
                                                       std::shared_ptr<Notifier> notifier,
                                                       Clock::duration limit) {
  // The constructor is private, so std::make_shared could not reach it. The object must be owned
  // by a shared_ptr because start_counting relies on weak_from_this.
  return std::shared_ptr<OfflineWatcher>(
      new OfflineWatcher(std::move(timer), std::move(notifier), limit));
}

OfflineWatcher::OfflineWatcher(std::unique_ptr<OfflineTimer> timer,
                               std::shared_ptr<Notifier> notifier, Clock::duration limit)
    : timer_(std::move(timer)), notifier_(std::move(notifier)), limit_(limit) {}

Notice OfflineWatcher::offline_notice() {
  return Notice{kNoticeId, "Zorventis node offline",
                "The node has no connection to the Zorventis network and keeps trying to "
                "reconnect."};
}

Notice OfflineWatcher::online_notice() {
  return Notice{kNoticeId, "Zorventis node back online",
                "The node is connected to the Zorventis network again."};
}

void OfflineWatcher::start_counting() {
  state_ = State::kCounting;
  const std::uint64_t count = ++count_;
  // A strong reference here would form a cycle, since the watcher owns the timer and the timer
  // holds this callback.
  std::weak_ptr<OfflineWatcher> weak = weak_from_this();
  timer_->start(limit_, [weak, count] {
    if (auto self = weak.lock()) self->limit_reached(count);
  });
}

void OfflineWatcher::started() {
  std::lock_guard lock(mutex_);
  // A start while online, counting or offline changes nothing, so it neither extends a running
  // count nor repeats a notice.
  if (state_ == State::kStopped) start_counting();
}

void OfflineWatcher::stopped() {
  std::lock_guard lock(mutex_);
  state_ = State::kStopped;
  ++count_;  // a wait already on its way finds itself outdated
  timer_->cancel();
}

void OfflineWatcher::connected() {
  std::lock_guard lock(mutex_);
  switch (state_) {
    case State::kStopped:
    case State::kOnline:
      return;
    case State::kCounting:
      // Outdates the wait as well as cancelling it, because its call may already be blocked on the
      // mutex.
      ++count_;
      timer_->cancel();
      break;
    case State::kOffline:
      // The wait has already fired in this state, so there is nothing to cancel.
      if (notifier_) notifier_->notify(online_notice());
      break;
  }
  state_ = State::kOnline;
}

void OfflineWatcher::disconnected() {
  std::lock_guard lock(mutex_);
  // Drops reported while counting or offline belong to the same outage and leave its deadline
  // alone.
  if (state_ == State::kOnline) start_counting();
}

void OfflineWatcher::limit_reached(std::uint64_t count) {
  std::lock_guard lock(mutex_);
  // The state alone is not enough. If the first count is 1, a connection makes it 2 and the next
  // drop 3; a late call carrying 1 then finds the state counting again, but 1 differs from 3 and
  // it is ignored.
  if (state_ != State::kCounting || count != count_) return;
  state_ = State::kOffline;
  if (notifier_) notifier_->notify(offline_notice());
}

}  // namespace zv::desktop
