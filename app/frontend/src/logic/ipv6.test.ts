import { describe, expect, it } from 'vitest';
import type { HelperState } from '../types';
import { ipv6Bypass } from './ipv6';

const kHelper: HelperState = {
  connected: true, running: true, mode: 'local', tunName: 'utun4', phones: [], lanes: [], lanIp: '192.168.1.10',
  version: '0.2.7', outdated: false, lastSync: 0, problem: '', problemDetail: '',
  lanProblem: 'ipv6_bypass', lanProblemDetail: 'fe80::1',
};

describe('IPv6 that bypasses the gateway', () => {
  it('names the router and says how to fix it', () => {
    const b = ipv6Bypass(kHelper)!;
    expect(b.text).toContain('The router at fe80::1');
    expect(b.fix).toContain("router's settings");
  });
  it.each([
    ['routing off', { running: false }],
    ['no LAN problem', { lanProblem: '', lanProblemDetail: '' }],
    ['an older helper', { lanProblem: undefined, lanProblemDetail: undefined }],
  ] as const)('nothing when %s', (_name, over) => {
    expect(ipv6Bypass({ ...kHelper, ...over })).toBeNull();
  });
});
