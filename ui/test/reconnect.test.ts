import { describe, expect, it } from 'vitest';
import { reconnectAnswerError, reconnectRejectionText } from '../src/lib/reconnect';

describe('reconnect outcome', () => {
  it.each([
    ['started', { ok: true }, null],
    ['refused with a reason', { ok: false, error: 'a start is already running' }, 'Reconnect failed: a start is already running'],
    ['refused without a reason', { ok: false }, 'Reconnect failed: no answer'],
    ['ok that is not true', { ok: 'true' }, 'Reconnect failed: no answer'],
    // The bridge resolves null when no native command is behind the channel.
    ['null', null, 'Reconnect failed: no answer'],
    ['not an object', 'pong', 'Reconnect failed: no answer'],
  ])('answer: %s', (_n, answer, expected) => {
    expect(reconnectAnswerError(answer)).toBe(expected);
  });

  it.each([
    ['plain text from the native side', 'backend unreachable', 'Reconnect failed: backend unreachable'],
    ['an Error', new Error('bridge gone'), 'Reconnect failed: bridge gone'],
    ['empty text', '', 'Reconnect failed: unknown error'],
    ['something else', { code: 1 }, 'Reconnect failed: unknown error'],
    ['multi-line text', 'one\ntwo', 'Reconnect failed: one two'],
  ])('rejection: %s', (_n, err, expected) => {
    expect(reconnectRejectionText(err)).toBe(expected);
  });
});
