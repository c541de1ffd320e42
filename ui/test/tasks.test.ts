import { describe, expect, it } from 'vitest';
import {
  dashboardBadge, dashboardCounts, entryFromTaskEvent, mapPolledTasks, rewardText, putTaskFirst,
  taskPageCounts, tasksPageBadge, type TaskEntry,
} from '../src/lib/tasks';
import { appendLog, type LogLine } from '../src/lib/logs';

const NOW = 1_700_000_000_000;

describe('task events', () => {
  it.each([
    ['taskId wins', 'task:started', { taskId: 't1', task: { id: 'x', type: 'chat' }, type: 'emb' },
      { taskId: 't1', type: 'chat', status: 'started', durationMs: undefined, ts: NOW }],
    ['id of the task next', 'task:completed', { task: { id: 't2' }, type: 'embedding', durationMs: 42 },
      { taskId: 't2', type: 'embedding', status: 'completed', durationMs: 42, ts: NOW }],
    ['unknown without ids', 'task:rejected', {},
      { taskId: 'unknown', type: undefined, status: 'rejected', durationMs: undefined, ts: NOW }],
    ['payload that is not an object', 'task:started', 'garbage',
      { taskId: 'unknown', type: undefined, status: 'started', durationMs: undefined, ts: NOW }],
  ])('%s', (_n, ev, payload, expected) => {
    expect(entryFromTaskEvent(ev, payload, NOW)).toEqual(expected);
  });

  it('moves an existing task to the top without a duplicate', () => {
    const list: TaskEntry[] = [
      { taskId: 'a', status: 'started', ts: 1 },
      { taskId: 'b', status: 'started', ts: 2 },
    ];
    const next = putTaskFirst(list, { taskId: 'b', status: 'completed', ts: 3 });
    expect(next.map((t) => `${t.taskId}:${t.status}`)).toEqual(['b:completed', 'a:started']);
  });

  it('never holds more than 50 entries; the 51st event drops the oldest', () => {
    let list: TaskEntry[] = [];
    for (let i = 1; i <= 51; i++) list = putTaskFirst(list, { taskId: `t${i}`, status: 'started', ts: i });
    expect(list).toHaveLength(50);
    expect(list[0].taskId).toBe('t51');
    expect(list[49].taskId).toBe('t2');
  });
});

describe('task poll mapping', () => {
  it('maps backend tasks field by field', () => {
    const out = mapPolledTasks({
      tasks: [
        { id: 'a', taskType: 'chat', modelName: 'm', status: 'completed', processingTimeMs: 800, rewardAmount: 0.5,
          completedAt: '2026-01-01T00:00:00Z', createdAt: 'c' },
        { _id: 'b', modelName: 'qwen', status: 'processing', createdAt: '2026-01-02T00:00:00Z' },
        { id: 'c', status: 'failed' },
      ],
    }, NOW);
    expect(out).toEqual([
      { taskId: 'a', type: 'chat', status: 'completed', durationMs: 800, rewardAmount: 0.5, ts: '2026-01-01T00:00:00Z' },
      { taskId: 'b', type: 'qwen', status: 'started', durationMs: undefined, rewardAmount: undefined, ts: '2026-01-02T00:00:00Z' },
      { taskId: 'c', type: 'inference', status: 'failed', durationMs: undefined, rewardAmount: undefined, ts: NOW },
    ]);
  });

  it.each([
    ['no tasks member', { stats: {} }],
    ['tasks not a list', { tasks: {} }],
    ['null answer', null],
    ['a list itself', [{ id: 'a' }]],
  ])('%s leaves the list unchanged', (_n, answer) => {
    expect(mapPolledTasks(answer, NOW)).toBeNull();
  });
});

describe('counters and badges', () => {
  const e = (status: string, durationMs?: number): TaskEntry => ({ taskId: status + durationMs, status, durationMs, ts: 0 });

  it.each([
    ['two completed 800 and 2400 ms', [e('completed', 800), e('completed', 2400)], { active: 0, completed: 2, average: '1.6s' }],
    ['zero durations ignored', [e('completed', 0), e('completed', 300)], { active: 0, completed: 2, average: '300ms' }],
    ['nothing timed', [e('completed')], { active: 0, completed: 1, average: '0ms' }],
    ['failed counts nowhere', [e('failed', 10), e('started'), e('processing')], { active: 2, completed: 0, average: '0ms' }],
  ])('dashboard: %s', (_n, list, out) => expect(dashboardCounts(list)).toEqual(out));

  it('tasks page counts', () => {
    expect(taskPageCounts([e('started'), e('completed'), e('rejected'), e('failed'), e('processing')])).toEqual({
      total: 5, running: 1, completed: 1, failed: 1,
    });
  });

  it.each([
    ['completed', 'Completed', 'Completed'],
    ['started', 'Running', 'Running'],
    ['processing', 'Running', 'Rejected'],
    ['failed', 'Failed', 'Rejected'],
    ['rejected', 'Failed', 'Rejected'],
  ])('%s -> dashboard %s, tasks page %s', (status, dash, page) => {
    expect(dashboardBadge(status).label).toBe(dash);
    expect(tasksPageBadge(status).label).toBe(page);
  });
});

describe('rewards', () => {
  it.each([
    [0.0117, '+0.0117 ZVK'],
    ['0.0117', '+0.0117 ZVK'],
    [0.1 + 0.2, '+0.3 ZVK'],
    [1234.56789, '+1,234.5679 ZVK'],
    [0.00004, null], // rounds to nothing: no "+0 ZVK"
    [0, null],
    ['0', null],
    ['', null],
    [' ', null],
    [null, null],
    [undefined, null],
    ['abc', null],
    [-1, null],
    [true, null],
  ])('reward %j -> %j', (rewardAmount, text) => {
    expect(rewardText({ taskId: 't', status: 'completed', ts: 0, rewardAmount }, 'en-US')).toBe(text);
  });
});

describe('log lines', () => {
  it('keeps the newest 500 lines', () => {
    let lines: LogLine[] = [];
    for (let i = 0; i < 501; i++) lines = appendLog(lines, { id: i, time: '', level: 'INFO', message: `m${i}` });
    expect(lines).toHaveLength(500);
    expect(lines[0].message).toBe('m1');
    expect(lines[499].message).toBe('m500');
  });
});
