// The figures the pages show: one token format everywhere, and failed loads that say so.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { NORMAL, openPage, serveBundle, shot, texts, waitText } from './helpers.mjs';

const server = serveBundle();

test('token amounts: the top bar, the wallet and both task lists write a float sum the same way', async () => {
  const scenario = () => {
    const f = window.__fakeNative;
    const sum = 0.1 + 0.2; // 0.30000000000000004
    f.handlers.wallet_get_reward_stats = () => ({ ok: true, data: { totalEarned: sum, avgReward: sum, completedTasks: 1 } });
    f.handlers.dashboard_get_recent_tasks = () => ({
      tasks: [
        { id: 'sum-task', taskType: 'chat', status: 'completed', processingTimeMs: 700, rewardAmount: sum, completedAt: new Date().toISOString() },
        { id: 'tiny-task', taskType: 'chat', status: 'completed', processingTimeMs: 700, rewardAmount: 0.00001, completedAt: new Date().toISOString() },
      ],
      stats: {},
    });
  };
  const s = await openPage(server, { scenario });
  const { page } = s;
  try {
    await waitText(page, '[data-test=reward]', '0.3 ZVK');
    await waitText(page, '[data-test=recent-tasks] [data-test=task-reward]', '+0.3 ZVK');
    assert.equal((await texts(page, '[data-test=recent-tasks] [data-test=task-reward]')).length, 1, 'a reward that rounds to nothing is not shown');

    await page.click('[data-test="nav-Tasks"]');
    await waitText(page, '[data-test=task-reward]', '+0.3 ZVK');

    await page.click('[data-test="nav-Wallet"]');
    await waitText(page, '[data-test=total-earned]', '0.3');
    await waitText(page, '[data-test=avg-reward]', '0.3 ZVK');
    await shot(page, 'wallet-earnings', NORMAL, '[data-test=earnings]');
    const body = await page.evaluate(() => document.body.innerText);
    assert.ok(!body.includes('0.30000000000000004'), 'no unrounded amount anywhere');
    s.assertClean();
  } finally {
    await s.close();
  }
});

test('metrics: a sample that takes longer than the period gets no second request beside it', async () => {
  const scenario = () => {
    const f = window.__fakeNative;
    f.inFlight = 0;
    f.mostInFlight = 0;
    f.handlers.dashboard_get_system_metrics = async () => {
      f.mostInFlight = Math.max(f.mostInFlight, ++f.inFlight);
      const cpu = f.callsOf('dashboard_get_system_metrics').length === 2 ? await f.hold('sample') : 10;
      f.inFlight--;
      return { cpuPercent: cpu, cpuCores: 8, memoryTotalGb: 16, memoryUsedGb: 4, memoryPercent: 25 };
    };
  };
  const s = await openPage(server, { scenario, hash: '#/metrics', clock: true });
  const { page, fake } = s;
  const calls = () => page.evaluate(() => window.__fakeNative.callsOf('dashboard_get_system_metrics').length);
  try {
    await waitText(page, '[data-test=cpu-percent]', '10%');
    await page.clock.fastForward(5000);
    await fake.waitHold('sample');
    // The second sample hangs for four periods.
    for (let i = 0; i < 4; i++) await page.clock.fastForward(5000);
    assert.equal(await calls(), 2, 'no request while one is open');
    await fake.release('sample', 55);
    await waitText(page, '[data-test=cpu-percent]', '55%');
    await page.clock.fastForward(4000);
    assert.equal(await calls(), 2, 'the next one comes a full period after the answer');
    await page.clock.fastForward(1000);
    await page.waitForFunction(() => window.__fakeNative.callsOf('dashboard_get_system_metrics').length === 3, null, { timeout: 10_000 });
    await waitText(page, '[data-test=cpu-percent]', '10%');
    assert.equal(await page.evaluate(() => window.__fakeNative.mostInFlight), 1);
    s.assertClean();
  } finally {
    await s.close();
  }
});
