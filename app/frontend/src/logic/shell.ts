// What the gate, header and sidebar show, from the shared state.
import type { Screen } from '../screens/registry';
import type { Account, HelperState, InstallState, NetworkInfo, SignIn } from '../types';
import { notAdmitted } from './errors';

export type { Screen };

const kGateProblems = new Set(['no_team', 'choose_team', 'not_a_member']);

export function showsAccountScreens(account: Account): boolean {
  return !account.loaded || !account.signedIn || kGateProblems.has(account.problem);
}

export type AccountPanel = 'checking' | 'signin' | 'waiting' | 'team' | 'noteam';

export function accountPanelOf(account: Account, signin: SignIn): AccountPanel {
  if (!account.loaded) return 'checking';
  if (!account.signedIn) return signin.state === 'waiting' ? 'waiting' : 'signin';
  if (account.problem === 'choose_team') return 'team';
  return 'noteam';
}

export const kPanelBands: Record<AccountPanel, string> = {
  checking: 'STARTING',
  signin: 'SIGN IN',
  waiting: 'SIGN IN',
  team: 'TEAM',
  noteam: 'NO TEAM',
};

export function initialScreen(onboarded: string | null): Screen {
  return onboarded === '1' ? 'overview' : 'add-phone';
}

// Leaving the account screens (a new sign-in, a team chosen) starts the shell afresh on the initial
// screen rather than on the one the previous session was left on; null when nothing changes.
export function screenOnOpening(was_gated: boolean, gated: boolean, onboarded: string | null): Screen | null {
  return was_gated && !gated ? initialScreen(onboarded) : null;
}

export type Tone = 'ok' | 'accent' | 'warn' | 'bad' | 'idle' | 'faint';

export function routingPill(helper: HelperState): { text: string; tone: Tone } {
  if (!helper.connected) return { text: 'OFFLINE', tone: 'bad' };
  // A helper that refuses this user does not say whether it routes.
  if (notAdmitted(helper)) return { text: 'NO ACCESS', tone: 'warn' };
  return helper.running ? { text: 'ROUTING', tone: 'ok' } : { text: 'STANDBY', tone: 'warn' };
}

export function fleetCount(account: Account, helper: HelperState): number {
  const lanes = account.lanes?.length ?? 0;
  return lanes || (helper.phones?.length ?? 0);
}

export function sidebarTitle(account: Account, net: NetworkInfo, computer_title: string): string {
  return account.team?.name || net.host || computer_title;
}

export function sidebarStatus(account: Account, install: InstallState, helper: HelperState): { text: string; tone: Tone } {
  if (account.problem === 'offline') return { text: "Can't reach Tarnwick", tone: 'warn' };
  if (notAdmitted(helper)) return { text: 'Helper not admitting you', tone: 'warn' };
  if (install.installed && helper.connected) return { text: 'Helper connected', tone: 'ok' };
  if (install.installed) return { text: 'Helper ready', tone: 'warn' };
  return { text: 'Helper not installed', tone: 'faint' };
}

// "[ 01 / 03 ]"
export function bandNumber(n: number, count: number): string {
  const two = (v: number) => String(v).padStart(2, '0');
  return `[ ${two(n)} / ${two(count)} ]`;
}

// When the account's lanes become non-zero before onboarding was recorded: record it, and open the
// Overview unless the user is part-way through the wizard (the lane is the one it just reserved).
export function onLanesChanged(lanes: number, onboarded: string | null, wizard_busy: boolean): { mark: boolean; overview: boolean } {
  const mark = lanes > 0 && onboarded === null;
  return { mark, overview: mark && !wizard_busy };
}
