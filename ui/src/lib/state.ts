import type { TaskEntry } from './tasks';
import { entryFromTaskEvent, putTaskFirst, TASK_EVENTS } from './tasks';
import { isRecord } from './ipc';

export interface SharedState {
  wsConnected: boolean;
  meta: Record<string, any>;
  nodeId: string;
  nodeName: string;
  webDashboardUrl: string;
  recentTasks: TaskEntry[];
}

export function initialSharedState(): SharedState {
  return {
    wsConnected: false,
    meta: {},
    nodeId: '',
    nodeName: '',
    webDashboardUrl: 'http://localhost:6001',
    recentTasks: [],
  };
}

function nonEmptyText(v: unknown): v is string {
  return typeof v === 'string' && v !== '';
}

/** Applies one "agent:event" envelope to the shared state. */
export function applyAgentEvent(state: SharedState, envelope: unknown, now: number): void {
  if (!isRecord(envelope)) return;
  const event = envelope.event;
  const payload = envelope.payload;
  switch (event) {
    case 'ws:connected':
      state.wsConnected = true;
      break;
    case 'ws:disconnected':
    case 'ws:error':
    case 'ws:reconnecting':
      state.wsConnected = false;
      break;
    case 'agent:meta':
      state.meta = isRecord(payload) ? payload : {};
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
