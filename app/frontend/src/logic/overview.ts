// The Overview's session read-outs.
import type { HelperState, InstallState, NetworkInfo } from '../types';
import { notAdmitted } from './errors';
import type { LaneRow } from './lanes';
import { twoDigits } from './lanes';
import type { PlatformTexts } from './platform';

export function sessionWord(helper: HelperState): string {
  if (!helper.connected) return 'OFFLINE';
  if (notAdmitted(helper)) return 'NO ACCESS';
  return helper.running ? 'ROUTING' : 'STANDBY';
}

export function sessionText(helper: HelperState, rows: LaneRow[], texts: PlatformTexts): { lead: string; rest: string } {
  if (!helper.connected)
    return { lead: "The helper isn't connected.", rest: 'Install it in Settings so Tarnwick can open the network interface.' };
  if (notAdmitted(helper)) return { lead: texts.notAdmittedLead, rest: texts.notAdmittedRest };
  if (!helper.running)
    return {
      lead: 'Ready when you are.',
      rest: 'Start routing and every phone pointed at this machine exits through its own proxy.',
    };
  if (rows.length === 0)
    return { lead: 'Your gateway is live.', rest: 'No phones on this machine yet. Add one and it routes within seconds.' };
  const n = rows.length;
  const active = rows.filter((r) => r.status === 'active').length;
  return {
    lead: 'Your gateway is live.',
    rest: `${n} ${n === 1 ? 'phone' : 'phones'} on this machine, ${active} sending traffic right now.`,
  };
}

export function gatewayReadout(helper: HelperState, net: NetworkInfo): string {
  return helper.lanIp || (net.gateway && net.gateway !== '—' ? net.gateway : '') || '—';
}

export function activeReadout(helper: HelperState, rows: LaneRow[]): string {
  return helper.running ? twoDigits(rows.filter((r) => r.status === 'active').length) : '—';
}

export function helperReadout(helper: HelperState, install: InstallState): string {
  if (notAdmitted(helper)) return 'NO ACCESS';
  if (helper.connected) return helper.outdated ? 'UPDATING' : 'CONNECTED';
  return install.installed ? 'INSTALLED' : 'MISSING';
}
