import { buildArgs, commandFor } from './channels';

// Page side of the page <-> native contract. Only JSON text crosses the boundary:
//   page -> native  CustomEvent('native:invoke', {detail: '{"id","command","args"}'})
//   native -> page  CustomEvent('native:reply',  {detail: '{"id","ok","result"|"error"}'})
//   native -> page  CustomEvent('native:event',  {detail: '{"name","payload"}'})
// Nothing received is evaluated; malformed messages are dropped.

export const INVOKE_EVENT = 'native:invoke';
export const REPLY_EVENT = 'native:reply';
export const PUSH_EVENT = 'native:event';

/** Event names that the bridge forwards to page handlers. */
export const BRIDGE_EVENTS = ['agent:event', 'onboarding:pullProgress', 'onboarding:installProgress'] as const;

const TAG = '[Bridge]';

/**
 * How long a call waits for its reply. A reply can be lost on the way (a message the native side
 * refused, a page that was reloaded meanwhile); without a limit the page would wait for ever.
 */
export const CALL_TIMEOUT_MS = 60_000;

/**
 * Commands whose reply may take longer than the usual limit, and how long (null: no limit).
 * A model download (up to an hour) and the engine install (a large download that ends only when
 * it finishes or stalls) last as long as their work, which the native side bounds itself. A
 * model save first waits for an agent start in progress (its handshake has several network
 * steps) and then registers the node again.
 */
const CALL_LIMITS: Readonly<Record<string, number | null>> = {
  onboarding_pull_model: null,
  onboarding_install_engine: null,
  models_save_supported: 300_000,
};

/** How long a call of `command` waits for its reply, null for no limit. */
export function callLimitMs(command: string): number | null {
  return Object.prototype.hasOwnProperty.call(CALL_LIMITS, command) ? CALL_LIMITS[command] : CALL_TIMEOUT_MS;
}

/** The rejection text of a call that got no reply in time. */
export function timeoutText(command: string, ms: number): string {
  return `No answer to ${command} within ${Math.round(ms / 1000)} s`;
}

export type Handler = (payload: any) => void;

export interface NativeBridge {
  invoke(channel: string, ...args: unknown[]): Promise<any>;
  on(eventName: string, handler: Handler): void;
  off(eventName: string, handler?: Handler): void;
}

export interface AgentAPI {
  ping(): Promise<any>;
  /** Subscribes directly to "agent:event"; returns a function that unsubscribes. */
  onEvent(callback: Handler): () => void;
}

interface Pending {
  resolve: (value: unknown) => void;
  reject: (reason: unknown) => void;
  timer?: ReturnType<typeof setTimeout>;
}

function parseJsonText(detail: unknown): any {
  if (typeof detail !== 'string') return undefined;
  try {
    return JSON.parse(detail);
  } catch {
    return undefined;
  }
}

function isRecord(v: unknown): v is Record<string, any> {
  return typeof v === 'object' && v !== null && !Array.isArray(v);
}

/**
 * Builds the bridge over an event target (the document in the page). Separated from
 * installation so the contract can be exercised without a browser.
 */
export function createBridge(target: EventTarget): { bridge: NativeBridge; agentAPI: AgentAPI } {
  let nextId = 1;
  const pending = new Map<number, Pending>();
  const handlers = new Map<string, Handler[]>();

  target.addEventListener(REPLY_EVENT, (ev) => {
    const msg = parseJsonText((ev as CustomEvent).detail);
    if (!isRecord(msg) || typeof msg.id !== 'number') return;
    const p = pending.get(msg.id);
    if (!p) return; // unknown, or answered after its call timed out
    pending.delete(msg.id);
    clearTimeout(p.timer);
    if (msg.ok === true) {
      p.resolve(msg.result === undefined ? null : msg.result);
    } else {
      // Command errors reach the page as plain text, never as an Error object.
      p.reject(typeof msg.error === 'string' ? msg.error : String(msg.error ?? 'unknown error'));
    }
  });

  target.addEventListener(PUSH_EVENT, (ev) => {
    const msg = parseJsonText((ev as CustomEvent).detail);
    if (!isRecord(msg) || typeof msg.name !== 'string') return;
    if (!(BRIDGE_EVENTS as readonly string[]).includes(msg.name)) return;
    // Snapshot: handlers added or removed by a handler take effect from the next event.
    const list = (handlers.get(msg.name) ?? []).slice();
    for (const h of list) {
      try {
        h(msg.payload);
      } catch (err) {
        console.error(`${TAG} handler for ${msg.name} failed:`, err);
      }
    }
  });

  function callNative(command: string, args: unknown): Promise<unknown> {
    const id = nextId++;
    return new Promise((resolve, reject) => {
      const p: Pending = { resolve, reject };
      const limit = callLimitMs(command);
      if (limit !== null) {
        // Rejected like a command error: plain text.
        p.timer = setTimeout(() => {
          if (pending.get(id) !== p) return;
          pending.delete(id);
          reject(timeoutText(command, limit));
        }, limit);
      }
      pending.set(id, p);
      const detail = JSON.stringify({ id, command, args });
      target.dispatchEvent(new CustomEvent(INVOKE_EVENT, { detail }));
    });
  }

  const bridge: NativeBridge = {
    async invoke(channel: string, ...args: unknown[]) {
      const command = commandFor(channel);
      if (command === null) {
        console.warn(`${TAG} Unknown channel: ${channel}`);
        return null;
      }
      const payload = buildArgs(command, args);
      try {
        return await callNative(command, payload);
      } catch (err) {
        console.error(`${TAG} invoke ${command} failed:`, err);
        throw err;
      }
    },
    on(eventName, handler) {
      const list = handlers.get(eventName) ?? [];
      list.push(handler);
      handlers.set(eventName, list);
    },
    off(eventName, handler) {
      if (!handler) {
        handlers.delete(eventName);
        return;
      }
      const list = handlers.get(eventName);
      if (!list) return;
      const i = list.indexOf(handler);
      if (i >= 0) list.splice(i, 1);
    },
  };

  const agentAPI: AgentAPI = {
    ping: () => bridge.invoke('agent:ping'),
    onEvent(callback) {
      const listener = (ev: Event) => {
        const msg = parseJsonText((ev as CustomEvent).detail);
        if (isRecord(msg) && msg.name === 'agent:event') callback(msg.payload);
      };
      target.addEventListener(PUSH_EVENT, listener);
      return () => target.removeEventListener(PUSH_EVENT, listener);
    },
  };

  return { bridge, agentAPI };
}

declare global {
  interface Window {
    nodeBridge?: NativeBridge;
    agentAPI?: AgentAPI;
  }
}

/**
 * Installs `window.nodeBridge` and `window.agentAPI` when the native side has marked the
 * page. In a plain browser nothing is installed and every page keeps its initial values.
 */
export function installBridge(): boolean {
  if (typeof document === 'undefined' || document.documentElement?.dataset.native !== '1') {
    return false;
  }
  const { bridge, agentAPI } = createBridge(document);
  window.nodeBridge = bridge;
  window.agentAPI = agentAPI;
  return true;
}
