import { describe, expect, it } from 'vitest';
import {
  downloadFigures, formatBytes, formatDurationMs, formatSeconds, formatTimeLeft, formatToken, gasTextFrom,
  graphicsCardText, modelSizeText, rewardTextFrom, roundTrim,
} from '../src/lib/format';
import type { GraphicsCard } from '../src/lib/hardware';

describe('formatBytes', () => {
  it.each([
    [0, '0 B'], [undefined, '0 B'], [null, '0 B'], [-5, '0 B'], ['abc', '0 B'],
    [0.5, '0.5 B'], [1, '1.0 B'], [1023, '1023.0 B'], [1024, '1.0 KB'],
    [1536 * 1024 * 1024, '1.5 GB'], [12.3 * 1024 * 1024, '12.3 MB'],
    [2 ** 40, '1.0 TB'], [2 ** 52, '4096.0 TB'],
  ])('%j -> %s', (v, out) => expect(formatBytes(v)).toBe(out));
});

describe('downloadFigures', () => {
  const MB = 1024 * 1024;
  it.each([
    ['sender percent and both sizes (model pull)', 50 * MB, 200 * MB, 25, { percent: '25%', bytes: '50.0 MB / 200.0 MB' }],
    ['percent worked out from the bytes, rounded down', 2 * MB - 1, 2 * MB, undefined, { percent: '99%', bytes: '2.0 MB / 2.0 MB' }],
    ['every byte is 100%', 2 * MB, 2 * MB, undefined, { percent: '100%', bytes: '2.0 MB / 2.0 MB' }],
    ['a resumed download starts above 0', 40 * MB, 100 * MB, undefined, { percent: '40%', bytes: '40.0 MB / 100.0 MB' }],
    ['size not known: the bytes received, no percent', 12.5 * MB, 0, undefined, { percent: '', bytes: '12.5 MB' }],
    ['size not known ignores a sender percent', 12.5 * MB, 0, 10, { percent: '', bytes: '12.5 MB' }],
    ['nothing received yet', 0, 0, undefined, { percent: '', bytes: '0 B' }],
    ['more than the size stays at 100%', 300, 200, undefined, { percent: '100%', bytes: '300.0 B / 200.0 B' }],
    ['odd input is neutral', 'x', -5, NaN, { percent: '', bytes: '0 B' }],
    ['a sender percent that is not a number is worked out', 10, 100, NaN, { percent: '10%', bytes: '10.0 B / 100.0 B' }],
    ['a sender percent out of range is held to 0..100', 10, 100, 250, { percent: '100%', bytes: '10.0 B / 100.0 B' }],
  ])('%s', (_n, completed, total, percent, out) => expect(downloadFigures(completed, total, percent)).toEqual(out));
});

describe('modelSizeText', () => {
  it.each([
    [{ sizeHuman: '2.5 GB', size: 1 }, '2.5 GB'],
    [{ size: 1024 * 1024 }, '1.0 MB'],
    [{ size: 0 }, ''],
    [{}, ''],
    [{ sizeHuman: '', size: 2048 }, '2.0 KB'],
  ])('%j -> %j', (m, out) => expect(modelSizeText(m)).toBe(out));
});

describe('formatDurationMs', () => {
  it.each([[1500, '1.5s'], [1000, '1.0s'], [999, '999ms'], [1600, '1.6s'], [0, '0ms'], [12.6, '13ms'], [NaN, '0ms']])(
    '%j -> %s', (v, out) => expect(formatDurationMs(v)).toBe(out),
  );
});

describe('reward and token texts', () => {
  it.each([
    [0.123456, '0.1235'], [1.5, '1.5'], [12, '12'], [0, '0'], [-0.00001, '0'], [Infinity, '0'],
  ])('roundTrim(%j) -> %s', (v, out) => expect(roundTrim(v)).toBe(out));

  it.each([
    ['tokenBalance first', { ok: true, data: { tokenBalance: 2.5, totalEarned: 9 } }, '2.5'],
    ['totalEarned next', { ok: true, data: { totalEarned: 0.123456 } }, '0.1235'],
    ['decimal text', { ok: true, data: { totalEarned: '3.10000' } }, '3.1'],
    ['float noise', { ok: true, data: { totalEarned: 0.1 + 0.2 } }, '0.3'],
    ['same form as every token amount', { ok: true, data: { totalEarned: 1234.56789 } }, '1,234.5679'],
    ['an answer with an error keeps text', { ok: true, data: { totalEarned: 0 }, error: 'HTTP 401' }, null],
    ['neither gives 0', { ok: true, data: {} }, '0'],
    ['no data gives 0', { ok: true }, '0'],
    ['not ok keeps text', { ok: false, data: { totalEarned: 5 } }, null],
    ['null keeps text', null, null],
  ])('top bar reward: %s', (_n, answer, out) => expect(rewardTextFrom(answer, 'en-US')).toBe(out));

  it.each([
    ['1234.56789', '1,234.5679'], [0, '0'], ['x', '0'], [undefined, '0'], ['', '0'],
    [0.1 + 0.2, '0.3'], [0.30000000000000004, '0.3'], [12.345678, '12.3457'], [-0.00001, '0'], [0.00005, '0.0001'],
    [' 2.5 ', '2.5'], [Infinity, '0'], [null, '0'],
  ])('formatToken(%j) -> %s', (v, out) => expect(formatToken(v, 'en-US')).toBe(out));

  it.each([
    [{ ok: true, data: { balance: '0.0123456' } }, '0.0123'],
    [{ ok: true, data: { balance: '0' } }, '0'],
    [{ ok: true, data: { balance: 'n/a' } }, '0'],
    [{ ok: true, data: { balance: '' } }, null],
    [{ ok: true, data: {} }, null],
    [{ ok: false, data: { balance: '5' } }, null],
  ])('gas text %j -> %j', (answer, out) => expect(gasTextFrom(answer)).toBe(out));
});

describe('durations in seconds and time left', () => {
  it.each([
    [172800, '2d'], [5400, '2h'], [0, '—'], [-3, '—'], [59, '59s'], [90, '2m'], [86400, '1d'], [3600, '1h'], ['x', '—'],
  ])('formatSeconds(%j) -> %s', (s, out) => expect(formatSeconds(s)).toBe(out));

  const now = 1_700_000_000;
  it.each([
    ['1 day 1 hour 1 minute', now + 86400 + 3600 + 60, '1d 1h'],
    ['3660 s', now + 3660, '1h 1m'],
    ['59 s', now + 59, '0m'],
    ['exactly now', now, 'now'],
    ['in the past', now - 100, 'now'],
  ])('time left: %s', (_n, unlockAt, out) => expect(formatTimeLeft(unlockAt, now)).toBe(out));
});

describe('graphicsCardText', () => {
  const card = (c: Partial<GraphicsCard>): GraphicsCard => ({
    vendor: 'NVIDIA', name: 'NVIDIA GeForce RTX 4090', pciSlot: '', driver: '', integrated: false,
    memoryGb: 24, freeMemoryGb: null, temperatureC: null, ...c,
  });
  it.each([
    ['memory, free memory and temperature', { memoryGb: 24.0, freeMemoryGb: 23.0, temperatureC: 45.0 }, '24 GB · 23 GB free · 45 °C'],
    ['memory alone', {}, '24 GB'],
    ['free memory without a temperature', { freeMemoryGb: 20.25 }, '24 GB · 20.3 GB free'],
    ['a temperature without free memory, rounded to whole degrees', { temperatureC: 61.6 }, '24 GB · 62 °C'],
    ['nothing free is said as 0', { memoryGb: 7.8, freeMemoryGb: 0 }, '7.8 GB · 0 GB free'],
    ['a temperature just below zero is no "-0"', { temperatureC: -0.3 }, '24 GB · 0 °C'],
    ['own memory not known is not "0 GB"', { memoryGb: 0, temperatureC: 40 }, 'memory unknown · 40 °C'],
    ["a processor's graphics", { integrated: true, memoryGb: 0 }, 'integrated, shares system memory'],
    ["a processor's graphics with figures of its own still shares", { integrated: true, memoryGb: 2, freeMemoryGb: 1, temperatureC: 50 },
      'integrated, shares system memory'],
  ])('%s', (_n, c, out) => expect(graphicsCardText(card(c))).toBe(out));
});
