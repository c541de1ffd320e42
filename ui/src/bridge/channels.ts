// Channel names the pages use, mapped to the native command each one reaches.
// Pages never name native commands; anything not listed here is an unknown channel.
export const CHANNEL_MAP: Readonly<Record<string, string>> = Object.freeze({
  'agent:ping': 'agent_ping',
  'agent:getStatus': 'agent_get_status',
  'agent:getCurrentState': 'agent_get_current_state',
  'agent:reloadAuth': 'agent_ping',
  // Answers {ok: true} once a new start or connection attempt has begun, or rejects.
  'agent:reconnect': 'agent_reconnect',
  // The values the agent runs with: {maxConcurrentTasks, taskTimeoutSeconds,
  // heartbeatIntervalSeconds, backendUrl, agentRunning}.
  'agent:getRuntimeConfig': 'agent_get_runtime_config',
  // Start at login: {enabled}; the setter takes {enabled: boolean} and answers {enabled} as the
  // entry was left, or rejects with the reason (a folder that cannot be written).
  'agent:getAutostart': 'agent_get_autostart',
  'agent:setAutostart': 'agent_set_autostart',
  // The work gate. Each answers the state {paused, manual, reason, since, unreadable,
  // conditions} or rejects with the reason; changes also arrive as the "work:state" agent event.
  // Pause and resume work whether or not the agent is connected; the operator's pause lasts
  // until resumed or the program ends.
  'agent:getWorkState': 'agent_get_work_state',
  'agent:pause': 'agent_pause',
  'agent:resume': 'agent_resume',
  // Takes the whole set of conditions {schedule, pauseOnBattery, userIdleMinutes, maxCpuLoad,
  // maxGpuTemperature}, kept in the configuration; rejects a value out of its rules or a
  // configuration that cannot be written.
  'agent:saveWorkConditions': 'agent_save_work_conditions',
  'onboarding:getState': 'onboarding_get_state',
  'onboarding:login': 'onboarding_login',
  'onboarding:registerAccount': 'onboarding_register_account',
  // Both hardware commands answer {cpu, memory, gpu, gpuMemory, cards}: `gpu` and `gpuMemory`
  // (GB) are the first card that is not a processor's ("None" and 0 without one); `cards` lists
  // every card as {vendor, name, pciSlot, driver, integrated, memoryGb, freeMemoryGb,
  // temperatureC} (the last two null when not known). An older program sends no `cards`.
  'onboarding:getHardware': 'onboarding_get_hardware',
  'onboarding:getHardwareSpecs': 'onboarding_get_hardware',
  'onboarding:checkOllama': 'onboarding_check_ollama',
  'onboarding:recommendModels': 'onboarding_recommend_models',
  'onboarding:pullModel': 'onboarding_pull_model',
  'onboarding:installEngine': 'onboarding_install_engine',
  // Start the installed engine that is not running; answers {success} or {success: false,
  // error} once the engine answers or the start has given up (about 15 s at most).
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
  // The Settings page needs the advertised models beside the installed ones.
  'models:list': 'models_overview',
  'models:saveSupported': 'models_save_supported',
});

/** Native command for a channel, or null when the channel is unknown. */
export function commandFor(channel: string): string | null {
  return Object.prototype.hasOwnProperty.call(CHANNEL_MAP, channel) ? CHANNEL_MAP[channel] : null;
}

export type JsonObject = Record<string, unknown>;

/**
 * Builds the argument object for a native command from the first argument only.
 * Objects go through a JSON round trip so that only JSON data crosses to the native
 * side (functions and undefined members disappear); a text is wrapped as `model`
 * for the pull command and as `value` for every other command.
 */
export function buildArgs(command: string, args: readonly unknown[]): unknown {
  const first = args[0];
  if (typeof first === 'string') {
    return command === 'onboarding_pull_model' ? { model: first } : { value: first };
  }
  if (typeof first === 'object' && first !== null) {
    return JSON.parse(JSON.stringify(first));
  }
  return {};
}
