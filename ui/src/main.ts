import { createApp } from 'vue';
import { installBridge } from './bridge/adapter';
import App from './App.vue';
import { buildRouter } from './router';
import './styles/main.css';

// The bridge must exist before the router's first navigation asks for onboarding state.
installBridge();

const router = buildRouter();
const app = createApp(App);
app.use(router);
// Mount once the first location is resolved, so the first page appears at once instead of
// cross-fading in from an empty view.
void router.isReady().then(() => app.mount('#app'));
