import { createRouter, createWebHashHistory, type RouteRecordRaw } from 'vue-router';
import Dashboard from './pages/Dashboard.vue';
import Onboarding from './pages/Onboarding.vue';
import Wallet from './pages/Wallet.vue';
import Metrics from './pages/Metrics.vue';
import Tasks from './pages/Tasks.vue';
import Logs from './pages/Logs.vue';
import Settings from './pages/Settings.vue';
import { getBridge, isRecord, withDeadline } from './lib/ipc';

/**
 * How long a navigation waits for the onboarding state. The answer is a read of the local
 * configuration; when it does not come (a lost reply, a busy native side) the window must not
 * stay blank or its side bar dead.
 */
export const GUARD_DEADLINE_MS = 3000;

const routes: RouteRecordRaw[] = [
  { path: '/', name: 'Dashboard', component: Dashboard },
  { path: '/onboarding', name: 'Onboarding', component: Onboarding },
  { path: '/wallet', name: 'Wallet', component: Wallet },
  { path: '/metrics', name: 'Metrics', component: Metrics },
  { path: '/tasks', name: 'Tasks', component: Tasks },
  { path: '/logs', name: 'Logs', component: Logs },
  { path: '/settings', name: 'Settings', component: Settings },
  { path: '/:pathMatch(.*)*', redirect: '/' },
];

export function buildRouter() {
  const router = createRouter({ history: createWebHashHistory(), routes });

  // A user whose onboarding is not completed is sent to the wizard. Without a bridge,
  // without an answer in time, or when the call fails, the navigation goes ahead.
  router.beforeEach(async (to) => {
    if (to.name === 'Onboarding') return true;
    const bridge = getBridge();
    if (!bridge) return true;
    try {
      const answer = await withDeadline(bridge.invoke('onboarding:getState'), GUARD_DEADLINE_MS);
      if (answer === undefined) console.warn(`[Router] no onboarding state within ${GUARD_DEADLINE_MS} ms; navigating on`);
      if (isRecord(answer) && answer.completed !== true) return '/onboarding';
    } catch {
      /* navigation proceeds */
    }
    return true;
  });
  return router;
}
