/*
 * Pause, resume and new conditions go to the shared work gate, and the reply is read from the gate
 * afterwards, so the page sees the effect of its request. New conditions are saved first, then put
 * in the configuration in memory, then given to the gate.
 */
#include "desktop/commands/work_commands.h"

#include "agent/work_gate.h"

namespace zv::desktop {

namespace {

json answer(const WorkGate& gate) { return work_state_json(gate.state(), gate.conditions()); }

}  // namespace

Awaitable<Result<json>> agent_get_work_state(AppContext& app, json) { co_return answer(*app.work); }

Awaitable<Result<json>> agent_pause(AppContext& app, json) {
  app.work->pause();
  co_return answer(*app.work);
}

Awaitable<Result<json>> agent_resume(AppContext& app, json) {
  app.work->resume();
  co_return answer(*app.work);
}

Awaitable<Result<json>> agent_save_work_conditions(AppContext& app, json args) {
  auto reader = ObjectReader::open(args);
  if (!reader) co_return Error("work conditions").caused_by(reader.error());
  auto conditions = WorkConditions::from_json(*reader);
  if (!conditions) co_return std::move(conditions).error();
  {
    auto guard = co_await app.state.config_lock.lock();
    // Edits a copy, so a failed save leaves the configuration in memory, and the gate, as they
    // were.
    AgentConfig changed = app.state.config;
    changed.work_conditions = *conditions;
    auto saved = co_await app.save_config(changed);
    if (!saved) co_return Error("saving the configuration failed").caused_by(saved.error());
    app.state.config = std::move(changed);
  }
  // Runs with the lock released. The configuration holds its own copy of the conditions, so these
  // can be moved.
  auto applying = app.work->set_conditions(std::move(*conditions));
  co_await std::move(applying);
  co_return answer(*app.work);
}

}  // namespace zv::desktop
