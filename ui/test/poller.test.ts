import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { startPoller } from '../src/lib/poller';

describe('poller', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => {
    vi.useRealTimers();
    vi.restoreAllMocks();
  });

  /** A task whose runs stay open until the test finishes them. */
  function slowTask() {
    const open: (() => void)[] = [];
    let runs = 0;
    const task = () => {
      runs++;
      return new Promise<void>((resolve) => open.push(resolve));
    };
    return { task, runs: () => runs, finish: () => open.shift()?.() };
  }

  it('starts the next run only a full period after the previous one ended', async () => {
    const t = slowTask();
    const p = startPoller(t.task, 5000);
    await vi.advanceTimersByTimeAsync(4999);
    expect(t.runs()).toBe(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(t.runs()).toBe(1);
    // The call hangs for four periods: no second call beside it.
    await vi.advanceTimersByTimeAsync(20_000);
    expect(t.runs()).toBe(1);
    t.finish();
    await vi.advanceTimersByTimeAsync(4999);
    expect(t.runs()).toBe(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(t.runs()).toBe(2);
    p.stop();
  });

  it('stop cancels the next run, also from inside a run in flight', async () => {
    const t = slowTask();
    const p = startPoller(t.task, 1000);
    await vi.advanceTimersByTimeAsync(1000);
    expect(t.runs()).toBe(1);
    p.stop();
    t.finish();
    await vi.advanceTimersByTimeAsync(10_000);
    expect(t.runs()).toBe(1);

    const idle = startPoller(() => undefined, 1000);
    idle.stop();
    expect(vi.getTimerCount()).toBe(0);
  });

  it('keeps polling after a run throws, and says so', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    let runs = 0;
    const p = startPoller(() => {
      runs++;
      throw new Error('boom');
    }, 1000);
    await vi.advanceTimersByTimeAsync(3000);
    expect(runs).toBe(3);
    expect(error).toHaveBeenCalledTimes(3);
    p.stop();
  });
});
