import type { TaskEntry } from './tasks';
import { entryFromTaskEvent, mapPolledTasks, putTaskFirst, TASK_EVENTS } from './tasks';
import { isRecord } from './ipc';
import { printableText } from './text';
import { answerFailure } from './failure';
import { applyWorkState, type WorkHolder } from './work';

/**
 * The last problem the node reported that keeps it off the network: its start failed, or the
 * connection used up its first round of reconnect attempts. In both cases the native side
 * keeps retrying by itself; this only says why the node is not connected yet.
 */
export type NodeProblemKind = 'startFailed' | 'gaveUp';

export interface NodeProblem {
  kind: NodeProblemKind;
  /** Received text, made printable and bounded. */
  message: string;
}

export interface SharedState extends WorkHolder {
  wsConnected: boolean;
  lastError: NodeProblem | null;
  meta: Record<string, any>;
  nodeId: string;
  nodeName: string;
  webDashboardUrl: string;
  recentTasks: TaskEntry[];
  /** Why the last task list poll failed; null once a poll succeeds. */
  tasksError: string | null;
}

export function initialSharedState(): SharedState {
  return {
    wsConnected: false,
    lastError: null,
    meta: {},
    nodeId: '',
    nodeName: '',
    webDashboardUrl: 'http://localhost:6001',
    recentTasks: [],
    tasksError: null,
    work: null,
    workError: null,
  };
}

function nonEmptyText(v: unknown): v is string {
  return typeof v === 'string' && v !== '';
}

const GIVE_UP_PREFIX = 'Max reconnect attempts';

/**
 * True for the "ws:error" text the connection sends when its first round of reconnect
 * attempts is used up; every other "ws:error" text is an error message from the backend
 * about a task and says nothing about the connection.
 */
export function isGiveUpMessage(message: unknown): message is string {
  return typeof message === 'string' && message.startsWith(GIVE_UP_PREFIX);
}

/** The line the window shows for a problem. */
export function problemText(problem: NodeProblem): string {
  return problem.kind === 'startFailed' ? `Agent start failed: ${problem.message}` : problem.message;
}

/** Applies one "agent:event" envelope to the shared state. */
export function applyAgentEvent(state: SharedState, envelope: unknown, now: number): void {
  if (!isRecord(envelope)) return;
  const event = envelope.event;
  const payload = envelope.payload;
  switch (event) {
    case 'ws:connected':
      state.wsConnected = true;
      state.lastError = null;
      break;
    case 'ws:disconnected':
    case 'ws:reconnecting':
      state.wsConnected = false;
      break;
    case 'ws:error': {
      // A backend error message about a task arrives on a working connection: it leaves the
      // connection state alone. Only the give-up notice is a problem of the node; it comes
      // after the connection dropped, so marking it down again only corrects a state that a
      // page reload restored as connected.
      const message = isRecord(payload) ? payload.message : undefined;
      if (isGiveUpMessage(message)) {
        state.wsConnected = false;
        state.lastError = { kind: 'gaveUp', message: printableText(message, GIVE_UP_PREFIX) };
      }
      break;
    }
    case 'agent:error':
      // A failed start leaves no agent and so no connection.
      state.wsConnected = false;
      state.lastError = { kind: 'startFailed', message: printableText(isRecord(payload) ? payload.error : undefined, 'unknown error') };
      break;
    case 'agent:started':
      state.lastError = null;
      break;
    case 'agent:meta':
      state.meta = isRecord(payload) ? payload : {};
      break;
    case 'work:state':
      // The work gate is told on every change; a payload that cannot be read is dropped.
      applyWorkState(state, payload);
      break;
    case 'agent:status':
      if (isRecord(payload)) {
        if (nonEmptyText(payload.nodeId)) state.nodeId = payload.nodeId;
        if (nonEmptyText(payload.nodeName)) state.nodeName = payload.nodeName;
      }
      break;
    default:
      if ((TASK_EVENTS as readonly string[]).includes(event)) {
        state.recentTasks = putTaskFirst(state.recentTasks, entryFromTaskEvent(event, payload, now));
      }
  }
}

/** Restores state from an "agent:getCurrentState" answer. */
export function applyCurrentState(state: SharedState, answer: unknown): void {
  if (!isRecord(answer)) return;
  state.wsConnected = Boolean(answer.wsConnected);
  if (isRecord(answer.meta) && Object.keys(answer.meta).length > 0) state.meta = answer.meta;
  if (nonEmptyText(answer.nodeId)) state.nodeId = answer.nodeId;
  if (nonEmptyText(answer.nodeName)) state.nodeName = answer.nodeName;
}

/** What the task list could not be loaded for, when the answer says. */
const TASKS_FALLBACK = 'unknown error';

/**
 * Applies the answer of a task list poll. A list replaces the shown one; an answer that reports
 * a failure (it comes with an empty list) keeps the last list and records why; any other answer
 * changes nothing. Returns the new list, or null when the list stays.
 */
export function applyTaskPoll(state: SharedState, answer: unknown, now: number): TaskEntry[] | null {
  const failure = answerFailure(answer, TASKS_FALLBACK);
  if (failure !== null) {
    state.tasksError = failure;
    return null;
  }
  const mapped = mapPolledTasks(answer, now);
  if (mapped) {
    state.recentTasks = mapped;
    state.tasksError = null;
  }
  return mapped;
}

/** The line shown over a task list whose last poll failed. */
export function tasksErrorText(reason: string, shownEntries: number): string {
  const head = `Could not load the task list: ${reason}`;
  return shownEntries > 0 ? `${head}. Showing the list as last loaded.` : head;
}
