// The graphics cards of a hardware answer ("onboarding:getHardwareSpecs",
// "dashboard:getHardwareSpecs"). The answer comes from outside the page: a card that cannot be
// read is left out, and a list that cannot be read is no list.
import { isRecord } from './ipc';
import { printableText } from './text';

/** One graphics card of the machine, of any maker. */
export interface GraphicsCard {
  /** "AMD", "Intel" or "NVIDIA"; "" when not said. */
  vendor: string;
  name: string;
  /** "0000:03:00.0"; "" when not known. */
  pciSlot: string;
  /** The kernel driver bound to it ("amdgpu"); "" when none or not known. */
  driver: string;
  /** A processor's graphics that shares system memory: it has no memory of its own, so its
   * `memoryGb` is 0 and its `freeMemoryGb` null. */
  integrated: boolean;
  /** The card's own memory in GB; 0 when not known. */
  memoryGb: number;
  /** GB of its own memory still free; null when not known. */
  freeMemoryGb: number | null;
  temperatureC: number | null;
}

/** Longest card name kept; the page cuts it shorter and shows the whole in a tooltip. */
const MAX_NAME = 200;

const text = (v: unknown) => printableText(v, '');

function amountOrNull(v: unknown): number | null {
  return typeof v === 'number' && Number.isFinite(v) && v >= 0 ? v : null;
}

/**
 * One card, or null when the entry is not a card: no printable name, no `integrated` flag or
 * no memory figure (the line shown for a card rests on these). The other members only add to
 * the line and read as not known when they cannot be read.
 */
function cardOf(v: unknown): GraphicsCard | null {
  if (!isRecord(v)) return null;
  const name = printableText(v.name, '', MAX_NAME);
  const memoryGb = amountOrNull(v.memoryGb);
  if (name === '' || typeof v.integrated !== 'boolean' || memoryGb === null) return null;
  const temperature = v.temperatureC;
  return {
    vendor: text(v.vendor),
    name,
    pciSlot: text(v.pciSlot),
    driver: text(v.driver),
    integrated: v.integrated,
    memoryGb: v.integrated ? 0 : memoryGb,
    freeMemoryGb: v.integrated ? null : amountOrNull(v.freeMemoryGb),
    temperatureC: typeof temperature === 'number' && Number.isFinite(temperature) ? temperature : null,
  };
}

/**
 * The cards of a hardware answer's `cards` member, in the answer's order. Empty when the member
 * is missing (a program that does not list cards), is no list, or holds no readable card: the
 * pages then show the answer's `gpu` and `gpuMemory` as before.
 */
export function graphicsCardsOf(cards: unknown): GraphicsCard[] {
  if (!Array.isArray(cards)) return [];
  const out: GraphicsCard[] = [];
  for (const entry of cards) {
    const card = cardOf(entry);
    if (card) out.push(card);
  }
  return out;
}
