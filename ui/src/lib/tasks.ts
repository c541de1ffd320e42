import { formatDurationMs, formatToken } from './format';

export interface TaskEntry {
  taskId: string;
  type?: string;
  status: string;
  durationMs?: number;
  rewardAmount?: unknown;
  ts: unknown;
}

export const MAX_RECENT_TASKS = 50;

export const TASK_EVENTS = ['task:started', 'task:completed', 'task:rejected'] as const;

function rec(v: unknown): Record<string, any> {
  return typeof v === 'object' && v !== null && !Array.isArray(v) ? (v as Record<string, any>) : {};
}

function present(v: unknown): boolean {
  return v !== undefined && v !== null && v !== '';
}

/** Entry for a "task:started" / "task:completed" / "task:rejected" event. */
export function entryFromTaskEvent(event: string, payload: unknown, now: number): TaskEntry {
  const p = rec(payload);
  const task = rec(p.task);
  const id = present(p.taskId) ? p.taskId : present(task.id) ? task.id : 'unknown';
  const type = present(task.type) ? task.type : p.type;
  return {
    taskId: String(id),
    type: present(type) ? String(type) : undefined,
    status: event.startsWith('task:') ? event.slice(5) : event,
    durationMs: typeof p.durationMs === 'number' ? p.durationMs : undefined,
    ts: now,
  };
}

/** The new entry first, older entries of the same task dropped, at most 50 entries. */
export function putTaskFirst(list: readonly TaskEntry[], entry: TaskEntry): TaskEntry[] {
  return [entry, ...list.filter((e) => e.taskId !== entry.taskId)].slice(0, MAX_RECENT_TASKS);
}

function mapStatus(s: unknown): string {
  if (s === 'completed') return 'completed';
  if (s === 'processing') return 'started';
  return typeof s === 'string' ? s : String(s ?? '');
}

/**
 * Maps a recent-tasks answer to the list shown by the pages; null when the answer has
 * no `tasks` list (the current list then stays as it is).
 */
export function mapPolledTasks(answer: unknown, now: number): TaskEntry[] | null {
  const a = rec(answer);
  if (!Array.isArray(a.tasks)) return null;
  return a.tasks.map((raw: unknown) => {
    const t = rec(raw);
    const id = present(t.id) ? t.id : t._id;
    const type = present(t.taskType) ? t.taskType : present(t.modelName) ? t.modelName : 'inference';
    return {
      taskId: String(id ?? 'unknown'),
      type: String(type),
      status: mapStatus(t.status),
      durationMs: typeof t.processingTimeMs === 'number' ? t.processingTimeMs : undefined,
      rewardAmount: t.rewardAmount,
      ts: present(t.completedAt) ? t.completedAt : present(t.createdAt) ? t.createdAt : now,
    };
  });
}

export interface DashboardCounts {
  active: number;
  completed: number;
  average: string;
}

export function dashboardCounts(list: readonly TaskEntry[]): DashboardCounts {
  const active = list.filter((t) => t.status === 'started' || t.status === 'processing').length;
  const done = list.filter((t) => t.status === 'completed');
  const timed = done.map((t) => Number(t.durationMs)).filter((d) => Number.isFinite(d) && d !== 0);
  const average = timed.length ? formatDurationMs(timed.reduce((a, b) => a + b, 0) / timed.length) : '0ms';
  return { active, completed: done.length, average };
}

export interface TaskPageCounts {
  total: number;
  running: number;
  completed: number;
  failed: number;
}

export function taskPageCounts(list: readonly TaskEntry[]): TaskPageCounts {
  return {
    total: list.length,
    running: list.filter((t) => t.status === 'started').length,
    completed: list.filter((t) => t.status === 'completed').length,
    failed: list.filter((t) => t.status === 'rejected').length,
  };
}

export type Tone = 'good' | 'warn' | 'bad';

/** Badge of a Dashboard task row. */
export function dashboardBadge(status: string): { label: string; tone: Tone } {
  if (status === 'completed') return { label: 'Completed', tone: 'good' };
  if (status === 'started' || status === 'processing') return { label: 'Running', tone: 'warn' };
  return { label: 'Failed', tone: 'bad' };
}

/** Badge of a Tasks page row. */
export function tasksPageBadge(status: string): { label: string; tone: Tone } {
  if (status === 'started') return { label: 'Running', tone: 'warn' };
  if (status === 'completed') return { label: 'Completed', tone: 'good' };
  return { label: 'Rejected', tone: 'bad' };
}

/**
 * The reward line of a task row ("+0.3 ZVK"), or null when the entry carries no reward to show:
 * nothing, or an amount that is not above zero once written (a failed task comes back with a
 * reward of 0, and "+0 ZVK" in green would read as earnings).
 */
export function rewardText(t: TaskEntry, locale?: string): string | null {
  const raw = typeof t.rewardAmount === 'string' ? t.rewardAmount.trim() : t.rewardAmount;
  if ((typeof raw !== 'number' && typeof raw !== 'string') || raw === '') return null;
  const amount = Number(raw);
  if (!(amount > 0)) return null;
  const text = formatToken(amount, locale);
  return text === '0' ? null : `+${text} ZVK`;
}
