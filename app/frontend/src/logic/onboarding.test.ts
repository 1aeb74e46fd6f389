import { describe, expect, it } from 'vitest';
import type { NetworkInfo } from '../types';
import type { LaneRow } from './lanes';
import { installPill, installSentenceOf, isLinked, offersInstall, onboardingLink, stepAt, visibleSteps, welcomeCaption } from './onboarding';
import { kPlatformTexts } from './platform';

const kNet: NetworkInfo = {
  gateway: '192.168.1.10', dns: '192.168.1.10', mask: '255.255.255.0', prefix: 24, phoneIp: '192.168.1.50',
  buddy: 'https://buddy.example.test', host: 'Studio Mac',
};

describe('onboarding link', () => {
  it.each([
    ['a proposal', kNet,
      'https://buddy.example.test/onboarding?gw=192.168.1.10&dns=192.168.1.10&mask=255.255.255.0&ip=192.168.1.50&prefix=24'],
    ['no proposal and no prefix', { ...kNet, phoneIp: '', prefix: 0 },
      'https://buddy.example.test/onboarding?gw=192.168.1.10&dns=192.168.1.10&mask=255.255.255.0&ip=&prefix=24'],
    ['a /22 network', { ...kNet, mask: '255.255.252.0', prefix: 22 },
      'https://buddy.example.test/onboarding?gw=192.168.1.10&dns=192.168.1.10&mask=255.255.252.0&ip=192.168.1.50&prefix=22'],
    ['values that need encoding', { ...kNet, gateway: 'a b&c', dns: '—' },
      'https://buddy.example.test/onboarding?gw=a+b%26c&dns=%E2%80%94&mask=255.255.255.0&ip=192.168.1.50&prefix=24'],
  ])('%s', (_name, net, want) => expect(onboardingLink(net)).toBe(want));
});

describe('wizard steps', () => {
  it.each([
    [{ installed: false, running: false }, [0, 1, 2, 3, 4, 5], ''],
    [{ installed: true, running: false }, [0, 2, 3, 4, 5], 'HELPER ALREADY INSTALLED'],
    [{ installed: false, running: true }, [0, 1, 3, 4, 5], 'GATEWAY ALREADY LIVE'],
    [{ installed: true, running: true }, [0, 3, 4, 5], 'HELPER INSTALLED · GATEWAY LIVE · STRAIGHT TO THE PHONE'],
  ])('%o', (snapshot, steps, caption) => {
    expect(visibleSteps(snapshot)).toEqual(steps);
    expect(welcomeCaption(snapshot)).toBe(caption);
  });

  it.each([
    [0, 0],
    [2, 4],
    [3, 5],
    [9, 5],
  ])('position %d shows step %d of the four-step list', (position, step) => {
    expect(stepAt(visibleSteps({ installed: true, running: true }), position)).toBe(step);
  });
});

describe('linked', () => {
  const t = 1_000_000;
  const row = (status: LaneRow['status'], lastSeen: number) =>
    ({ lane: 1, ip: '', mac: '', label: '', country: '', exitIp: '', latency: 0, conns: 0, lastSeen, status, exitErr: '' }) as LaneRow;
  it.each([
    ['no row yet', undefined, t + 5000, t, false],
    ['traffic after the reservation', row('active', t + 10), t + 5000, t, true],
    ['traffic just under a second before the reservation', row('active', t - 999), t + 5000, t, true],
    ['traffic older than the reservation', row('active', t - 1000), t + 5000, t, false],
    ['not active', row('ready', t + 10), t + 5000, t, false],
    ['no reservation: measured from the verify time', row('active', t + 4500), t + 5000, 0, true],
    ['no reservation, older traffic', row('active', t + 3000), t + 5000, 0, false],
  ])('%s', (_name, r, verify, reserved, want) => expect(isLinked(r, verify, reserved)).toBe(want));
});

describe('install pill', () => {
  it.each([
    ['enabled', 'ENABLED', 'ok'],
    ['requiresApproval', 'NEEDS APPROVAL', 'warn'],
    ['notFound', 'NOT FOUND', 'idle'],
    ['unsupported', 'UNSUPPORTED', 'idle'],
    ['notRegistered', 'NOT INSTALLED', 'idle'],
    ['constructor', 'NOT INSTALLED', 'idle'],
  ])('%s', (status, pill, tone) => expect(installPill(status)).toEqual({ pill, tone }));
  it('a helper run by hand', () => expect(installPill('enabled', true)).toEqual({ pill: 'RUNS BY HAND', tone: 'ok' }));
});

describe('the helper card per install state', () => {
  const linux = kPlatformTexts.linux;
  it.each([
    ['not registered', 'notRegistered', false, true, linux.installSentence],
    ['installed', 'enabled', true, false, linux.installedSentence],
    ['waiting for approval', 'requiresApproval', false, false, linux.approvalSentence],
    // no systemd (or macOS before 13): installing could only fail
    ['nothing could install it', 'unsupported', false, false, linux.unsupportedSentence],
  ])('%s', (_what, status, installed, offers, sentence) => {
    expect(offersInstall({ status, installed })).toBe(offers);
    expect(installSentenceOf({ status, installed }, linux)).toBe(sentence);
  });
});
