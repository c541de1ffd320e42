import { describe, expect, it } from 'vitest';
import { applyAgentEvent, applyCurrentState, initialSharedState } from '../src/lib/state';

describe('agent events on the shared state', () => {
  it.each([
    ['ws:connected', {}, { wsConnected: true }],
    ['ws:disconnected', { code: null, reason: null }, { wsConnected: false }],
    ['ws:error', { message: 'unknown' }, { wsConnected: false }],
    ['ws:reconnecting', {}, { wsConnected: false }],
    ['agent:meta', { version: '0.2.2' }, { meta: { version: '0.2.2' } }],
    ['agent:status', { nodeId: 'n-2', nodeName: '' }, { nodeId: 'n-2', nodeName: 'old-name' }],
    ['agent:status', { nodeId: '', nodeName: 'renamed' }, { nodeId: 'n-1', nodeName: 'renamed' }],
    ['heartbeat:ack', {}, { wsConnected: true, nodeId: 'n-1' }],
    ['node:claimed', { data: {} }, { wsConnected: true }],
  ])('%s %j', (event, payload, expected) => {
    const state = { ...initialSharedState(), wsConnected: true, nodeId: 'n-1', nodeName: 'old-name' };
    applyAgentEvent(state, { event, payload }, 1);
    expect(state).toMatchObject(expected);
  });

  it('task events put the task first and keep one entry per task', () => {
    const state = initialSharedState();
    applyAgentEvent(state, { event: 'task:started', payload: { taskId: 'a', task: { id: 'a', type: 'chat' } } }, 1);
    applyAgentEvent(state, { event: 'task:started', payload: { taskId: 'b' } }, 2);
    applyAgentEvent(state, { event: 'task:completed', payload: { taskId: 'a', durationMs: 10 } }, 3);
    expect(state.recentTasks.map((t) => `${t.taskId}:${t.status}:${t.ts}`)).toEqual(['a:completed:3', 'b:started:2']);
    applyAgentEvent(state, { event: 'task:assigned', payload: { task: { id: 'c' } } }, 4);
    expect(state.recentTasks).toHaveLength(2);
  });

  it('ignores envelopes that are not objects', () => {
    const state = initialSharedState();
    applyAgentEvent(state, null, 1);
    applyAgentEvent(state, 'ws:connected', 1);
    expect(state).toEqual(initialSharedState());
  });
});

describe('state restore', () => {
  it.each([
    ['agent held, identity known', { wsConnected: true, meta: { version: '0.2.2' }, nodeId: 'n', nodeName: 'x' },
      { wsConnected: true, meta: { version: '0.2.2' }, nodeId: 'n', nodeName: 'x' }],
    ['not registered yet', { wsConnected: false, meta: {}, nodeId: null, nodeName: '' },
      { wsConnected: false, meta: { keep: 1 }, nodeId: 'prev', nodeName: 'prev-name' }],
    ['truthy non-boolean', { wsConnected: 1 }, { wsConnected: true }],
  ])('%s', (_n, answer, expected) => {
    const state = { ...initialSharedState(), meta: { keep: 1 }, nodeId: 'prev', nodeName: 'prev-name' };
    applyCurrentState(state, answer);
    expect(state).toMatchObject(expected);
  });
});
