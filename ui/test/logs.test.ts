import { describe, expect, it } from 'vitest';
import { logLineForEvent } from '../src/lib/logs';

describe('log lines from agent events', () => {
  it.each([
    ['failed start', 'agent:error', { error: 'registration failed' }, { level: 'ERROR', message: 'Agent start failed: registration failed' }],
    ['failed start without a reason', 'agent:error', {}, { level: 'ERROR', message: 'Agent start failed: unknown error' }],
    ['reconnect give-up', 'ws:error', { message: 'Max reconnect attempts (10) reached' },
      { level: 'ERROR', message: 'Max reconnect attempts (10) reached, still retrying' }],
    ['backend error message', 'ws:error', { message: 'task t-1 not found' }, { level: 'WARN', message: 'Backend error: task t-1 not found' }],
    ['backend error without a text', 'ws:error', null, { level: 'WARN', message: 'Backend error: unknown' }],
    ['received text is made printable', 'ws:error', { message: 'bad\n\u001b[31mred' }, { level: 'WARN', message: 'Backend error: bad [31mred' }],
    // These are logged through the shared state, once per change.
    ['connection', 'ws:connected', {}, null],
    ['drop', 'ws:disconnected', { code: null, reason: null }, null],
    ['task', 'task:started', { taskId: 'a' }, null],
  ])('%s', (_n, event, payload, expected) => {
    expect(logLineForEvent({ event, payload })).toEqual(expected);
  });

  it.each([[null], ['ws:error'], [[{ event: 'agent:error' }]]])('ignores the envelope %j', (envelope) => {
    expect(logLineForEvent(envelope)).toBeNull();
  });
});
