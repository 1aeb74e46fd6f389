// The lane rows: the service's view of each phone joined with what the helper sees live.
import type { Account, AccountLane, HelperLane, HelperState } from '../types';
import { exitChangeOf, type ExitChange } from './exitchange';

export type LaneStatus = 'active' | 'ready' | 'waiting_proxy' | 'proxy_down' | 'stopped';
export type Tone = 'ok' | 'accent' | 'warn' | 'bad' | 'idle';

export interface LaneRow {
  lane: number;
  ip: string;
  mac: string;
  label: string;
  country: string;
  exitIp: string;
  latency: number;
  conns: number;
  lastSeen: number;
  status: LaneStatus;
  exitErr: string;
  exitChange?: ExitChange;
  bytesUp: number;
  bytesDown: number;
  rateUp: number;
  rateDown: number;
  synDropped: number;
  udp?: true;  // the lane's proxy carries the phone's UDP (QUIC, calls)
}

// A phone seen within this window counts as sending traffic.
const kActiveMs = 120_000;

// Milliseconds since 1970, or 0 for absent, unreadable or non-positive times (the helper writes
// the zero time for "never").
export function parseTime(text: string | undefined | null): number {
  if (!text) return 0;
  const ms = Date.parse(text);
  return Number.isFinite(ms) && ms > 0 ? ms : 0;
}

export function laneStatusOf(lane: AccountLane, live: HelperLane | undefined, running: boolean, now: number): LaneStatus {
  if (lane.proxy_id == null || live?.blocked) return 'waiting_proxy';
  if (!running || !live) return 'stopped';
  if (!live.exit_ok && live.exit_err) return 'proxy_down';
  const seen = parseTime(live.last_seen);
  if (seen && now - seen < kActiveMs) return 'active';
  return 'ready';
}

export function laneRows(account: Account, helper: HelperState, now: number): LaneRow[] {
  const live = new Map<string, HelperLane>();
  for (const l of helper.lanes ?? []) if (!live.has(l.phone_ip)) live.set(l.phone_ip, l);
  return (account.lanes ?? []).map((lane) => {
    const h = live.get(lane.phone_ip);
    return {
      lane: lane.lane,
      ip: lane.phone_ip,
      mac: lane.phone_mac ?? '',
      label: lane.label ?? '',
      country: (lane.country ?? '').toUpperCase(),
      exitIp: h?.exit_ip || lane.exit_ip || '',
      latency: h?.latency_ms ?? 0,
      conns: h?.conns ?? 0,
      lastSeen: parseTime(h?.last_seen),
      status: laneStatusOf(lane, h, helper.running, now),
      exitErr: h?.exit_err ?? '',
      exitChange: exitChangeOf(h),
      bytesUp: h?.bytes_up ?? 0,
      bytesDown: h?.bytes_down ?? 0,
      rateUp: h?.rate_up ?? 0,
      rateDown: h?.rate_down ?? 0,
      synDropped: h?.syn_dropped ?? 0,
      udp: h?.udp ? true : undefined,
    };
  });
}

export const kStatusView: Record<LaneStatus, { pill: string; tone: Tone; text: string }> = {
  active: { pill: 'ROUTING', tone: 'ok', text: "Traffic is going out through this phone's own proxy." },
  ready: { pill: 'READY', tone: 'accent', text: 'Gateway is live. Waiting for the phone to send traffic.' },
  waiting_proxy: {
    pill: 'NO PROXY YET',
    tone: 'warn',
    text: "We're assigning this phone a proxy. Until then it's blocked, never sent out on your real IP.",
  },
  proxy_down: {
    pill: 'PROXY DOWN',
    tone: 'bad',
    text: "This phone's proxy isn't answering. We swap it automatically if it stays down.",
  },
  stopped: { pill: 'STOPPED', tone: 'idle', text: 'Routing is off. The phone has no internet until you start routing.' },
};

export function statusText(row: LaneRow): string {
  const text = kStatusView[row.status].text;
  return row.status === 'proxy_down' && row.exitErr ? `${text} (${row.exitErr})` : text;
}

// "LAST SEEN" in words; 0 means never.
export function relativeTime(last_seen: number, now: number): string {
  if (!last_seen) return 'never';
  const s = Math.max(0, (now - last_seen) / 1000);
  if (s < 10) return 'now';
  if (s < 90) return `${Math.round(s)}s ago`;
  if (s < 3600) return `${Math.round(s / 60)} min ago`;
  return `${Math.round(s / 3600)} h ago`;
}

export function twoDigits(n: number): string {
  return String(n).padStart(2, '0');
}

// Addresses the helper sees sending that are not phones of the team; only while routing runs.
export function unknownDevices(helper: HelperState, account: Account): string[] {
  if (!helper.running) return [];
  const known = new Set((account.lanes ?? []).map((l) => l.phone_ip));
  return (helper.unknown ?? []).filter((ip) => !known.has(ip));
}
