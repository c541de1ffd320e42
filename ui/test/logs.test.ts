import { describe, expect, it } from 'vitest';
import { LogBook, logLineForEvent, MAX_LOG_LINES } from '../src/lib/logs';
import type { TaskEntry } from '../src/lib/tasks';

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

describe('the window log', () => {
  const NOW = new Date(2026, 10, 30, 15, 0, 0);
  const t = (taskId: string, status: string, ts: unknown = NOW.getTime(), type = 'chat'): TaskEntry => ({ taskId, status, type, ts });
  const messages = (book: LogBook) => book.lines.map((l) => l.message);

  it('logs a new outcome of a polled list that keeps its length, once, however often it is polled', () => {
    const book = new LogBook(() => NOW);
    const older = Array.from({ length: 19 }, (_, i) => t(`old-${i}`, 'completed'));
    book.notePolledTasks([t('a', 'started'), ...older]);
    const first = book.lines.length;
    expect(first).toBe(20);
    // The next polls: same length, "a" has finished and a new task has arrived.
    const next = [t('b', 'started'), t('a', 'completed'), ...older.slice(0, 18)];
    book.notePolledTasks(next);
    book.notePolledTasks(next);
    expect(messages(book).slice(first)).toEqual(['Task completed: a (chat)', 'Task started: b (chat)']);
  });

  it.each([
    ['an event, then the poll that lists it', (b: LogBook) => {
      b.noteTaskEvent(t('a', 'completed'));
      b.notePolledTasks([t('a', 'completed')]);
    }, ['Task completed: a (chat)']],
    ['the poll, then a late event of the same outcome', (b: LogBook) => {
      b.notePolledTasks([t('a', 'started')]);
      b.noteTaskEvent(t('a', 'started'));
      b.noteTaskEvent(t('a', 'rejected'));
    }, ['Task started: a (chat)', 'Task rejected: a (chat)']],
    ['a poll lists its oldest task first in the log', (b: LogBook) => {
      b.notePolledTasks([t('new', 'completed'), t('mid', 'failed'), t('old', 'started')]);
    }, ['Task started: old (chat)', 'Task failed: mid (chat)', 'Task completed: new (chat)']],
    ['events without an id are each their own outcome; polled ones cannot be told apart', (b: LogBook) => {
      b.noteTaskEvent(t('unknown', 'completed'));
      b.noteTaskEvent(t('unknown', 'completed'));
      b.notePolledTasks([t('unknown', 'completed')]);
    }, ['Task completed: unknown (chat)', 'Task completed: unknown (chat)']],
    ['a cleared outcome does not come back with the next poll', (b: LogBook) => {
      b.notePolledTasks([t('a', 'completed')]);
      b.clear();
      b.notePolledTasks([t('b', 'completed'), t('a', 'completed')]);
    }, ['Task completed: b (chat)']],
    ['errors and starts are logged every time they happen', (b: LogBook) => {
      b.noteEvent({ event: 'agent:error', payload: { error: 'backend unreachable' } });
      b.noteEvent({ event: 'agent:error', payload: { error: 'backend unreachable' } });
      b.noteEvent({ event: 'agent:started', payload: {} });
    }, ['Agent start failed: backend unreachable', 'Agent start failed: backend unreachable', 'Agent started']],
  ])('%s', (_n, steps, expected) => {
    const book = new LogBook(() => NOW);
    steps(book);
    expect(messages(book)).toEqual(expected);
  });

  it('a polled outcome carries the time the backend gives for it, with the date when not today', () => {
    const book = new LogBook(() => NOW);
    const earlierToday = new Date(2026, 10, 30, 9, 5, 7);
    const yesterday = new Date(2026, 10, 29, 23, 59, 0);
    book.notePolledTasks([t('b', 'completed', earlierToday.toISOString()), t('a', 'completed', yesterday.toISOString()), t('c', 'started', 'not a time')]);
    expect(book.lines.map((l) => l.time)).toEqual([
      NOW.toLocaleTimeString(), // no readable time: when it was seen
      yesterday.toLocaleString(),
      earlierToday.toLocaleTimeString(),
    ]);
  });

  it('keeps the newest 500 lines', () => {
    const book = new LogBook(() => NOW);
    for (let i = 0; i < 501; i++) book.add('INFO', `line ${i}`);
    expect(book.lines).toHaveLength(MAX_LOG_LINES);
    expect(book.lines[0].message).toBe('line 1');
    expect(new Set(book.lines.map((l) => l.id)).size).toBe(MAX_LOG_LINES);
  });
});
