import { describe, expect, it } from 'vitest';
import { CHANNEL_MAP, buildArgs, commandFor } from '../src/bridge/channels';

describe('channel map', () => {
  it('maps every channel to its command and nothing else', () => {
    expect(CHANNEL_MAP).toEqual({
      'agent:ping': 'agent_ping',
      'agent:getStatus': 'agent_get_status',
      'agent:getCurrentState': 'agent_get_current_state',
      'agent:reloadAuth': 'agent_ping',
      'agent:reconnect': 'agent_reconnect',
      'agent:getRuntimeConfig': 'agent_get_runtime_config',
      'agent:getAutostart': 'agent_get_autostart',
      'agent:setAutostart': 'agent_set_autostart',
      'agent:getWorkState': 'agent_get_work_state',
      'agent:pause': 'agent_pause',
      'agent:resume': 'agent_resume',
      'agent:saveWorkConditions': 'agent_save_work_conditions',
      'onboarding:getState': 'onboarding_get_state',
      'onboarding:login': 'onboarding_login',
      'onboarding:registerAccount': 'onboarding_register_account',
      'onboarding:getHardware': 'onboarding_get_hardware',
      'onboarding:getHardwareSpecs': 'onboarding_get_hardware',
      'onboarding:checkOllama': 'onboarding_check_ollama',
      'onboarding:recommendModels': 'onboarding_recommend_models',
      'onboarding:pullModel': 'onboarding_pull_model',
      'onboarding:installEngine': 'onboarding_install_engine',
      'onboarding:startEngine': 'onboarding_start_engine',
      'onboarding:complete': 'onboarding_complete',
      'wallet:getNativeBalance': 'wallet_get_native_balance',
      'wallet:requestFaucetGas': 'wallet_request_faucet_gas',
      'wallet:getInfo': 'wallet_get_info',
      'wallet:getRewardStats': 'wallet_get_reward_stats',
      'wallet:getStakeInfo': 'wallet_get_stake_info',
      'dashboard:getHardwareSpecs': 'dashboard_get_hardware_specs',
      'dashboard:getSystemMetrics': 'dashboard_get_system_metrics',
      'dashboard:getOllamaStatus': 'dashboard_get_ollama_status',
      'dashboard:startEngine': 'dashboard_start_engine',
      'dashboard:getRecentTasks': 'dashboard_get_recent_tasks',
      'models:list': 'models_overview',
      'models:saveSupported': 'models_save_supported',
    });
  });

  it.each([
    ['wallet:stake'],
    ['wallet:exportKey'],
    ['wallet:importKey'],
    ['agent:start'],
    ['toString'],
    ['__proto__'],
    [''],
  ])('%j is unknown', (channel) => {
    expect(commandFor(channel)).toBeNull();
  });
});

describe('buildArgs', () => {
  const fn = () => 1;
  it.each([
    ['pull text becomes model', 'onboarding_pull_model', ['llama2'], { model: 'llama2' }],
    ['other text becomes value', 'wallet_get_info', ['5'], { value: '5' }],
    ['empty text is still a text', 'models_list', [''], { value: '' }],
    ['no argument', 'agent_ping', [], {}],
    ['only the first argument counts', 'onboarding_pull_model', ['a', 'b'], { model: 'a' }],
    ['null', 'agent_ping', [null], {}],
    ['number', 'agent_ping', [5], {}],
    ['boolean', 'agent_ping', [true], {}],
    ['function', 'agent_ping', [fn], {}],
    ['undefined and function members dropped', 'models_save_supported',
      [{ supportedModels: ['a'], activeModel: null, skip: undefined, f: fn, nested: { g: fn, n: 1 } }],
      { supportedModels: ['a'], activeModel: null, nested: { n: 1 } }],
    ['date becomes its JSON text', 'onboarding_complete', [{ at: new Date(0) }], { at: '1970-01-01T00:00:00.000Z' }],
  ])('%s', (_name, command, args, expected) => {
    const out = buildArgs(command, args);
    expect(out).toEqual(expected);
  });

  it('deep-copies objects so later changes do not reach the native side', () => {
    const hw = { cpu: 'x', inner: { memory: 8 } };
    const out = buildArgs('onboarding_recommend_models', [hw]) as any;
    hw.inner.memory = 99;
    expect(out.inner.memory).toBe(8);
  });
});
