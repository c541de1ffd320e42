// The work gate: whether the node takes new work now, and the conditions the operator set for
// it. The native side decides; the window shows what it last said ("agent:getWorkState" at
// start, then every "work:state" event) and asks for changes (pause, resume, new conditions).
// Every answer and event is read defensively: anything that is not a whole, well-formed state
// is dropped and the last good one stays.
import type { NativeBridge } from '../bridge/adapter';
import { isRecord } from './ipc';
import { reasonOf } from './failure';
import { printableText } from './text';

export const DAYS = ['mon', 'tue', 'wed', 'thu', 'fri', 'sat', 'sun'] as const;
export type Day = (typeof DAYS)[number];

export const DAY_LABELS: Readonly<Record<Day, string>> = {
  mon: 'Mon', tue: 'Tue', wed: 'Wed', thu: 'Thu', fri: 'Fri', sat: 'Sat', sun: 'Sun',
};

/** One weekly window of work: on each of `days`, from `start` to `end` ("HH:MM", local time). */
export interface WorkWindow {
  days: Day[];
  start: string;
  end: string;
}

export interface WorkConditions {
  /** Null: any time. Otherwise at least one window, and work only inside one. */
  schedule: WorkWindow[] | null;
  pauseOnBattery: boolean;
  /** Work only after the user was idle this many minutes. */
  userIdleMinutes: number | null;
  /** Percent: pause while the processor is busier. */
  maxCpuLoad: number | null;
  /** °C: pause while the GPU is hotter. */
  maxGpuTemperature: number | null;
}

/** The conditions that need a reading of the machine, which some machines cannot give. */
export const SENSED_CONDITIONS = ['pauseOnBattery', 'userIdleMinutes', 'maxCpuLoad', 'maxGpuTemperature'] as const;
export type SensedCondition = (typeof SENSED_CONDITIONS)[number];

export interface WorkState {
  paused: boolean;
  /** The operator's own pause is on (conditions may hold as well). */
  manual: boolean;
  /** Why it is paused now, as the native side words it; null while working. */
  reason: string | null;
  /** When paused or reason last changed (RFC 3339); null before the first change. */
  since: string | null;
  /** Conditions that are set but that this machine cannot read. */
  unreadable: SensedCondition[];
  conditions: WorkConditions;
}

/** Bounds of the numeric conditions, inclusive. */
export const LIMITS = {
  userIdleMinutes: { min: 1, max: 1440 },
  maxCpuLoad: { min: 10, max: 100 },
  maxGpuTemperature: { min: 40, max: 110 },
} as const;
type LimitName = keyof typeof LIMITS;

export function noConditions(): WorkConditions {
  return { schedule: null, pauseOnBattery: false, userIdleMinutes: null, maxCpuLoad: null, maxGpuTemperature: null };
}

// ---------- reading the native side's answers ----------

const CLOCK = /^(\d{2}):(\d{2})$/;

/** Minutes since midnight of an "HH:MM" time from 00:00 to 24:00, or null. */
export function minutesOf(text: unknown): number | null {
  if (typeof text !== 'string') return null;
  const m = CLOCK.exec(text);
  if (!m) return null;
  const h = Number(m[1]);
  const min = Number(m[2]);
  if (min > 59 || h > 24 || (h === 24 && min !== 0)) return null;
  return h * 60 + min;
}

function isDay(v: unknown): v is Day {
  return typeof v === 'string' && (DAYS as readonly string[]).includes(v);
}

/**
 * What is wrong with one window, in the operator's words, or null when nothing is. The same
 * rules as the native side's: known days, at least one, none twice; times from 00:00 to 24:00;
 * a start that differs from the end (an end before the start runs into the next day).
 */
export function windowProblem(w: unknown): string | null {
  if (!isRecord(w) || !Array.isArray(w.days)) return 'choose at least one day';
  if (w.days.length === 0) return 'choose at least one day';
  const seen = new Set<string>();
  for (const d of w.days) {
    if (!isDay(d)) return 'a day must be one of mon, tue, wed, thu, fri, sat, sun';
    if (seen.has(d)) return `${DAY_LABELS[d]} is chosen twice`;
    seen.add(d);
  }
  const start = minutesOf(w.start);
  const end = minutesOf(w.end);
  if (start === null) return 'the start must be a time from 00:00 to 24:00 (HH:MM)';
  if (end === null) return 'the end must be a time from 00:00 to 24:00 (HH:MM)';
  if (start === end) return 'the start and the end must differ';
  return null;
}

/** True when the window runs past midnight into the next day. */
export function isOvernight(w: { start: string; end: string }): boolean {
  const start = minutesOf(w.start);
  const end = minutesOf(w.end);
  return start !== null && end !== null && end < start;
}

function limitOf(v: unknown, name: LimitName): number | null | undefined {
  if (v === null) return null;
  const { min, max } = LIMITS[name];
  return Number.isSafeInteger(v) && (v as number) >= min && (v as number) <= max ? (v as number) : undefined;
}

/** The conditions of an answer, or null when any member is missing or out of its rules. */
export function parseWorkConditions(v: unknown): WorkConditions | null {
  if (!isRecord(v)) return null;
  let schedule: WorkWindow[] | null = null;
  if (v.schedule !== null) {
    if (!Array.isArray(v.schedule) || v.schedule.length === 0) return null;
    schedule = [];
    for (const w of v.schedule) {
      if (windowProblem(w) !== null) return null;
      schedule.push({ days: (w.days as Day[]).slice(), start: w.start, end: w.end });
    }
  }
  if (typeof v.pauseOnBattery !== 'boolean') return null;
  const userIdleMinutes = limitOf(v.userIdleMinutes, 'userIdleMinutes');
  const maxCpuLoad = limitOf(v.maxCpuLoad, 'maxCpuLoad');
  const maxGpuTemperature = limitOf(v.maxGpuTemperature, 'maxGpuTemperature');
  if (userIdleMinutes === undefined || maxCpuLoad === undefined || maxGpuTemperature === undefined) return null;
  return { schedule, pauseOnBattery: v.pauseOnBattery, userIdleMinutes, maxCpuLoad, maxGpuTemperature };
}

// An RFC 3339 time with a zone; the date parser alone accepts far more.
const RFC3339 = /^\d{4}-\d{2}-\d{2}[Tt ]\d{2}:\d{2}:\d{2}(\.\d+)?([Zz]|[+-]\d{2}:\d{2})$/;

/**
 * The moment an RFC 3339 text names, or null. The native side writes up to nine fraction
 * digits; they are cut to milliseconds first, which every JavaScript engine's parser takes.
 */
export function timeOf(v: unknown): Date | null {
  if (typeof v !== 'string' || !RFC3339.test(v)) return null;
  const d = new Date(v.replace(/(\.\d{3})\d+/, '$1'));
  return Number.isNaN(d.getTime()) ? null : d;
}

function isTimeStamp(v: unknown): v is string {
  return timeOf(v) !== null;
}

/** Longest reason text kept; the native side's are short. */
const MAX_REASON = 120;

/**
 * A WorkState answer or event payload, or null when it is not one. Names in `unreadable` that
 * this window does not know (a newer native side) are left out rather than failing the state.
 */
export function parseWorkState(v: unknown): WorkState | null {
  if (!isRecord(v)) return null;
  if (typeof v.paused !== 'boolean' || typeof v.manual !== 'boolean') return null;
  if (v.reason !== null && typeof v.reason !== 'string') return null;
  if (v.since !== null && !isTimeStamp(v.since)) return null;
  if (!Array.isArray(v.unreadable) || !v.unreadable.every((n) => typeof n === 'string')) return null;
  const conditions = parseWorkConditions(v.conditions);
  if (conditions === null) return null;
  const unreadable = SENSED_CONDITIONS.filter((n) => (v.unreadable as string[]).includes(n));
  // A reason only means something while paused.
  const reason = v.paused ? printableText(v.reason, '', MAX_REASON) || null : null;
  return { paused: v.paused, manual: v.manual, reason, since: v.since, unreadable, conditions };
}

// ---------- the shared state ----------

/** The part of the window's shared state that the work gate fills. */
export interface WorkHolder {
  /** What the native side last said; null until it has said anything readable. */
  work: WorkState | null;
  /** Why the state could not be read at start; null once it is known. */
  workError: string | null;
}

/** Applies a state from an answer or an event; one that cannot be read changes nothing. */
export function applyWorkState(holder: WorkHolder, payload: unknown): boolean {
  const state = parseWorkState(payload);
  if (state === null) return false;
  holder.work = state;
  holder.workError = null;
  return true;
}

/** Asks the native side for the state. Without a native side nothing is asked. */
export async function loadWorkState(bridge: NativeBridge | null, holder: WorkHolder): Promise<void> {
  if (!bridge) return;
  try {
    const answer = await bridge.invoke('agent:getWorkState');
    if (!applyWorkState(holder, answer) && holder.work === null) holder.workError = 'the agent sent no readable answer';
  } catch (err) {
    if (holder.work === null) holder.workError = reasonOf(err, 'unknown error');
  }
}

// ---------- showing it ----------

const MONTHS = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];

function two(n: number): string {
  return String(n).padStart(2, '0');
}

/**
 * A moment in local time as the bar shows it: "14:03" today, "Mar 3, 14:03" on another day of
 * this year, "Mar 3, 2025, 14:03" before that. The 24-hour clock, like the schedule's times.
 */
export function momentText(at: Date, now: Date): string {
  const clock = `${two(at.getHours())}:${two(at.getMinutes())}`;
  if (at.toDateString() === now.toDateString()) return clock;
  const day = `${MONTHS[at.getMonth()]} ${at.getDate()}`;
  return at.getFullYear() === now.getFullYear() ? `${day}, ${clock}` : `${day}, ${at.getFullYear()}, ${clock}`;
}

export interface PausedView {
  /** "since 14:03"; empty when the native side did not say when. */
  when: string;
  /** The native side's reason; empty when it gave none. */
  reason: string;
  /** The whole line: "Paused since 14:03 · on battery power". */
  line: string;
}

/** What the bar says while the node is paused; null while it works or the state is not known. */
export function pausedView(state: WorkState | null, now: Date): PausedView | null {
  if (!state || !state.paused) return null;
  const at = timeOf(state.since);
  const when = at ? `since ${momentText(at, now)}` : '';
  const reason = state.reason ?? '';
  const line = ['Paused' + (when ? ` ${when}` : ''), reason].filter((p) => p !== '').join(' · ');
  return { when, reason, line };
}

export type WorkAction = 'pause' | 'resume';

/**
 * What the bar's button does: resume while the operator's own pause is on, pause otherwise. A
 * node paused only by a condition is still offered a pause: it then stays paused after the
 * condition ends, until the operator resumes.
 */
export function actionFor(state: WorkState | null): WorkAction {
  return state?.manual ? 'resume' : 'pause';
}

/** A node's status as a short pill: online, paused (connected but taking no new tasks), offline. */
export function nodeStatus(connected: boolean, state: WorkState | null): { label: string; tone: 'good' | 'warn' | 'muted' } {
  if (!connected) return { label: 'Offline', tone: 'muted' };
  return state?.paused ? { label: 'Paused', tone: 'warn' } : { label: 'Online', tone: 'good' };
}

/** A line for the window's log when the gate changes, or null when the change is not one. */
export function workLogLine(before: WorkState | null, after: WorkState | null): string | null {
  if (!after) return null;
  if (after.paused) {
    if (before?.paused && before.reason === after.reason) return null;
    return after.reason ? `Node paused: ${after.reason}` : 'Node paused';
  }
  return before?.paused ? 'Node working again' : null;
}

// ---------- pausing and resuming ----------

export interface WorkControl {
  /** A pause or resume is on its way: the button cannot be pressed. */
  busy: boolean;
  /** Why the last one failed; empty when it did not. */
  error: string;
}

export function newWorkControl(): WorkControl {
  return { busy: false, error: '' };
}

const ACTION_CHANNEL: Readonly<Record<WorkAction, string>> = { pause: 'agent:pause', resume: 'agent:resume' };

/**
 * Pauses or resumes. The state shown changes only with the native side's answer (or its
 * events); a failure leaves it as it was and says why.
 */
export async function requestWork(bridge: NativeBridge | null, holder: WorkHolder, control: WorkControl, action: WorkAction): Promise<void> {
  if (!bridge || control.busy) return;
  control.busy = true;
  control.error = '';
  const failed = (reason: string) => {
    control.error = `Could not ${action}: ${reason}`;
  };
  try {
    if (!applyWorkState(holder, await bridge.invoke(ACTION_CHANNEL[action]))) failed('the agent sent no readable answer');
  } catch (err) {
    failed(reasonOf(err, 'unknown error'));
  } finally {
    control.busy = false;
  }
}

// ---------- editing the conditions ----------

/** A schedule row as the operator edits it; times are the typed texts. */
export interface WindowDraft {
  days: Day[];
  start: string;
  end: string;
}

/** The Settings form: each condition on or off, with the typed value kept while it is off. */
export interface WorkDraft {
  scheduleOn: boolean;
  windows: WindowDraft[];
  pauseOnBattery: boolean;
  idleOn: boolean;
  idleMinutes: string;
  cpuOn: boolean;
  cpuLimit: string;
  gpuOn: boolean;
  gpuLimit: string;
}

/** Values a condition starts with when it is turned on. */
export const DRAFT_DEFAULTS = { idleMinutes: '10', cpuLimit: '80', gpuLimit: '80' } as const;

/** A new schedule row: every evening and night, 22:00 to 07:00 the next morning. */
export function newWindow(): WindowDraft {
  return { days: DAYS.slice(), start: '22:00', end: '07:00' };
}

export function draftOf(c: WorkConditions): WorkDraft {
  return {
    scheduleOn: c.schedule !== null,
    windows: c.schedule ? c.schedule.map((w) => ({ days: w.days.slice(), start: w.start, end: w.end })) : [newWindow()],
    pauseOnBattery: c.pauseOnBattery,
    idleOn: c.userIdleMinutes !== null,
    idleMinutes: c.userIdleMinutes !== null ? String(c.userIdleMinutes) : DRAFT_DEFAULTS.idleMinutes,
    cpuOn: c.maxCpuLoad !== null,
    cpuLimit: c.maxCpuLoad !== null ? String(c.maxCpuLoad) : DRAFT_DEFAULTS.cpuLimit,
    gpuOn: c.maxGpuTemperature !== null,
    gpuLimit: c.maxGpuTemperature !== null ? String(c.maxGpuTemperature) : DRAFT_DEFAULTS.gpuLimit,
  };
}

/** A day turned on or off in a row; the days stay in week order. */
export function toggleDay(days: readonly Day[], day: Day): Day[] {
  return days.includes(day) ? days.filter((d) => d !== day) : DAYS.filter((d) => d === day || days.includes(d));
}

export interface DraftProblems {
  /** The schedule as a whole (no rows). */
  schedule?: string;
  /** One entry per row: what is wrong with it, or null. */
  windows: Array<string | null>;
  userIdleMinutes?: string;
  maxCpuLoad?: string;
  maxGpuTemperature?: string;
}

export interface DraftCheck {
  /** What would be saved; null while anything is wrong. */
  conditions: WorkConditions | null;
  problems: DraftProblems;
}

const LIMIT_WORDS: Readonly<Record<LimitName, string>> = {
  userIdleMinutes: 'Enter whole minutes from 1 to 1440.',
  maxCpuLoad: 'Enter a whole percent from 10 to 100.',
  maxGpuTemperature: 'Enter whole degrees from 40 to 110.',
};

function typedLimit(text: string, name: LimitName): number | null {
  const t = text.trim();
  if (!/^\d{1,5}$/.test(t)) return null;
  return limitOf(Number(t), name) ?? null;
}

function sentence(text: string): string {
  return `${text.charAt(0).toUpperCase()}${text.slice(1)}.`;
}

/** Checks the form by the native side's rules and builds what would be saved. */
export function checkDraft(d: WorkDraft): DraftCheck {
  const problems: DraftProblems = { windows: d.windows.map(() => null) };
  const conditions = noConditions();
  conditions.pauseOnBattery = d.pauseOnBattery;
  if (d.scheduleOn) {
    if (d.windows.length === 0) problems.schedule = 'Add at least one time window, or turn the schedule off.';
    problems.windows = d.windows.map((w) => {
      const p = windowProblem({ days: w.days, start: w.start.trim(), end: w.end.trim() });
      return p === null ? null : sentence(p);
    });
    conditions.schedule = d.windows.map((w) => ({ days: w.days.slice(), start: w.start.trim(), end: w.end.trim() }));
  }
  const limit = (on: boolean, text: string, name: LimitName) => {
    if (!on) return;
    const n = typedLimit(text, name);
    if (n === null) problems[name] = LIMIT_WORDS[name];
    else conditions[name] = n;
  };
  limit(d.idleOn, d.idleMinutes, 'userIdleMinutes');
  limit(d.cpuOn, d.cpuLimit, 'maxCpuLoad');
  limit(d.gpuOn, d.gpuLimit, 'maxGpuTemperature');
  const wrong = problems.schedule !== undefined || problems.windows.some((p) => p !== null)
    || problems.userIdleMinutes !== undefined || problems.maxCpuLoad !== undefined || problems.maxGpuTemperature !== undefined;
  return { conditions: wrong ? null : conditions, problems };
}

/** True when two sets of conditions would save the same. */
export function sameConditions(a: WorkConditions, b: WorkConditions): boolean {
  return JSON.stringify(a) === JSON.stringify(b);
}

/** The note shown under a condition that this machine cannot read. */
export const UNREADABLE_NOTES: Readonly<Record<SensedCondition, string>> = {
  pauseOnBattery: 'This computer does not report its battery; this condition has no effect here.',
  userIdleMinutes: 'This computer does not report when it was last used; this condition has no effect here.',
  maxCpuLoad: 'This computer does not report its processor load; this condition has no effect here.',
  maxGpuTemperature: 'This computer does not report its GPU temperature; this condition has no effect here.',
};

export interface SaveControl {
  busy: boolean;
  /** Why the last save failed; empty when it did not. */
  error: string;
  /** Set once a save went through, until the form changes again. */
  saved: boolean;
}

export function newSaveControl(): SaveControl {
  return { busy: false, error: '', saved: false };
}

/**
 * Saves the conditions. On success the shared state takes the answer; a rejection (a value the
 * native side refuses, a configuration it cannot write) says why and changes nothing.
 */
export async function saveWorkConditions(
  bridge: NativeBridge | null, holder: WorkHolder, control: SaveControl, conditions: WorkConditions,
): Promise<boolean> {
  if (!bridge || control.busy) return false;
  control.busy = true;
  control.error = '';
  control.saved = false;
  try {
    if (applyWorkState(holder, await bridge.invoke('agent:saveWorkConditions', conditions))) {
      control.saved = true;
    } else {
      control.error = 'Could not save: the agent sent no readable answer';
    }
  } catch (err) {
    control.error = `Could not save: ${reasonOf(err, 'unknown error')}`;
  } finally {
    control.busy = false;
  }
  return control.saved;
}
