#include "agent/work_gate.h"

#include <algorithm>
#include <boost/asio/steady_timer.hpp>

#include "platform/timeout.h"

namespace zv {

namespace {

std::string limit_text(const char* what, std::uint32_t limit, const char* unit) {
  return std::string(what) + " above " + std::to_string(limit) + unit;
}

// Where a passed limit lets go: the margin below it, but never more than a quarter of the
// limit, so that a low limit (10 % load) still lets go on a machine that is never quite idle.
double resume_below(double limit, double margin) { return limit - std::min(margin, limit / 4); }

}  // namespace

struct WorkGate::Readings {
  std::optional<bool> on_battery;
  std::optional<std::chrono::milliseconds> idle;
  std::optional<double> cpu;
  std::optional<double> gpu;
  std::tm local{};
  // Which sources this machine has at all.
  bool has_battery = false, has_idle = false, has_cpu = false, has_gpu = false;
};

json work_state_json(const WorkState& state, const WorkConditions& conditions) {
  json out;
  out["paused"] = state.paused;
  out["manual"] = state.manual;
  out["reason"] = state.reason.empty() ? json(nullptr) : json(state.reason);
  out["since"] = state.since ? json(format_rfc3339(*state.since)) : json(nullptr);
  out["unreadable"] = state.unreadable;
  out["conditions"] = json::parse(conditions.to_json().dump());
  return out;
}

std::tm local_time_now() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm out{};
  localtime_r(&now, &out);
  return out;
}

std::shared_ptr<WorkGate> WorkGate::create(Runtime& runtime, WorkConditions conditions,
                                           WorkSources sources, Options options) {
  return std::shared_ptr<WorkGate>(
      new WorkGate(runtime, std::move(conditions), std::move(sources), std::move(options)));
}

WorkGate::WorkGate(Runtime& runtime, WorkConditions conditions, WorkSources sources,
                   Options options)
    : runtime_(runtime),
      sources_(std::move(sources)),
      options_(std::move(options)),
      check_lock_(runtime.executor()),
      conditions_(std::move(conditions)) {}

WorkGate::~WorkGate() { loop_.stop(); }

void WorkGate::start() { loop_ = spawn(runtime_.executor(), run(), "work-gate"); }

Awaitable<void> WorkGate::stop() {
  loop_.stop();
  TaskHandle loop = loop_;
  co_await loop.ended(Clock::now() + std::chrono::seconds(10));
}

bool WorkGate::paused() const { return paused_.load(); }

WorkState WorkGate::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

WorkConditions WorkGate::conditions() const {
  std::lock_guard lock(mutex_);
  return conditions_;
}

WorkState WorkGate::pause() {
  std::lock_guard lock(mutex_);
  manual_ = true;
  publish();
  return state_;
}

WorkState WorkGate::resume() {
  std::lock_guard lock(mutex_);
  manual_ = false;
  publish();
  return state_;
}

Awaitable<WorkState> WorkGate::set_conditions(WorkConditions conditions) {
  auto self = shared_from_this();
  {
    std::lock_guard lock(mutex_);
    // The same conditions again change nothing: no reading skips its settle time.
    if (conditions_ == conditions) co_return state_;
    conditions_ = std::move(conditions);
    // New limits start unlatched, and from fresh readings.
    gpu_hot_ = false;
    cpu_busy_ = false;
    last_battery_.reset();
    last_idle_.reset();
    last_cpu_.reset();
    last_gpu_.reset();
  }
  co_await check(true);
  co_return state();
}

Awaitable<void> WorkGate::run() {
  auto self = shared_from_this();
  co_await check(true);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(options_.check_interval);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    co_await check(false);
  }
}

Awaitable<void> WorkGate::check(bool at_once) {
  auto guard = co_await check_lock_.lock();
  const WorkConditions c = conditions();
  const WorkSources* sources = &sources_;
  auto read = [sources, c] {
    Readings r;
    r.has_battery = static_cast<bool>(sources->on_battery);
    r.has_idle = static_cast<bool>(sources->user_idle_time);
    r.has_cpu = static_cast<bool>(sources->cpu_load);
    r.has_gpu = static_cast<bool>(sources->gpu_temperature);
    if (c.pause_on_battery && r.has_battery) r.on_battery = sources->on_battery();
    if (c.user_idle_minutes && r.has_idle) r.idle = sources->user_idle_time();
    if (c.max_cpu_load && r.has_cpu) r.cpu = sources->cpu_load();
    if (c.max_gpu_temperature && r.has_gpu) r.gpu = sources->gpu_temperature();
    if (c.schedule) r.local = sources->local_time ? sources->local_time() : local_time_now();
    return r;
  };
  auto reading = run_blocking(runtime_.blocking_pool(), std::move(read));
  const Readings readings = co_await std::move(reading);

  std::lock_guard lock(mutex_);
  // Conditions changed while reading: the next reading counts, not this one.
  if (!(conditions_ == c)) co_return;
  // A source that fails now and then (a busy bus, a slow "nvidia-smi") keeps its last answer:
  // one failure must neither end a pause nor flip the list of unreadable conditions.
  Readings merged = readings;
  const auto keep = [](auto& fresh, auto& last) {
    if (fresh) {
      last = fresh;
    } else {
      fresh = last;
    }
  };
  keep(merged.on_battery, last_battery_);
  keep(merged.idle, last_idle_);
  keep(merged.cpu, last_cpu_);
  keep(merged.gpu, last_gpu_);
  std::vector<std::string> unreadable;
  std::string reason = verdict(c, merged, unreadable);
  const auto now = Clock::now();
  if (at_once || reason == applied_) {
    applied_ = std::move(reason);
    pending_.reset();
  } else if (!pending_ || *pending_ != reason) {
    pending_ = std::move(reason);
    pending_since_ = now;
  } else if (now - pending_since_ >= options_.settle) {
    applied_ = std::move(*pending_);
    pending_.reset();
  }
  unreadable_ = std::move(unreadable);
  publish();
}

std::string WorkGate::verdict(const WorkConditions& c, const Readings& r,
                              std::vector<std::string>& unreadable) {
  std::string reason;
  const auto first = [&](std::string text) {
    if (reason.empty()) reason = std::move(text);
  };
  if (!c.schedule_allows(r.local)) first(kOutsideWorkHours);
  if (c.pause_on_battery) {
    if (!r.on_battery) unreadable.emplace_back("pauseOnBattery");
    if (r.on_battery.value_or(false)) first(kOnBattery);
  }
  if (c.user_idle_minutes) {
    if (!r.idle) unreadable.emplace_back("userIdleMinutes");
    if (r.idle && *r.idle < std::chrono::minutes(*c.user_idle_minutes)) first(kComputerInUse);
  }
  // A limit passed holds its latch until the reading is below it by the margin; no reading
  // lets go of it and notes the condition as unreadable.
  const auto over = [&](const std::optional<std::uint32_t>& limit,
                        const std::optional<double>& value, double margin, bool& latch,
                        const char* name) {
    if (!limit) return false;
    if (!value) {
      unreadable.emplace_back(name);
      latch = false;
    } else {
      latch = *value > (latch ? resume_below(*limit, margin) : double(*limit));
    }
    return latch;
  };
  if (over(c.max_gpu_temperature, r.gpu, kGpuTemperatureMargin, gpu_hot_, "maxGpuTemperature")) {
    first(limit_text("GPU", *c.max_gpu_temperature, " °C"));
  }
  if (over(c.max_cpu_load, r.cpu, kCpuLoadMargin, cpu_busy_, "maxCpuLoad")) {
    first(limit_text("CPU load", *c.max_cpu_load, "%"));
  }
  return reason;
}

void WorkGate::publish() {
  WorkState next = state_;
  next.manual = manual_;
  next.paused = manual_ || !applied_.empty();
  next.reason = manual_ ? std::string(kPausedByOperator) : applied_;
  next.unreadable = unreadable_;
  if (next.paused != state_.paused || next.reason != state_.reason || !state_.since) {
    next.since = utc_now();
  }
  paused_ = next.paused;
  // A new time alone is no change: the first reading of a node that works tells nobody.
  const bool changed = next.paused != state_.paused || next.manual != state_.manual ||
                       next.reason != state_.reason || next.unreadable != state_.unreadable;
  state_ = std::move(next);
  if (changed && options_.on_change) options_.on_change(state_, conditions_);
}

}  // namespace zv
