import type { NativeBridge } from '../src/bridge/adapter';

export type Answer = { value: unknown } | { error: unknown };

/**
 * A native side that answers each call with the next scripted answer and records the calls.
 * A call stays open until `answerNext` answers the oldest one, so a test can look at the page's
 * state while a change is on its way.
 */
export function scriptedBridge(answers: Answer[]) {
  const calls: Array<[string, unknown]> = [];
  const pending: Array<() => void> = [];
  const bridge: NativeBridge = {
    invoke(channel: string, arg?: unknown) {
      calls.push([channel, arg]);
      const answer = answers.shift();
      return new Promise((resolve, reject) => {
        pending.push(() => {
          if (!answer) reject(new Error('no answer scripted'));
          else if ('error' in answer) reject(answer.error);
          else resolve(answer.value);
        });
      });
    },
    on() {},
    off() {},
  };
  return { bridge, calls, answerNext: () => pending.shift()?.() };
}
