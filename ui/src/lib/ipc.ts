import type { NativeBridge } from '../bridge/adapter';

/** The bridge object when the native side is present and usable, else null. */
export function getBridge(): NativeBridge | null {
  if (typeof window === 'undefined') return null;
  const b = window.nodeBridge;
  return b && typeof b.invoke === 'function' ? b : null;
}

export function isRecord(v: unknown): v is Record<string, any> {
  return typeof v === 'object' && v !== null && !Array.isArray(v);
}

/**
 * The promise's value, or `undefined` once `ms` have passed without one. A rejection after the
 * deadline is dropped; one before it rejects as usual.
 */
export function withDeadline<T>(promise: Promise<T>, ms: number): Promise<T | undefined> {
  return new Promise<T | undefined>((resolve, reject) => {
    const timer = setTimeout(() => resolve(undefined), ms);
    promise.then(
      (v) => {
        clearTimeout(timer);
        resolve(v);
      },
      (err) => {
        clearTimeout(timer);
        reject(err);
      },
    );
  });
}
