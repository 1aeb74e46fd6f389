import { describe, expect, it } from 'vitest';
import type { Account, AccountLane, HelperLane, HelperState } from '../types';
import { laneRows, parseTime, relativeTime, statusText, unknownDevices, kStatusView } from './lanes';

const kNow = Date.parse('2026-12-17T10:00:00Z');
const ago = (s: number) => new Date(kNow - s * 1000).toISOString();

function helperWith(over: Partial<HelperState> = {}): HelperState {
  return {
    connected: true, running: true, mode: 'cloud', tunName: 'utun4', phones: [], lanes: [], lanIp: '192.168.1.10',
    version: '0.2.7', outdated: false, lastSync: 0, problem: '', problemDetail: '', ...over,
  };
}
function accountWith(lanes: AccountLane[] | null): Account {
  return {
    loaded: true, signedIn: true, email: 'a@b.c', machine: 'Mac', teams: [], team: null, lanes, problem: '', detail: '',
    site: 'https://example.test', checked: 0,
  };
}
const kLane: AccountLane = { lane: 3, phone_ip: '192.168.1.50', proxy_id: 7 };
const kLive: HelperLane = { phone_ip: '192.168.1.50', exit_ok: true, last_seen: ago(5) };

describe('lane status', () => {
  it.each([
    ['no proxy yet, even while sending', { ...kLane, proxy_id: null }, kLive, true, 'waiting_proxy'],
    ['helper blocks the lane', kLane, { ...kLive, blocked: true }, true, 'waiting_proxy'],
    ['routing off', kLane, kLive, false, 'stopped'],
    ['helper has no lane for it', kLane, undefined, true, 'stopped'],
    ['exit check failed with a reason', kLane, { ...kLive, exit_ok: false, exit_err: 'dial: refused' }, true, 'proxy_down'],
    ['exit not checked yet, no reason', kLane, { ...kLive, exit_ok: false }, true, 'active'],
    ['seen 119 s ago', kLane, { ...kLive, last_seen: ago(119) }, true, 'active'],
    ['seen 121 s ago', kLane, { ...kLive, last_seen: ago(121) }, true, 'ready'],
    ['never seen (zero time)', kLane, { ...kLive, last_seen: '0001-01-01T00:00:00Z' }, true, 'ready'],
  ] as const)('%s', (_name, lane, live, running, want) => {
    const rows = laneRows(accountWith([lane]), helperWith({ running, lanes: live ? [live] : [] }), kNow);
    expect(rows[0].status).toBe(want);
    expect(kStatusView[rows[0].status].pill).toBeTruthy();
  });
});

describe('lane rows', () => {
  it('joins the service and helper views by phone address, in the account order', () => {
    const account = accountWith([
      { lane: 2, phone_ip: '10.0.0.2', proxy_id: 1, country: 'us', exit_ip: '1.1.1.1', label: 'Work', phone_mac: 'aa:bb' },
      { lane: 1, phone_ip: '10.0.0.1', proxy_id: 1, exit_ip: '2.2.2.2' },
    ]);
    const helper = helperWith({
      lanes: [
        { phone_ip: '10.0.0.1', exit_ip: '9.9.9.9', exit_ok: true, latency_ms: 40, conns: 3, last_seen: ago(200),
          bytes_up: 1500, bytes_down: 2_000_000, rate_up: 10, rate_down: 4000, syn_dropped: 12, engine: 1 },
        { phone_ip: '10.0.0.7', exit_ok: true },
      ],
    });
    expect(laneRows(account, helper, kNow)).toEqual([
      { lane: 2, ip: '10.0.0.2', mac: 'aa:bb', label: 'Work', country: 'US', exitIp: '1.1.1.1', latency: 0, conns: 0,
        lastSeen: 0, status: 'stopped', exitErr: '', bytesUp: 0, bytesDown: 0, rateUp: 0, rateDown: 0, synDropped: 0 },
      { lane: 1, ip: '10.0.0.1', mac: '', label: '', country: '', exitIp: '9.9.9.9', latency: 40, conns: 3,
        lastSeen: kNow - 200_000, status: 'ready', exitErr: '', bytesUp: 1500, bytesDown: 2_000_000, rateUp: 10,
        rateDown: 4000, synDropped: 12 },
    ]);
  });

  it('adds the proxy error to the description of a downed proxy', () => {
    const [row] = laneRows(accountWith([kLane]), helperWith({ lanes: [{ ...kLive, exit_ok: false, exit_err: 'timeout' }] }), kNow);
    expect(statusText(row)).toBe("This phone's proxy isn't answering. We swap it automatically if it stays down. (timeout)");
  });

  it('marks only a lane whose proxy carries UDP', () => {
    const account = accountWith([kLane, { ...kLane, lane: 2, phone_ip: '192.168.1.51' }]);
    const helper = helperWith({ lanes: [{ ...kLive, udp: true, udp_flows: 2 }, { ...kLive, phone_ip: '192.168.1.51' }] });
    expect(laneRows(account, helper, kNow).map((r) => r.udp)).toEqual([true, undefined]);
  });

  it('has no rows for an account without lanes', () => {
    expect(laneRows(accountWith(null), helperWith(), kNow)).toEqual([]);
  });
});

describe('times', () => {
  it.each([
    [undefined, 0],
    ['', 0],
    ['not a time', 0],
    ['0001-01-01T00:00:00Z', 0],
    ['1970-01-01T00:00:00Z', 0],
    ['2026-12-17T10:00:00Z', kNow],
    ['2026-12-17T11:00:00+01:00', kNow],
  ])('parseTime(%s) = %d', (text, want) => expect(parseTime(text)).toBe(want));

  it.each([
    [0, 'never'],
    [kNow - 9_000, 'now'],
    [kNow - 10_000, '10s ago'],
    [kNow - 89_400, '89s ago'],
    [kNow - 90_000, '2 min ago'],
    [kNow - 3_599_000, '60 min ago'],
    [kNow - 3_600_000, '1 h ago'],
    [kNow - 5.6 * 3_600_000, '6 h ago'],
  ])('relativeTime(%d) = %s', (seen, want) => expect(relativeTime(seen, kNow)).toBe(want));
});

describe('unknown devices', () => {
  it.each([
    ['listed while routing, minus account lanes', true, ['192.168.1.50', '192.168.1.60'], ['192.168.1.60']],
    ['none while stopped', false, ['192.168.1.60'], []],
    ['none when the helper lists none', true, null, []],
  ] as const)('%s', (_name, running, unknown, want) => {
    const helper = helperWith({ running, unknown: unknown ? [...unknown] : null });
    expect(unknownDevices(helper, accountWith([kLane]))).toEqual(want);
  });
});
