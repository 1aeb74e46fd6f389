import { describe, expect, it } from 'vitest';
import type { SignInState } from '../types';
import { addPhoneNote, failureText, friendlyError, helperError, notAdmitted, problemBoxOf, shownAsProblem, signInStatusLine } from './errors';
import { kPlatformTexts } from './platform';

const kLinux = kPlatformTexts.linux;
const kMac = kPlatformTexts.macos;

describe('failures by code', () => {
  // The words that name the system's own ways, on each system.
  it.each([
    ['helper_unreachable', 'connect helper: dial unix /var/run/tarnwick.sock: connect: no such file or directory',
      "The helper isn't running on this computer. Open Settings to install it, or start it again. (code: helper_unreachable)",
      "The helper isn't running. Open Settings to install or approve it. (code: helper_unreachable)"],
    ['unauthorized', 'unauthorized',
      "The helper doesn't take orders from this user. Join the group tarnwick (then log in again), or run Tarnwick --install-helper. (code: unauthorized)",
      "The helper on this Mac doesn't take orders from this copy of Tarnwick. Install Tarnwick again, then approve its helper in System Settings → Login Items. (code: unauthorized)"],
    ['dns_port_in_use', 'dns: listen udp 192.168.1.10:53: bind: Address already in use',
      'Another app on this computer already runs a DNS server (port 53). Quit it and start routing again. (code: dns_port_in_use)',
      'Another app on this Mac already runs a DNS server (port 53). Quit it and start routing again. (code: dns_port_in_use)'],
  ])('%s', (code, text, linux, mac) => {
    expect(failureText(code, text, kLinux)).toBe(linux);
    expect(failureText(code, text, kMac)).toBe(mac);
    expect(linux).not.toMatch(/\bMac\b|macOS|System Settings|approve/);
  });

  it.each([
    ['conflict', 'conflict: another VPN ...',
      'Another VPN or proxy app (like Surge or ClashX in enhanced mode) uses the addresses Tarnwick needs. Turn its enhanced mode off, then start routing again. (code: conflict)'],
    ['internal_error', 'internal_error', 'Something went wrong at Tarnwick. Try again; if it keeps happening, send diagnostics. (code: internal_error)'],
    // a code without words says the text beside it, or that something went wrong
    ['lane_limit', 'the team has no free lane', 'the team has no free lane (code: lane_limit)'],
    ['toString', 'toString', 'Something went wrong. (code: toString)'],
    // no code (an older helper, a thrown text): the text as it is
    ['', 'dial unix: refused', 'dial unix: refused'],
  ])('%s', (code, text, want) => expect(failureText(code, text, kLinux)).toBe(want));

  it('matches codes, never words inside a sentence', () => {
    expect(friendlyError('signed_out', kLinux)).toBe('This computer is signed out. Sign in again. (code: signed_out)');
    expect(friendlyError('unauthorized', kMac)).toMatch(/System Settings.*\(code: unauthorized\)$/);
    expect(friendlyError('ipc: connect helper: no such file', kLinux)).toBe('ipc: connect helper: no such file');
    expect(friendlyError('listen: address already in use', kLinux)).toBe('listen: address already in use');
  });

  it('a start or stop result', () => {
    expect(helperError({ error: '' }, kLinux)).toBe('');
    expect(helperError({ code: 'offline', error: 'Post "http://x/v1/proxymap": Failed to connect' }, kLinux)).toBe(
      "Routing couldn't start: Tarnwick can't be reached. Check the internet connection and start routing again. (code: offline)");
    expect(helperError({ error: 'already running' }, kLinux)).toBe('The helper refused the request. (code: refused)');
    expect(shownAsProblem('offline')).toBe(true);
    expect(shownAsProblem('dns_port_in_use')).toBe(true);
    expect(shownAsProblem('unauthorized')).toBe(false);
  });
});

describe('problem box', () => {
  it.each([
    ['signed_out', '', 'Routing stopped: this computer was signed out.', 'It was removed from the team or signed out on the web. Sign in again to keep routing.', 'bad'],
    ['removed_from_team', '', 'Routing stopped: you left the team.', "This account isn't on the team anymore. Ask the owner to invite you again.", 'bad'],
    // routing is off and nothing retries: the start failed
    ['offline', 'Post "http://x/v1/proxymap": Failed to connect', "Routing couldn't start: can't reach Tarnwick.", 'Check the internet connection, then start routing again.', 'warn'],
    ['start_failed', 'tunnel: open utun: permission denied', "Routing couldn't start.", 'tunnel: open utun: permission denied', 'bad'],
    ['conflict', '', 'Routing paused: another VPN app is in the way.', 'Surge, ClashX or a similar app in enhanced (fake IP) mode uses the same addresses Tarnwick needs for your phones. Turn its enhanced mode off and start routing again.', 'bad'],
    ['dns_port_in_use', 'dns: listen udp 192.168.1.10:53: bind: Address already in use', "Routing couldn't start.",
      'Another app on this computer already runs a DNS server (port 53). Quit it and start routing again.', 'bad'],
    ['token_revoked', 'ignored', 'Routing stopped.', 'token_revoked', 'bad'],
    ['toString', '', 'Routing stopped.', 'toString', 'bad'],
  ])('%s', (problem, detail, title, text, tone) => expect(problemBoxOf(problem, detail, kLinux)).toEqual({ title, text, tone }));

  it('says the DNS port the way of the system', () =>
    expect(problemBoxOf('dns_port_in_use', '', kMac).text).toBe(
      'Another app on this Mac already runs a DNS server (port 53). Quit it and start routing again.'));
});

describe('not admitted', () => {
  it.each([
    [{ connected: true, code: 'unauthorized' }, true],
    [{ connected: true, code: 'helper_busy' }, false],
    [{ connected: true }, false],
    [{ connected: false, code: 'unauthorized' }, false],
  ])('%o', (h, want) => expect(notAdmitted(h)).toBe(want));
});

describe('add-phone notes', () => {
  it.each([
    ['offline', "Can't reach Tarnwick. Check the internet connection and try again."],
    ['invalid', "That address can't be used for a phone."],
    ['lane_limit', "Couldn't add the phone (lane_limit)."],
    ['signed_out', "Couldn't add the phone (signed_out)."],
  ])('%s', (error, want) => expect(addPhoneNote(error)).toBe(want));
});

describe('sign-in status line', () => {
  const hint = ' If Surge or another VPN app is on, turn its enhanced mode off.';
  it.each<[SignInState, string, string]>([
    ['expired', '', 'That sign in expired. Start again.'],
    ['denied', 'denied', 'The sign in was declined in the browser.'],
    ['error', "Couldn't reach Tarnwick. Check your internet connection and try again.",
      "Couldn't reach Tarnwick. Check your internet connection and try again." + hint],
    ['error', '', 'Something went wrong. Try again.' + hint],
    ['waiting', '', ''],
    ['idle', '', ''],
    ['done', '', ''],
  ])('%s %s', (state, error, want) => expect(signInStatusLine({ state, error, code: '', url: '' })).toBe(want));
});
