import type { InjectionKey } from 'vue';
import { isRecord } from './ipc';
import { isGiveUpMessage, problemText } from './state';
import { printableText } from './text';
import type { TaskEntry } from './tasks';

export type LogLevel = 'INFO' | 'WARN' | 'ERROR' | 'DEBUG';

export interface LogLine {
  id: number;
  time: string;
  level: LogLevel;
  message: string;
}

export const MAX_LOG_LINES = 500;

/** Appends a line and keeps only the newest 500. */
export function appendLog(lines: readonly LogLine[], line: LogLine): LogLine[] {
  const next = [...lines, line];
  return next.length > MAX_LOG_LINES ? next.slice(next.length - MAX_LOG_LINES) : next;
}

/**
 * The line an "agent:event" envelope adds to the log by itself, or null when the event is
 * logged through the shared state (connection and task changes) or not at all.
 * Received texts are made printable and bounded before they reach a line.
 */
export function logLineForEvent(envelope: unknown): { level: LogLevel; message: string } | null {
  if (!isRecord(envelope)) return null;
  const payload = isRecord(envelope.payload) ? envelope.payload : {};
  switch (envelope.event) {
    case 'agent:started':
      return { level: 'INFO', message: 'Agent started' };
    case 'agent:error':
      return { level: 'ERROR', message: problemText({ kind: 'startFailed', message: printableText(payload.error, 'unknown error') }) };
    case 'ws:error': {
      const text = printableText(payload.message, 'unknown');
      return isGiveUpMessage(payload.message)
        ? { level: 'ERROR', message: `${text}, still retrying` }
        : { level: 'WARN', message: `Backend error: ${text}` };
    }
    default:
      return null;
  }
}

/** The moment a time stamp names, or null when it names none. */
function dateOf(ts: unknown): Date | null {
  if (typeof ts !== 'number' && typeof ts !== 'string') return null;
  if (ts === '') return null;
  const d = new Date(ts);
  return Number.isNaN(d.getTime()) ? null : d;
}

/** Time of a log line: the time of day, with the date in front when it is not today's. */
export function logTime(at: Date, now: Date): string {
  return at.toDateString() === now.toDateString() ? at.toLocaleTimeString() : at.toLocaleString();
}

/** Task outcomes remembered as logged; far more than the task lists ever hold. */
export const MAX_REMEMBERED_OUTCOMES = 5000;

/**
 * The window's log, kept from the start of the window so that what happened while another page
 * was shown (a start that failed at launch, tasks that finished meanwhile) is there when the
 * Logs page is opened.
 *
 * A task outcome (task and status) gives one line, whether it arrives as an event, in a task
 * list poll, or in both; a cleared outcome does not come back with the next poll.
 */
export class LogBook {
  lines: LogLine[] = [];
  private nextId = 1;
  private readonly logged = new Set<string>();

  constructor(private readonly now: () => Date = () => new Date()) {}

  add(level: LogLevel, message: string, at?: Date): void {
    const now = this.now();
    this.lines = appendLog(this.lines, { id: this.nextId++, time: logTime(at ?? now, now), level, message });
  }

  /** Empties the list; outcomes already logged stay logged. */
  clear(): void {
    this.lines = [];
  }

  /** One "agent:event" envelope: a line for what it reports, when it reports something. */
  noteEvent(envelope: unknown): void {
    const line = logLineForEvent(envelope);
    if (line) this.add(line.level, line.message);
  }

  /** A task entry built from a task event: logged unless its outcome already was. */
  noteTaskEvent(entry: TaskEntry): void {
    // Without an id the event cannot be matched to anything: it is its own outcome.
    if (entry.taskId === 'unknown' || this.remember(entry)) this.addTask(entry);
  }

  /**
   * A polled task list (newest first): a line for every outcome not logged yet, oldest first,
   * at the time the backend gives for it. Entries without an id cannot be told apart from one
   * poll to the next and are left out.
   */
  notePolledTasks(list: readonly TaskEntry[]): void {
    for (let i = list.length - 1; i >= 0; i--) {
      const entry = list[i];
      if (entry.taskId !== 'unknown' && this.remember(entry)) this.addTask(entry, dateOf(entry.ts) ?? undefined);
    }
  }

  private addTask(entry: TaskEntry, at?: Date): void {
    this.add('INFO', `Task ${entry.status}: ${entry.taskId} (${entry.type ?? 'unknown'})`, at);
  }

  /** True the first time an outcome is seen. */
  private remember(entry: TaskEntry): boolean {
    const key = JSON.stringify([entry.taskId, entry.status]);
    if (this.logged.has(key)) return false;
    this.logged.add(key);
    if (this.logged.size > MAX_REMEMBERED_OUTCOMES) {
      this.logged.delete(this.logged.values().next().value as string);
    }
    return true;
  }
}

/** How the pages reach the window's log. */
export const LOG_BOOK: InjectionKey<LogBook> = Symbol('log book');
