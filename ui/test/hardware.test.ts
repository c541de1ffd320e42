import { describe, expect, it } from 'vitest';
import { graphicsCardsOf } from '../src/lib/hardware';

// The two cards of a machine with a discrete and a processor's graphics, as the desktop sends them.
const AMD = {
  vendor: 'AMD', name: 'AMD Radeon RX 7900 XT/7900 XTX/7900 GRE/7900M', pciSlot: '0000:03:00.0',
  driver: 'amdgpu', integrated: false, memoryGb: 24.0, freeMemoryGb: 23.0, temperatureC: 45.0,
};
const IRIS = {
  vendor: 'Intel', name: 'Intel Iris Xe Graphics', pciSlot: '0000:00:02.0', driver: 'i915',
  integrated: true, memoryGb: 0, freeMemoryGb: null, temperatureC: null,
};

describe('graphics cards of a hardware answer', () => {
  it('reads every card in the order sent', () => {
    expect(graphicsCardsOf([AMD, IRIS])).toEqual([AMD, IRIS]);
  });

  it.each([
    ['an older program sends no list', undefined],
    ['null', null],
    ['a text', 'AMD Radeon'],
    ['an object', { 0: AMD }],
    ['an empty list', []],
    ['a list without one readable card', [null, 7, 'card', [AMD], { ...AMD, name: '' }]],
  ])('no cards: %s', (_n, cards) => {
    expect(graphicsCardsOf(cards)).toEqual([]);
  });

  it.each([
    ['no name', { ...AMD, name: undefined }],
    ['a name that is no text', { ...AMD, name: 42 }],
    ['a name of control characters only', { ...AMD, name: '\u0000\n\t ' }],
    ['integrated missing', { ...AMD, integrated: undefined }],
    ['integrated as a text', { ...AMD, integrated: 'false' }],
    ['memory as a text', { ...AMD, memoryGb: '24' }],
    ['negative memory', { ...AMD, memoryGb: -1 }],
    ['memory missing', { ...AMD, memoryGb: undefined }],
  ])('drops a card with %s and keeps the others', (_n, bad) => {
    expect(graphicsCardsOf([bad, IRIS, AMD])).toEqual([IRIS, AMD]);
  });

  it.each([
    ['free memory and temperature as texts read as not known',
      { freeMemoryGb: '23', temperatureC: 'hot' }, { freeMemoryGb: null, temperatureC: null }],
    ['negative free memory is not known; a temperature below zero is one',
      { freeMemoryGb: -2, temperatureC: -5 }, { freeMemoryGb: null, temperatureC: -5 }],
    ['free memory and temperature missing',
      { freeMemoryGb: undefined, temperatureC: undefined }, { freeMemoryGb: null, temperatureC: null }],
    ['vendor, slot and driver that are no text read as empty',
      { vendor: 3, pciSlot: null, driver: {} }, { vendor: '', pciSlot: '', driver: '' }],
    ['an empty slot and driver stay empty', { pciSlot: '', driver: '' }, { pciSlot: '', driver: '' }],
    ['a name with line breaks and controls is one printable line',
      { name: ' NVIDIA\nGeForce\u0007 RTX 4090 ' }, { name: 'NVIDIA GeForce RTX 4090' }],
    ['memory 0 of a card of its own stays 0 (not known)', { memoryGb: 0, freeMemoryGb: null }, { memoryGb: 0 }],
  ])('a discrete card: %s', (_n, given, expected) => {
    expect(graphicsCardsOf([{ ...AMD, ...given }])).toEqual([{ ...AMD, ...given, ...expected }]);
  });

  it("a processor's graphics has no memory of its own, whatever figures it carries", () => {
    expect(graphicsCardsOf([{ ...IRIS, memoryGb: 16, freeMemoryGb: 12, temperatureC: 51 }]))
      .toEqual([{ ...IRIS, temperatureC: 51 }]);
  });

  it('cuts a very long name', () => {
    const [card] = graphicsCardsOf([{ ...AMD, name: 'x'.repeat(5000) }]);
    expect(Array.from(card.name)).toHaveLength(200);
    expect(card.name.endsWith('…')).toBe(true);
  });
});
