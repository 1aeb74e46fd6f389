import { describe, expect, it } from 'vitest';
import type { Account, HelperState, InstallState, NetworkInfo, SignIn } from '../types';
import type { LaneRow } from './lanes';
import { activeReadout, gatewayReadout, helperReadout, sessionText, sessionWord } from './overview';
import { diagnosticsText, updateRowOf, versionText } from './settings';
import {
  accountPanelOf, bandNumber, fleetCount, initialScreen, onLanesChanged, routingPill, screenOnOpening, showsAccountScreens, sidebarStatus,
  sidebarTitle,
} from './shell';
import { kPlatformTexts } from './platform';

const kHelper: HelperState = {
  connected: true, running: true, mode: 'cloud', tunName: '', phones: null, lanes: [], lanIp: '', version: '', outdated: false,
  lastSync: 0, problem: '', problemDetail: '',
};
const kAccount: Account = {
  loaded: true, signedIn: true, email: '', machine: '', teams: [], team: null, lanes: [], problem: '', detail: '', site: '', checked: 0,
};
const kNet: NetworkInfo = { gateway: '—', dns: '—', mask: '255.255.255.0', prefix: 24, phoneIp: '', buddy: '', host: '' };
const kIdle: SignIn = { state: 'idle', code: '', url: '', error: '' };
const rows = (...statuses: LaneRow['status'][]) => statuses.map((status, i) => ({ lane: i + 1, status }) as LaneRow);

describe('gate', () => {
  it.each([
    ['before the first refresh: checking', { loaded: false, signedIn: false }, kIdle, true, 'checking'],
    ['signed out', { signedIn: false }, kIdle, true, 'signin'],
    ['signed out, browser open', { signedIn: false }, { ...kIdle, state: 'waiting' as const }, true, 'waiting'],
    ['several teams', { problem: 'choose_team' }, kIdle, true, 'team'],
    ['no team', { problem: 'no_team' }, kIdle, true, 'noteam'],
    ['not a member', { problem: 'not_a_member' }, kIdle, true, 'noteam'],
    ['offline still opens the shell', { problem: 'offline' }, kIdle, false, ''],
    ['all well', {}, kIdle, false, ''],
  ])('%s', (_name, over, signin, gated, panel) => {
    const account = { ...kAccount, ...over };
    expect(showsAccountScreens(account)).toBe(gated);
    if (gated) expect(accountPanelOf(account, signin)).toBe(panel);
  });

  it.each([
    [0, null, false, false, false],
    [2, null, false, true, true],
    [2, null, true, true, false],
    [2, '1', false, false, false],
  ])('lanes %d, flag %s, wizard busy %s: mark %s, overview %s', (lanes, flag, busy, mark, overview) =>
    expect(onLanesChanged(lanes, flag, busy)).toEqual({ mark, overview }));

  it.each([
    ['1', 'overview'],
    [null, 'add-phone'],
    ['0', 'add-phone'],
  ])('initial screen with flag %s', (flag, want) => expect(initialScreen(flag)).toBe(want));

  it.each([
    ['signed in again after using the app', true, false, '1', 'overview'],
    ['signed in for the first time', true, false, null, 'add-phone'],
    ['still on the account screens', true, true, '1', null],
    ['signed out', false, true, '1', null],
    ['a poll while in the shell', false, false, '1', null],
  ])('opening the shell: %s', (_name, was, now, flag, want) => expect(screenOnOpening(was, now, flag)).toBe(want));
});

describe('header and sidebar', () => {
  it.each([
    [{ connected: true, running: true }, 'ROUTING', 'ok'],
    [{ connected: true, running: false }, 'STANDBY', 'warn'],
    [{ connected: false, running: false }, 'OFFLINE', 'bad'],
    // refused: its running flag is not ours to know
    [{ connected: true, running: false, code: 'unauthorized' }, 'NO ACCESS', 'warn'],
  ])('pill %o', (over, text, tone) => {
    expect(routingPill({ ...kHelper, ...over })).toEqual({ text, tone });
    expect(sessionWord({ ...kHelper, ...over })).toBe(text);
  });

  it.each([
    ['account lanes', [{ lane: 1, phone_ip: 'a' }], ['x', 'y'], 1],
    ['helper phones when the account has none', [], ['x', 'y'], 2],
    ['helper phones while lanes are unknown', null, ['x'], 1],
    ['nothing', null, null, 0],
  ])('fleet count: %s', (_name, lanes, phones, want) =>
    expect(fleetCount({ ...kAccount, lanes }, { ...kHelper, phones })).toBe(want));

  const installed: InstallState = { supported: true, status: 'enabled', installed: true };
  const missing: InstallState = { supported: true, status: 'notRegistered', installed: false };
  it.each([
    ['offline wins', 'offline', installed, true, "Can't reach Tarnwick", 'warn'],
    ['connected', '', installed, true, 'Helper connected', 'ok'],
    ['installed only', '', installed, false, 'Helper ready', 'warn'],
    ['missing', '', missing, false, 'Helper not installed', 'faint'],
  ])('status card: %s', (_name, problem, install, connected, text, tone) =>
    expect(sidebarStatus({ ...kAccount, problem }, install, { ...kHelper, connected })).toEqual({ text, tone }));
  it('status card: not admitted', () =>
    expect(sidebarStatus(kAccount, installed, { ...kHelper, running: false, code: 'unauthorized' })).toEqual({ text: 'Helper not admitting you', tone: 'warn' }));

  it.each([
    [{ id: 't', name: 'Growth', role: 'owner' }, 'Studio', 'Growth'],
    [null, 'Studio', 'Studio'],
    [null, '', 'This computer'],
  ])('card title %#', (team, host, want) => expect(sidebarTitle({ ...kAccount, team }, { ...kNet, host }, 'This computer')).toBe(want));

  it.each([
    [1, 1, '[ 01 / 01 ]'],
    [3, 5, '[ 03 / 05 ]'],
  ])('band %d of %d', (n, count, want) => expect(bandNumber(n, count)).toBe(want));
});

describe('overview read-outs', () => {
  it.each([
    ['live with phones', kHelper, rows('active', 'ready', 'active'), 'Your gateway is live.', '3 phones on this machine, 2 sending traffic right now.'],
    ['live with one phone', kHelper, rows('ready'), 'Your gateway is live.', '1 phone on this machine, 0 sending traffic right now.'],
    ['live, no phones', kHelper, [], 'Your gateway is live.', 'No phones on this machine yet. Add one and it routes within seconds.'],
    ['standby', { ...kHelper, running: false }, rows('stopped'), 'Ready when you are.', 'Start routing and every phone pointed at this machine exits through its own proxy.'],
    ['offline', { ...kHelper, connected: false, running: false }, [], "The helper isn't connected.", 'Install it in Settings so Tarnwick can open the network interface.'],
    ['not admitted', { ...kHelper, running: false, error: 'unauthorized', code: 'unauthorized' }, [], "This user isn't admitted by the helper.",
      "Routing can't be started or stopped from here until it is."],
  ])('%s', (_name, helper, r, lead, rest) => expect(sessionText(helper, r, kPlatformTexts.linux)).toEqual({ lead, rest }));

  it.each([
    ['helper address first', { ...kHelper, lanIp: '192.168.1.10' }, { ...kNet, gateway: '10.0.0.1' }, '192.168.1.10'],
    ['then the network gateway', kHelper, { ...kNet, gateway: '10.0.0.1' }, '10.0.0.1'],
    ['else a dash', kHelper, kNet, '—'],
  ])('gateway: %s', (_name, helper, net, want) => expect(gatewayReadout(helper, net)).toBe(want));

  it('counts active rows only while running', () => {
    expect(activeReadout(kHelper, rows('active', 'ready', 'active'))).toBe('02');
    expect(activeReadout({ ...kHelper, running: false }, rows('active'))).toBe('—');
  });

  it.each([
    [{ connected: true, outdated: true }, false, 'UPDATING'],
    [{ connected: true, code: 'unauthorized' }, true, 'NO ACCESS'],
    [{ connected: true }, false, 'CONNECTED'],
    [{ connected: false }, true, 'INSTALLED'],
    [{ connected: false }, false, 'MISSING'],
  ])('helper read-out %o', (over, installed, want) =>
    expect(helperReadout({ ...kHelper, ...over }, { supported: true, status: installed ? 'enabled' : 'notRegistered', installed })).toBe(want));
});

describe('settings rows', () => {
  it.each([
    ['checking', 'Checking for updates…', 'Check now', true, false],
    ['current', 'Up to date', 'Check now', false, false],
    ['downloading', 'Downloading 0.2.8…', 'Check now', true, false],
    ['ready', '0.2.8 is ready', 'Restart to update', false, false],
    ['error', "Couldn't check for updates", 'Check now', false, true],
    ['idle', 'Checks every few hours', 'Check now', false, false],
    ['unsupported', 'Updates work in the installed app', '', false, false],
    ['paused', 'paused', 'Check now', false, false],
  ])('update %s', (state, text, button, disabled, warn) =>
    expect(updateRowOf(state, '0.2.8')).toEqual({ text, button, disabled, warn }));

  it.each([
    ['0.2.7', '0.2.7', 'Tarnwick 0.2.7'],
    ['0.2.7', '', 'Tarnwick 0.2.7'],
    ['0.2.7', '0.2.6', 'Tarnwick 0.2.7 · helper 0.2.6'],
    ['', '', 'Tarnwick —'],
  ])('version %s / helper %s', (app, helper, want) => expect(versionText(app, helper)).toBe(want));

  it.each([
    ['TW-4F2A', '', 'Sent. Quote TW-4F2A when you contact us.'],
    ['', "Couldn't send diagnostics.", "Couldn't send diagnostics."],
    ['', '', 'Sends the recent log, scrubbed, so we can look into a problem with you.'],
  ])('diagnostics %s %s', (id, error, want) => expect(diagnosticsText(id, error)).toBe(want));
});
