import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { CALL_TIMEOUT_MS, createBridge, INVOKE_EVENT, PUSH_EVENT, REPLY_EVENT } from '../src/bridge/adapter';
import { withDeadline } from '../src/lib/ipc';

/** A fake native side over a plain EventTarget, answering by command name. */
function fakeNative(answers: Record<string, (args: any) => { ok: boolean; result?: unknown; error?: unknown }>) {
  const target = new EventTarget();
  const calls: { command: string; args: unknown }[] = [];
  target.addEventListener(INVOKE_EVENT, (ev) => {
    const msg = JSON.parse((ev as CustomEvent).detail);
    calls.push({ command: msg.command, args: msg.args });
    const a = answers[msg.command]?.(msg.args) ?? { ok: false, error: 'no such command' };
    queueMicrotask(() =>
      target.dispatchEvent(new CustomEvent(REPLY_EVENT, { detail: JSON.stringify({ id: msg.id, ...a }) })),
    );
  });
  const push = (name: string, payload: unknown) =>
    target.dispatchEvent(new CustomEvent(PUSH_EVENT, { detail: JSON.stringify({ name, payload }) }));
  return { target, calls, push };
}

describe('bridge adapter', () => {
  let warn: ReturnType<typeof vi.spyOn>;
  let error: ReturnType<typeof vi.spyOn>;
  beforeEach(() => {
    warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    error = vi.spyOn(console, 'error').mockImplementation(() => {});
  });
  afterEach(() => vi.restoreAllMocks());

  it('sends the mapped command with built arguments and resolves the result', async () => {
    const n = fakeNative({
      agent_ping: () => ({ ok: true, result: 'pong' }),
      onboarding_pull_model: (a) => ({ ok: true, result: { success: true, echo: a } }),
    });
    const { bridge, agentAPI } = createBridge(n.target);
    await expect(agentAPI.ping()).resolves.toBe('pong');
    await expect(bridge.invoke('onboarding:pullModel', 'llama2')).resolves.toEqual({
      success: true,
      echo: { model: 'llama2' },
    });
    await expect(bridge.invoke('agent:reloadAuth')).resolves.toBe('pong');
    expect(n.calls.map((c) => c.command)).toEqual(['agent_ping', 'onboarding_pull_model', 'agent_ping']);
  });

  it('resolves null with one warning for an unknown channel and calls nothing', async () => {
    const n = fakeNative({});
    const { bridge } = createBridge(n.target);
    await expect(bridge.invoke('wallet:stake', '5')).resolves.toBeNull();
    expect(n.calls).toEqual([]);
    expect(warn).toHaveBeenCalledTimes(1);
    expect(String(warn.mock.calls[0][0])).toContain('Unknown channel: wallet:stake');
  });

  it('rejects with the plain error text and logs it', async () => {
    const n = fakeNative({ onboarding_complete: () => ({ ok: false, error: 'disk full' }) });
    const { bridge } = createBridge(n.target);
    const err = await bridge.invoke('onboarding:complete', {}).catch((e) => e);
    expect(err).toBe('disk full');
    expect(error).toHaveBeenCalledTimes(1);
    expect(String(error.mock.calls[0][0])).toContain('invoke onboarding_complete failed:');
  });

  it('matches replies to calls by id even when they come back out of order', async () => {
    const target = new EventTarget();
    const seen: any[] = [];
    target.addEventListener(INVOKE_EVENT, (ev) => seen.push(JSON.parse((ev as CustomEvent).detail)));
    const { bridge } = createBridge(target);
    const a = bridge.invoke('models:list');
    const b = bridge.invoke('agent:ping');
    const reply = (id: number, result: unknown) =>
      target.dispatchEvent(new CustomEvent(REPLY_EVENT, { detail: JSON.stringify({ id, ok: true, result }) }));
    // Noise that must be ignored: not JSON, not a string, an unknown id.
    target.dispatchEvent(new CustomEvent(REPLY_EVENT, { detail: '{oops' }));
    target.dispatchEvent(new CustomEvent(REPLY_EVENT, { detail: { id: seen[0].id, ok: true } as any }));
    reply(9999, 'stray');
    reply(seen[1].id, 'pong');
    reply(seen[0].id, ['m']);
    await expect(b).resolves.toBe('pong');
    await expect(a).resolves.toEqual(['m']);
  });

  it('hands events to the handlers registered at that moment, in order; off removes', () => {
    const n = fakeNative({});
    const { bridge } = createBridge(n.target);
    const got: string[] = [];
    const h1 = (p: any) => got.push(`h1:${p.n}`);
    const h2 = (p: any) => {
      got.push(`h2:${p.n}`);
      bridge.on('agent:event', h3); // registered during dispatch: sees only later events
    };
    const h3 = (p: any) => got.push(`h3:${p.n}`);
    bridge.on('agent:event', h1);
    bridge.on('agent:event', h2);
    n.push('agent:event', { n: 1 });
    bridge.off('agent:event', h2);
    n.push('agent:event', { n: 2 });
    n.push('some:otherEvent', { n: 3 });
    bridge.off('agent:event');
    n.push('agent:event', { n: 4 });
    expect(got).toEqual(['h1:1', 'h2:1', 'h1:2', 'h3:2']);
  });

  it('keeps delivering when a handler throws', () => {
    const n = fakeNative({});
    const { bridge } = createBridge(n.target);
    const got: unknown[] = [];
    bridge.on('onboarding:pullProgress', () => {
      throw new Error('boom');
    });
    bridge.on('onboarding:pullProgress', (p) => got.push(p));
    n.push('onboarding:pullProgress', { percent: 5 });
    expect(got).toEqual([{ percent: 5 }]);
  });

  it('agentAPI.onEvent subscribes to agent events only and can unsubscribe', () => {
    const n = fakeNative({});
    const { agentAPI } = createBridge(n.target);
    const got: unknown[] = [];
    const stop = agentAPI.onEvent((e) => got.push(e));
    n.push('agent:event', { event: 'ws:connected', payload: {} });
    n.push('onboarding:installProgress', { stage: 'done' });
    stop();
    n.push('agent:event', { event: 'ws:error', payload: {} });
    expect(got).toEqual([{ event: 'ws:connected', payload: {} }]);
  });

  describe('lost replies', () => {
    beforeEach(() => vi.useFakeTimers());
    afterEach(() => vi.useRealTimers());

    /** A native side that records calls and answers only when the test says so. */
    function silentNative() {
      const target = new EventTarget();
      const sent: { id: number; command: string }[] = [];
      target.addEventListener(INVOKE_EVENT, (ev) => sent.push(JSON.parse((ev as CustomEvent).detail)));
      const reply = (id: number, result: unknown) =>
        target.dispatchEvent(new CustomEvent(REPLY_EVENT, { detail: JSON.stringify({ id, ok: true, result }) }));
      return { target, sent, reply };
    }

    it('a call without a reply rejects with a clear text after the limit; a late reply is dropped', async () => {
      const n = silentNative();
      const { bridge } = createBridge(n.target);
      const outcome = bridge.invoke('models:list').then(() => 'resolved', (e) => e);
      await vi.advanceTimersByTimeAsync(CALL_TIMEOUT_MS - 1);
      n.reply(n.sent[0].id + 1000, 'stray'); // noise meanwhile changes nothing
      await vi.advanceTimersByTimeAsync(1);
      expect(await outcome).toBe('No answer to models_overview within 60 s');
      expect(error).toHaveBeenCalledTimes(1);
      expect(String(error.mock.calls[0][0])).toContain('invoke models_overview failed:');
      n.reply(n.sent[0].id, ['late']); // nobody waits any more: no second outcome, no error
      expect(error).toHaveBeenCalledTimes(1);
    });

    it('a reply in time settles the call and leaves no timer behind', async () => {
      const n = silentNative();
      const { bridge } = createBridge(n.target);
      const call = bridge.invoke('agent:ping');
      expect(vi.getTimerCount()).toBe(1);
      n.reply(n.sent[0].id, 'pong');
      await expect(call).resolves.toBe('pong');
      expect(vi.getTimerCount()).toBe(0);
    });

    it.each([
      ['onboarding:pullModel', 'llama2', null],
      ['onboarding:installEngine', undefined, null],
      // A save may first wait for an agent start in progress.
      ['models:saveSupported', { supportedModels: [] }, 300_000],
    ])('%s waits longer than the usual limit', async (channel, arg, limit) => {
      const n = silentNative();
      const { bridge } = createBridge(n.target);
      let settled = false;
      const call = bridge.invoke(channel, arg).finally(() => (settled = true));
      call.catch(() => {});
      await vi.advanceTimersByTimeAsync(limit === null ? 2 * 3600_000 : limit - 1);
      expect(settled).toBe(false);
      if (limit === null) {
        n.reply(n.sent[0].id, { success: true });
        await expect(call).resolves.toEqual({ success: true });
      } else {
        await vi.advanceTimersByTimeAsync(1);
        await expect(call).rejects.toBe(`No answer to ${n.sent[0].command} within ${limit / 1000} s`);
      }
    });

    it('withDeadline gives undefined when the answer is late and keeps answers and failures in time', async () => {
      const never = new Promise<string>(() => {});
      const late = withDeadline(never, 3000);
      await vi.advanceTimersByTimeAsync(3000);
      await expect(late).resolves.toBeUndefined();
      await expect(withDeadline(Promise.resolve('a'), 3000)).resolves.toBe('a');
      await expect(withDeadline(Promise.reject('no'), 3000)).rejects.toBe('no');
      // A failure after the deadline is dropped, not left unhandled.
      let fail!: (e: unknown) => void;
      const dropped = withDeadline(new Promise((_r, j) => (fail = j)), 10);
      await vi.advanceTimersByTimeAsync(10);
      fail('too late');
      await expect(dropped).resolves.toBeUndefined();
      expect(vi.getTimerCount()).toBe(0);
    });
  });
});
