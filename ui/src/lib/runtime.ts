// The values the agent runs with (task limit, task time limit, heartbeat period, backend
// address), as the native side reports them: the pages show these instead of fixed texts.
import { onBeforeUnmount, onMounted, ref, type Ref } from 'vue';
import type { NativeBridge } from '../bridge/adapter';
import { getBridge, isRecord } from './ipc';
import { printableText } from './text';
import { reasonOf } from './failure';

/** What the pages show; every value "—" when it is not known. */
export interface RuntimeView {
  maxConcurrentTasks: string;
  taskTimeout: string;
  heartbeatInterval: string;
  /** The backend's base address as configured. */
  backendUrl: string;
  /** Host and port of that address, the short form. */
  backendHost: string;
  /** False when no agent runs: the values apply when it starts. Null when not said. */
  agentRunning: boolean | null;
}

export const UNKNOWN = '—';

export function unknownRuntime(): RuntimeView {
  return {
    maxConcurrentTasks: UNKNOWN,
    taskTimeout: UNKNOWN,
    heartbeatInterval: UNKNOWN,
    backendUrl: UNKNOWN,
    backendHost: UNKNOWN,
    agentRunning: null,
  };
}

function wholeNumber(v: unknown): number | null {
  return typeof v === 'number' && Number.isSafeInteger(v) && v > 0 ? v : null;
}

function secondsText(v: unknown): string {
  const n = wholeNumber(v);
  if (n === null) return UNKNOWN;
  return n === 1 ? '1 second' : `${n.toLocaleString('en-US')} seconds`;
}

/** Host and port of an address, or the address itself when it does not parse. */
function hostOf(url: string): string {
  try {
    const host = new URL(url).host;
    return host === '' ? url : host;
  } catch {
    return url;
  }
}

/** The view of an "agent:getRuntimeConfig" answer; values the answer lacks stay "—". */
export function runtimeViewOf(answer: unknown): RuntimeView {
  const view = unknownRuntime();
  if (!isRecord(answer)) return view;
  const limit = wholeNumber(answer.maxConcurrentTasks);
  if (limit !== null) view.maxConcurrentTasks = String(limit);
  view.taskTimeout = secondsText(answer.taskTimeoutSeconds);
  view.heartbeatInterval = secondsText(answer.heartbeatIntervalSeconds);
  const url = printableText(answer.backendUrl, '');
  if (url !== '') {
    view.backendUrl = url;
    view.backendHost = hostOf(url);
  }
  if (typeof answer.agentRunning === 'boolean') view.agentRunning = answer.agentRunning;
  return view;
}

/**
 * Asks the native side. `error` is the reason the values are not known, or null; without a
 * bridge nothing is asked and nothing is known.
 */
export async function loadRuntime(bridge: NativeBridge | null): Promise<{ view: RuntimeView; error: string | null }> {
  if (!bridge) return { view: unknownRuntime(), error: null };
  try {
    const answer = await bridge.invoke('agent:getRuntimeConfig');
    if (!isRecord(answer)) return { view: unknownRuntime(), error: 'the agent sent no settings' };
    return { view: runtimeViewOf(answer), error: null };
  } catch (err) {
    return { view: unknownRuntime(), error: reasonOf(err, 'unknown error') };
  }
}

/** For a page: the values, asked once when the page is shown, and why they are not known. */
export function useRuntimeValues(): { runtime: Ref<RuntimeView>; runtimeError: Ref<string | null> } {
  const runtime = ref<RuntimeView>(unknownRuntime());
  const runtimeError = ref<string | null>(null);
  let alive = true;
  onBeforeUnmount(() => (alive = false));
  onMounted(async () => {
    const got = await loadRuntime(getBridge());
    if (!alive) return;
    runtime.value = got.view;
    runtimeError.value = got.error;
  });
  return { runtime, runtimeError };
}
