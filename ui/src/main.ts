import { createApp } from 'vue';
import { installBridge } from './bridge/adapter';
import App from './App.vue';
import { buildRouter } from './router';
import './styles/main.css';

// The bridge must exist before the router's first navigation asks for onboarding state.
installBridge();

const app = createApp(App);
app.use(buildRouter());
app.mount('#app');
