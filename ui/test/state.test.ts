import { describe, expect, it } from 'vitest';
import {
  applyAgentEvent, applyCurrentState, applyTaskPoll, initialSharedState, problemText, tasksErrorText,
} from '../src/lib/state';
import { MAX_PROBLEM_TEXT, printableText } from '../src/lib/text';
import { answerFailure, reasonOf } from '../src/lib/failure';

describe('agent events on the shared state', () => {
  it.each([
    ['ws:connected', {}, { wsConnected: true }],
    ['ws:disconnected', { code: null, reason: null }, { wsConnected: false }],
    // A backend error message about a task arrives on a working connection.
    ['ws:error', { message: 'unknown' }, { wsConnected: true, lastError: null }],
    ['ws:error', { message: 'task t-9 not found' }, { wsConnected: true, lastError: null }],
    ['ws:error', {}, { wsConnected: true, lastError: null }],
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

  // Each case starts connected with no problem and applies the events in order.
  it.each([
    ['failed start', [['agent:error', { error: 'backend unreachable' }]],
      false, { kind: 'startFailed', message: 'backend unreachable' }],
    ['failed start without a reason', [['agent:error', {}]],
      false, { kind: 'startFailed', message: 'unknown error' }],
    ['failed start with a non-text reason', [['agent:error', { error: { code: 7 } }]],
      false, { kind: 'startFailed', message: 'unknown error' }],
    ['failed start with a payload that is not an object', [['agent:error', 'boom']],
      false, { kind: 'startFailed', message: 'unknown error' }],
    ['reconnect give-up after the drop', [['ws:disconnected', { code: 1006, reason: null }], ['ws:error', { message: 'Max reconnect attempts (10) reached' }]],
      false, { kind: 'gaveUp', message: 'Max reconnect attempts (10) reached' }],
    // After a page reload the restored state can say connected although the node has given up.
    ['give-up without a drop seen', [['ws:error', { message: 'Max reconnect attempts (3) reached' }]],
      false, { kind: 'gaveUp', message: 'Max reconnect attempts (3) reached' }],
    ['a task error does not replace a known problem', [['agent:error', { error: 'x' }], ['ws:error', { message: 'bad payload' }]],
      false, { kind: 'startFailed', message: 'x' }],
    ['the newest problem wins', [['agent:error', { error: 'x' }], ['ws:error', { message: 'Max reconnect attempts (5) reached' }]],
      false, { kind: 'gaveUp', message: 'Max reconnect attempts (5) reached' }],
    ['a drop alone gives no reason', [['ws:disconnected', { code: null, reason: null }]], false, null],
    ['connection clears it', [['agent:error', { error: 'x' }], ['ws:connected', {}]], true, null],
    ['agent start clears it', [['agent:error', { error: 'x' }], ['agent:started', {}]], false, null],
    ['reconnecting keeps it', [['ws:error', { message: 'Max reconnect attempts (5) reached' }], ['ws:reconnecting', {}]],
      false, { kind: 'gaveUp', message: 'Max reconnect attempts (5) reached' }],
    ['the prefix must open the text', [['ws:error', { message: 'backend: Max reconnect attempts (5) reached' }]], true, null],
  ] as [string, [string, unknown][], boolean, unknown][])('last problem: %s', (_n, events, connected, lastError) => {
    const state = { ...initialSharedState(), wsConnected: true };
    for (const [event, payload] of events) applyAgentEvent(state, { event, payload }, 1);
    expect(state.wsConnected).toBe(connected);
    expect(state.lastError).toEqual(lastError);
  });

  it('received problem texts become one bounded printable line', () => {
    const state = initialSharedState();
    applyAgentEvent(state, { event: 'agent:error', payload: { error: 'line one\n\tline\u0007 two\r\n' } }, 1);
    expect(state.lastError?.message).toBe('line one line two');
    applyAgentEvent(state, { event: 'agent:error', payload: { error: 'é'.repeat(5000) } }, 1);
    expect(Array.from(state.lastError!.message)).toHaveLength(MAX_PROBLEM_TEXT);
    expect(state.lastError!.message.endsWith('é…')).toBe(true);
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

describe('problem texts', () => {
  it.each([
    [{ kind: 'startFailed', message: 'registration failed' }, 'Agent start failed: registration failed'],
    [{ kind: 'gaveUp', message: 'Max reconnect attempts (10) reached' }, 'Max reconnect attempts (10) reached'],
  ] as const)('%j', (problem, text) => {
    expect(problemText(problem)).toBe(text);
  });

  it.each([
    ['plain', 'ok', 'ok'],
    ['control characters only', '\u0000\n\u009f', 'fb'],
    ['empty', '', 'fb'],
    ['not a text', 42, 'fb'],
    ['cut keeps surrogate pairs whole', '😀'.repeat(4), '😀😀…'],
    ['exactly the bound is not cut', 'abc', 'abc'],
  ])('printableText: %s', (_n, value, expected) => {
    expect(printableText(value, 'fb', 3)).toBe(expected);
  });
});

describe('task list polls', () => {
  const shown = [{ taskId: 'kept', status: 'completed', type: 'chat', ts: 1 }];
  it.each([
    ['a failed poll keeps the list and says why', { tasks: [], stats: {}, error: 'HTTP 404' }, null, ['kept'], 'HTTP 404'],
    ['a refused poll without a text', { ok: false }, null, ['kept'], 'unknown error'],
    ['a received reason is made printable', { tasks: [], error: 'connect:\n refused\u0007' }, null, ['kept'], 'connect: refused'],
    ['a list replaces the shown one and clears the failure', { tasks: [{ id: 'n1', status: 'completed' }] }, ['n1'], ['n1'], null],
    ['an empty list before registration is no failure', { tasks: [], stats: {} }, [], [], null],
    ['an answer without a list changes nothing', { stats: {} }, null, ['kept'], 'earlier'],
    ['no answer changes nothing', null, null, ['kept'], 'earlier'],
  ])('%s', (_n, answer, returned, ids, error) => {
    const state = initialSharedState();
    state.recentTasks = shown.slice();
    state.tasksError = 'earlier';
    const got = applyTaskPoll(state, answer, 5);
    expect(got === null ? null : got.map((t) => t.taskId)).toEqual(returned);
    expect(state.recentTasks.map((t) => t.taskId)).toEqual(ids);
    expect(state.tasksError).toBe(error);
  });

  it('the failure line says whether an older list is still shown', () => {
    expect(tasksErrorText('HTTP 404', 0)).toBe('Could not load the task list: HTTP 404');
    expect(tasksErrorText('HTTP 404', 3)).toBe('Could not load the task list: HTTP 404. Showing the list as last loaded.');
  });
});

describe('failed loads', () => {
  it.each([
    [{ ok: true, data: { totalEarned: 0 }, error: 'HTTP 401' }, 'HTTP 401'],
    [{ ok: false }, 'fallback'],
    [{ ok: false, error: '  ' }, 'fallback'],
    [{ ok: true, data: { totalEarned: 0 } }, null],
    [[{ error: 'in a list' }], null],
    [null, null],
  ])('answerFailure(%j)', (answer, expected) => {
    expect(answerFailure(answer, 'fallback')).toBe(expected);
  });

  it.each([
    ['No answer to models_overview within 60 s', 'No answer to models_overview within 60 s'],
    [new Error('boom'), 'boom'],
    [{ message: 'not an error object' }, 'fallback'],
    ['', 'fallback'],
    [undefined, 'fallback'],
    // Received text is shown as one bounded line, whichever way it arrived.
    ['disk full:\r\n\u001b[31mno space\u0000', 'disk full: [31mno space'],
    [new Error('line one\nline two'), 'line one line two'],
    ['x'.repeat(MAX_PROBLEM_TEXT + 1), `${'x'.repeat(MAX_PROBLEM_TEXT - 1)}…`],
    ['\n\t ', 'fallback'],
    [new Error(''), 'fallback'],
    [null, 'fallback'],
    [404, 'fallback'],
  ])('reasonOf(%j)', (err, expected) => {
    expect(reasonOf(err, 'fallback')).toBe(expected);
  });
});
