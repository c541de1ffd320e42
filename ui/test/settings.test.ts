import { describe, expect, it } from 'vitest';
import { isChanged, isSelected, saveStatusText, setDefaultModel, toggleModel } from '../src/lib/settings';
import { hasPendingUnstake, initialStakeInfo, isClaimable, stakeAllowed, unstakeAllowed } from '../src/lib/stake';

describe('model selection', () => {
  it.each([
    ['checking llama2:latest on an empty selection adds llama2, no default',
      { selected: [], defaultModel: null }, 'llama2:latest', { selected: ['llama2'], defaultModel: null }],
    ['unchecking it again removes llama2',
      { selected: ['llama2'], defaultModel: null }, 'llama2:latest', { selected: [], defaultModel: null }],
    ['exact name removed',
      { selected: ['llama2:latest', 'qwen'], defaultModel: 'qwen' }, 'llama2:latest', { selected: ['qwen'], defaultModel: 'qwen' }],
    ['unchecking the default makes the first selected the default',
      { selected: ['a', 'b', 'c'], defaultModel: 'b' }, 'b', { selected: ['a', 'c'], defaultModel: 'a' }],
    ['emptying the selection clears the default',
      { selected: ['a'], defaultModel: 'a' }, 'a', { selected: [], defaultModel: null }],
    ['default given with :latest stays while its bare name is selected',
      { selected: ['llama2'], defaultModel: 'llama2:latest' }, 'qwen:7b', { selected: ['llama2', 'qwen:7b'], defaultModel: 'llama2:latest' }],
    ['tagged name other than latest kept as is',
      { selected: [], defaultModel: null }, 'qwen2.5:3b', { selected: ['qwen2.5:3b'], defaultModel: null }],
  ])('%s', (_n, sel, name, out) => {
    expect(toggleModel(sel, name)).toEqual(out);
  });

  it.each([
    ['selected non-default', { selected: ['a', 'llama2'], defaultModel: 'a' }, 'llama2:latest', { selected: ['a', 'llama2'], defaultModel: 'llama2' }],
    ['exact name selected', { selected: ['a', 'm:latest'], defaultModel: 'a' }, 'm:latest', { selected: ['a', 'm:latest'], defaultModel: 'm:latest' }],
    ['not selected yet is added bare', { selected: ['a'], defaultModel: 'a' }, 'x:latest', { selected: ['a', 'x'], defaultModel: 'x' }],
  ])('set default: %s', (_n, sel, name, out) => expect(setDefaultModel(sel, name)).toEqual(out));

  it.each([
    ['same selection in another order, same default', ['b', 'a'], 'a', ['a', 'b'], 'a', false],
    ['default differs', ['a', 'b'], 'b', ['a', 'b'], 'a', true],
    ['one model more', ['a', 'b', 'c'], 'a', ['a', 'b'], 'a', true],
    ['a|b against a joined name cannot collide', ['a|b'], null, ['a', 'b'], null, true],
    ['both empty', [], null, [], null, false],
  ])('changed: %s', (_n, sel, def, saved, savedDef, out) => {
    expect(isChanged({ selected: sel, defaultModel: def }, { selected: saved, defaultModel: savedDef })).toBe(out);
  });

  it('matches names with and without :latest', () => {
    expect(isSelected('llama2:latest', ['llama2'])).toBe(true);
    expect(isSelected('llama2', ['llama2:latest'])).toBe(false);
    expect(isSelected('qwen:7b', ['qwen'])).toBe(false);
  });

  it.each([
    ['success', '', 'Saved · re-registered with the network.'],
    ['partial', '', 'Saved locally. Network re-registration pending.'],
    ['partial', 'backend unreachable', 'Saved locally. Network re-registration pending: backend unreachable'],
    ['error', 'Save failed', 'Save failed: Save failed'],
    ['idle', '', 'Changes apply to future incoming tasks once saved.'],
  ] as const)('status line %s', (st, err, out) => expect(saveStatusText(st, err)).toBe(out));
});

describe('stake rules', () => {
  const info = { ...initialStakeInfo(), freeMode: false, amount: '10', tokenBalance: '25.5' };
  it.each([
    ['5', true], ['25.5', true], ['25.51', false], ['0', false], ['-1', false], ['abc', false], ['', false],
    [' ', false], ['Infinity', false], [3, true],
  ])('stake %j allowed: %s', (amount, ok) => expect(stakeAllowed(amount, info)).toBe(ok));

  it.each([['10', true], ['10.01', false], ['0.01', true], ['0', false]])('unstake %j allowed: %s', (amount, ok) =>
    expect(unstakeAllowed(amount, info)).toBe(ok));

  it('pending and claimable follow the request and unlock times', () => {
    const pending = { ...info, unstakeRequestTime: 100, unstakeUnlockAt: 200 };
    expect(hasPendingUnstake(info)).toBe(false);
    expect(hasPendingUnstake(pending)).toBe(true);
    expect(isClaimable(pending, 199)).toBe(false);
    expect(isClaimable(pending, 200)).toBe(true);
    expect(isClaimable({ ...info, unstakeUnlockAt: 0 }, 500)).toBe(false);
  });
});
