// Display formatting shared by the pages. All functions are total: odd input gives a
// neutral text instead of throwing or printing "NaN".
import type { GraphicsCard } from './hardware';

const BYTE_UNITS = ['B', 'KB', 'MB', 'GB', 'TB'];

/** Byte size on base 1024 with one decimal ("1.5 GB"); 0, missing or negative is "0 B". */
export function formatBytes(value: unknown): string {
  const n = Number(value);
  if (value === null || value === undefined || !Number.isFinite(n) || n <= 0) return '0 B';
  // Clamp the unit index: fractions (a rate below 1 B/s) stay in bytes and huge values in TB.
  const i = Math.min(BYTE_UNITS.length - 1, Math.max(0, Math.floor(Math.log(n) / Math.log(1024))));
  return `${(n / Math.pow(1024, i)).toFixed(1)} ${BYTE_UNITS[i]}`;
}

/** The figures shown under a download's bar, beside its speed. */
export interface DownloadFigures {
  /** "42%"; "" when the total size is not known. */
  percent: string;
  /** "50.0 MB / 200.0 MB"; only the bytes received ("50.0 MB") when the total is not known. */
  bytes: string;
}

/**
 * The figures of a download that has received `completed` of `total` bytes (0: size not known).
 * `percent` is the sender's own figure where it gives one (a model pull does); otherwise it is
 * the whole percent received, rounded down so that 100% means every byte. Always 0 to 100.
 */
export function downloadFigures(completed: unknown, total: unknown, percent?: unknown): DownloadFigures {
  const done = Math.max(0, Number(completed) || 0);
  const size = Math.max(0, Number(total) || 0);
  if (size === 0) return { percent: '', bytes: formatBytes(done) };
  const given = Number(percent);
  const p = percent !== undefined && percent !== null && Number.isFinite(given) ? given : (done * 100) / size;
  return {
    percent: `${Math.trunc(Math.max(0, Math.min(100, p)))}%`,
    bytes: `${formatBytes(done)} / ${formatBytes(size)}`,
  };
}

/** Model size text on the Settings page: `sizeHuman`, else bytes; "" when unknown. */
export function modelSizeText(model: { size?: unknown; sizeHuman?: unknown }): string {
  if (typeof model.sizeHuman === 'string' && model.sizeHuman !== '') return model.sizeHuman;
  const n = Number(model.size);
  if (!Number.isFinite(n) || n <= 0) return '';
  return formatBytes(n);
}

/** Short duration: "1.5s" from 1000 ms up, whole "ms" below. */
export function formatDurationMs(ms: unknown): string {
  const n = Number(ms);
  if (!Number.isFinite(n)) return '0ms';
  if (n >= 1000) return `${(n / 1000).toFixed(1)}s`;
  return `${Math.round(n)}ms`;
}

/** Rounds to `places` decimals and drops trailing zeros: 1.50000 -> "1.5", 12 -> "12". */
export function roundTrim(value: unknown, places = 4): string {
  const n = Number(value);
  if (!Number.isFinite(n)) return '0';
  const s = String(Number(n.toFixed(places)));
  return s === '-0' ? '0' : s;
}

/** Reward text of the top bar from a reward-statistics answer, or null to keep the old text. */
export function rewardTextFrom(answer: unknown, locale?: string): string | null {
  if (typeof answer !== 'object' || answer === null) return null;
  const a = answer as Record<string, any>;
  // An answer that carries an error is a failed load whose 0 is no balance: keep the last text.
  if (a.ok !== true || (typeof a.error === 'string' && a.error !== '')) return null;
  const data = typeof a.data === 'object' && a.data !== null ? a.data : {};
  const pick = [data.tokenBalance, data.totalEarned].find((v) => v !== undefined && v !== null && v !== '');
  return formatToken(pick ?? 0, locale);
}

/**
 * The one text of a reward-token amount, wherever one is shown: the user's locale with at most
 * 4 decimals (0.30000000000000004 reads 0.3); "0" when it is not a finite number or rounds to
 * nothing (never "-0").
 */
export function formatToken(value: unknown, locale?: string): string {
  if (value === null || value === undefined || value === '') return '0';
  const n = typeof value === 'string' ? Number(value.trim()) : Number(value);
  if (!Number.isFinite(n) || Math.abs(n) < 0.00005) return '0';
  return n.toLocaleString(locale, { maximumFractionDigits: 4 });
}

/** Duration in seconds, rounded to its largest unit: "2d", "2h", "5m", "30s"; "—" when <= 0. */
export function formatSeconds(seconds: unknown): string {
  const s = Number(seconds);
  if (!Number.isFinite(s) || s <= 0) return '—';
  if (s >= 86400) return `${Math.round(s / 86400)}d`;
  if (s >= 3600) return `${Math.round(s / 3600)}h`;
  if (s >= 60) return `${Math.round(s / 60)}m`;
  return `${Math.round(s)}s`;
}

/** Time left until `unlockAt` (seconds since the epoch): "now", "1d 1h", "1h 1m", "0m". */
export function formatTimeLeft(unlockAt: number, now: number): string {
  const left = Math.max(0, Math.floor(Number(unlockAt) - Number(now)) || 0);
  if (left === 0) return 'now';
  const d = Math.floor(left / 86400);
  const h = Math.floor((left % 86400) / 3600);
  const m = Math.floor((left % 3600) / 60);
  if (d > 0) return `${d}d ${h}h`;
  if (h > 0) return `${h}h ${m}m`;
  return `${m}m`;
}

/** Gas text of the Wallet page from a native-balance answer, or null to keep the old text. */
export function gasTextFrom(answer: unknown): string | null {
  if (typeof answer !== 'object' || answer === null) return null;
  const a = answer as Record<string, any>;
  if (a.ok !== true || typeof a.data !== 'object' || a.data === null) return null;
  const bal = a.data.balance;
  if (bal === undefined || bal === null || bal === '') return null;
  const n = Number(bal);
  return Number.isFinite(n) && n > 0 ? roundTrim(n, 4) : '0';
}

function toDate(ts: unknown): Date | null {
  if (ts === null || ts === undefined || ts === '') return null;
  const d = new Date(typeof ts === 'number' || typeof ts === 'string' ? ts : String(ts));
  return Number.isNaN(d.getTime()) ? null : d;
}

/** Local time of day for a task or log time stamp; "—" when it cannot be read. */
export function formatTime(ts: unknown): string {
  const d = toDate(ts);
  return d ? d.toLocaleTimeString() : '—';
}

/** Local date and time; "—" when it cannot be read. */
export function formatDateTime(ts: unknown): string {
  const d = toDate(ts);
  return d ? d.toLocaleString() : '—';
}

/** Local date; "" when it cannot be read. */
export function formatDate(ts: unknown): string {
  const d = toDate(ts);
  return d ? d.toLocaleDateString() : '';
}

/**
 * What a graphics card line says beside the card's name: its own memory, then what of it is
 * free and its temperature where known ("24 GB · 23 GB free · 45 °C"); a processor's graphics
 * has no memory of its own to tell.
 */
export function graphicsCardText(card: GraphicsCard): string {
  if (card.integrated) return 'integrated, shares system memory';
  const known = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);
  const parts = [known(card.memoryGb) && card.memoryGb > 0 ? `${roundTrim(card.memoryGb, 1)} GB` : 'memory unknown'];
  if (known(card.freeMemoryGb) && card.freeMemoryGb >= 0) parts.push(`${roundTrim(card.freeMemoryGb, 1)} GB free`);
  if (known(card.temperatureC)) parts.push(`${roundTrim(card.temperatureC, 0)} °C`);
  return parts.join(' · ');
}
