/*
 * Runs starts and installations of the local engine one at a time, with a separate lock for each
 * kind, and lets an installation request that waited reuse the outcome it waited for.
 */
#include "desktop/commands/local_engine.h"

#include "desktop/commands/answers.h"

namespace zv::desktop {

Awaitable<Result<void>> LocalEngine::start() {
  auto one_at_a_time = co_await start_lock_.lock();
  OllamaSetup setup = client();
  co_return co_await setup.start_server();
}

Awaitable<Result<void>> LocalEngine::start_if_installed() {
  auto one_at_a_time = co_await start_lock_.lock();
  OllamaSetup setup = client();
  // The state is read under the lock, so a start that just finished is already visible here.
  if ((co_await setup.status()).kind != OllamaState::Kind::kInstalled) co_return Result<void>();
  co_return co_await setup.start_server();
}

Awaitable<json> LocalEngine::install(ProgressSink& progress) {
  const std::uint64_t finished_before = installs_finished_.load();
  auto one_at_a_time = co_await install_lock_.lock();
  // The count was read before waiting: a caller that saw 0 and finds 1 here waited through another
  // installation and answers with its outcome, failure included.
  if (installs_finished_.load() != finished_before) co_return last_install_;
  OllamaSetup setup = client();
  auto outcome = co_await setup.install(progress);
  last_install_ = outcome_answer(outcome);
  installs_finished_.fetch_add(1);
  co_return last_install_;
}

}  // namespace zv::desktop
