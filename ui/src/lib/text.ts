// Received text made safe to show on one line. A leaf: it imports nothing of this app, so that
// every module that shows received text can use it without joining an import circle.

/** Longest received problem text kept for display; the rest is cut. */
export const MAX_PROBLEM_TEXT = 300;

// C0 and C1 control characters, line breaks included.
const CONTROL = /[\u0000-\u001f\u007f-\u009f]+/g;

/**
 * A received text as one printable line of at most `max` characters (an ellipsis marks a
 * cut), or `fallback` when the value is not a text or holds nothing printable.
 */
export function printableText(v: unknown, fallback: string, max = MAX_PROBLEM_TEXT): string {
  if (typeof v !== 'string') return fallback;
  const line = v.replace(CONTROL, ' ').replace(/ {2,}/g, ' ').trim();
  if (line === '') return fallback;
  const chars = Array.from(line); // never cut a surrogate pair in half
  return chars.length > max ? `${chars.slice(0, max - 1).join('')}…` : line;
}
