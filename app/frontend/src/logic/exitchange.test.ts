import { describe, expect, it } from 'vitest';
import type { Account, HelperLane, HelperState } from '../types';
import { exitChangeOf, exitChangeText, markSeen, parseSeen, unseenChange } from './exitchange';
import { laneRows } from './lanes';

const kLive: HelperLane = {
  phone_ip: '192.168.1.50',
  exit_ok: true,
  exit_ip: '203.0.113.2',
  exit_prev: '203.0.113.1',
  exit_new: '203.0.113.2',
  exit_changed: '2026-12-17T10:00:00Z',
};
const kAt = Date.parse('2026-12-17T10:00:00Z');

describe('exit change on a Fleet card', () => {
  it.each([
    ['a change', kLive, { from: '203.0.113.1', to: '203.0.113.2', at: kAt }],
    ['no change reported', { phone_ip: '192.168.1.50', exit_ok: true, exit_ip: '203.0.113.2' }, undefined],
    ['unreadable time', { ...kLive, exit_changed: 'soon' }, undefined],
    ['no lane', undefined, undefined],
  ] as const)('%s', (_name, live, want) => {
    expect(exitChangeOf(live)).toEqual(want);
  });

  it('shows until seen, and again for a later change', () => {
    const change = exitChangeOf(kLive)!;
    let seen = parseSeen(null);
    expect(unseenChange('192.168.1.50', change, seen)).toEqual(change);
    seen = parseSeen(JSON.stringify(markSeen(seen, '192.168.1.50', change)));
    expect(unseenChange('192.168.1.50', change, seen)).toBeUndefined();
    expect(unseenChange('192.168.1.51', change, seen)).toEqual(change); // another phone's is its own
    const later = { ...change, from: '203.0.113.2', to: '203.0.113.3', at: kAt + 60_000 };
    expect(unseenChange('192.168.1.50', later, seen)).toEqual(later);
  });

  it.each([['not json', '{'], ['a list', '[1]'], ['wrong values', '{"192.168.1.50":"x"}']])(
    'unreadable seen store (%s) counts as nothing seen',
    (_name, raw) => {
      expect(parseSeen(raw)).toEqual({});
    },
  );

  it('names both addresses and reaches the lane row', () => {
    expect(exitChangeText(exitChangeOf(kLive)!)).toContain('from 203.0.113.1 to 203.0.113.2');
    const account: Account = {
      loaded: true, signedIn: true, email: '', machine: '', teams: [], team: null, problem: '', detail: '', site: '', checked: 0,
      lanes: [{ lane: 3, phone_ip: '192.168.1.50', proxy_id: 7 }],
    };
    const helper: HelperState = {
      connected: true, running: true, mode: 'cloud', tunName: 'utun4', phones: [], lanes: [kLive], lanIp: '',
      version: '0.2.7', outdated: false, lastSync: 0, problem: '', problemDetail: '',
    };
    expect(laneRows(account, helper, kAt)[0]?.exitChange?.to).toBe('203.0.113.2');
  });
});
