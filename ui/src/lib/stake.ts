export interface StakeInfo {
  enabled: boolean;
  freeMode: boolean;
  amount: string;
  unstakeAmount: string;
  unstakeRequestTime: number;
  unstakeUnlockAt: number;
  isEligible: boolean;
  minimumStake: string;
  unstakeCooldownSeconds: number;
  tokenBalance: string;
  allowance: string;
  walletAddress: string | null;
}

export function initialStakeInfo(): StakeInfo {
  return {
    enabled: false,
    freeMode: true,
    amount: '0',
    unstakeAmount: '0',
    unstakeRequestTime: 0,
    unstakeUnlockAt: 0,
    isEligible: true,
    minimumStake: '0',
    unstakeCooldownSeconds: 0,
    tokenBalance: '0',
    allowance: '0',
    walletAddress: null,
  };
}

export function hasPendingUnstake(info: StakeInfo): boolean {
  return Number(info.unstakeRequestTime) > 0;
}

export function isClaimable(info: StakeInfo, nowSec: number): boolean {
  return hasPendingUnstake(info) && nowSec >= Number(info.unstakeUnlockAt);
}

function amountWithin(amount: unknown, limit: unknown): boolean {
  if (amount === null || amount === undefined || String(amount).trim() === '') return false;
  const n = Number(amount);
  const max = Number(limit);
  return Number.isFinite(n) && n > 0 && Number.isFinite(max) && n <= max;
}

/** A stake amount is a finite number above 0 and not above the wallet's token balance. */
export function stakeAllowed(amount: unknown, info: StakeInfo): boolean {
  return amountWithin(amount, info.tokenBalance);
}

/** An unstake amount is a finite number above 0 and not above the staked amount. */
export function unstakeAllowed(amount: unknown, info: StakeInfo): boolean {
  return amountWithin(amount, info.amount);
}
