// Periodic refreshes that never overlap. A native call can take longer than the period (an
// engine that does not answer, a busy backend); a fixed interval would then start a second
// call beside the first, and an older answer could land after a newer one.

export interface Timers {
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

const windowTimers: Timers = {
  setTimeout: (fn, ms) => setTimeout(fn, ms),
  clearTimeout: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
};

export interface Poller {
  /** No run starts after this; a run in flight finishes but schedules nothing. */
  stop(): void;
}

/**
 * Runs `task` `periodMs` after start and then `periodMs` after the end of each run, so at most
 * one run is ever in flight. The task handles its own failures; one that escapes is logged and
 * the polling goes on.
 */
export function startPoller(task: () => unknown, periodMs: number, timers: Timers = windowTimers): Poller {
  let stopped = false;
  let handle: unknown;
  const schedule = () => {
    if (!stopped) handle = timers.setTimeout(run, periodMs);
  };
  async function run() {
    handle = undefined;
    try {
      await task();
    } catch (err) {
      console.error('[Poller] refresh failed:', err);
    }
    schedule();
  }
  schedule();
  return {
    stop() {
      stopped = true;
      if (handle !== undefined) timers.clearTimeout(handle);
      handle = undefined;
    },
  };
}
