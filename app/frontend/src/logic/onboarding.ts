// The add-phone wizard's rules: which steps show, the companion link, when a phone counts as linked.
import type { NetworkInfo } from '../types';
import type { LaneRow } from './lanes';
import type { PlatformTexts } from './platform';

export const kSteps = ['Welcome', 'Helper', 'Network', 'Connect', 'Install app', 'Verify'] as const;
export type Step = 0 | 1 | 2 | 3 | 4 | 5;

export interface Snapshot {
  installed: boolean;
  running: boolean;
}

export function visibleSteps(snapshot: Snapshot): Step[] {
  return ([0, 1, 2, 3, 4, 5] as Step[]).filter((s) => !(s === 1 && snapshot.installed) && !(s === 2 && snapshot.running));
}

// The step at a position; past the end means the last one.
export function stepAt(steps: Step[], position: number): Step {
  return steps[Math.min(Math.max(position, 0), steps.length - 1)];
}

export function welcomeCaption(snapshot: Snapshot): string {
  if (snapshot.installed && snapshot.running) return 'HELPER INSTALLED · GATEWAY LIVE · STRAIGHT TO THE PHONE';
  if (snapshot.installed) return 'HELPER ALREADY INSTALLED';
  if (snapshot.running) return 'GATEWAY ALREADY LIVE';
  return '';
}

export function prefixOf(net: Pick<NetworkInfo, 'prefix'>): number {
  return net.prefix || 24;
}

// The companion page for the phone, with the values it should be set to.
export function onboardingLink(net: NetworkInfo): string {
  const query = new URLSearchParams([
    ['gw', net.gateway],
    ['dns', net.dns],
    ['mask', net.mask],
    ['ip', net.phoneIp || ''],
    ['prefix', String(prefixOf(net))],
  ]);
  return `${net.buddy}/onboarding?${query.toString()}`;
}

// Linked: the reserved phone's row is active and its traffic is newer than this visit's reservation
// (or the Verify step when nothing was reserved), with a second of slack for clock rounding.
export function isLinked(row: LaneRow | undefined, verify_time: number, reserved_time: number): boolean {
  if (!row || row.status !== 'active') return false;
  const since = reserved_time ? Math.min(verify_time, reserved_time) : verify_time;
  return row.lastSeen > since - 1000;
}

export const kInstallPills: Record<string, { pill: string; tone: 'ok' | 'warn' | 'idle' }> = {
  enabled: { pill: 'ENABLED', tone: 'ok' },
  requiresApproval: { pill: 'NEEDS APPROVAL', tone: 'warn' },
  notFound: { pill: 'NOT FOUND', tone: 'idle' },
  unsupported: { pill: 'UNSUPPORTED', tone: 'idle' },
};

// A helper started by hand answers without the service manager having it.
export function installPill(status: string, by_hand = false): { pill: string; tone: 'ok' | 'warn' | 'idle' } {
  if (by_hand) return { pill: 'RUNS BY HAND', tone: 'ok' };
  return Object.prototype.hasOwnProperty.call(kInstallPills, status)
    ? kInstallPills[status]
    : { pill: 'NOT INSTALLED', tone: 'idle' };
}

// Whether "Install helper" can do anything: not while it is installed or waits for approval, and not
// where nothing could install it (no service manager, a system too old).
export function offersInstall(install: { status: string; installed: boolean }): boolean {
  return !install.installed && install.status !== 'requiresApproval' && install.status !== 'unsupported';
}

// The helper card's sentence for its install state.
export function installSentenceOf(install: { status: string; installed: boolean }, texts: PlatformTexts): string {
  if (install.installed) return texts.installedSentence;
  if (install.status === 'requiresApproval') return texts.approvalSentence;
  if (install.status === 'unsupported') return texts.unsupportedSentence;
  return texts.installSentence;
}
