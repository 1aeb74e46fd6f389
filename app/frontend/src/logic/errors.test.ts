import { describe, expect, it } from 'vitest';
import type { SignInState } from '../types';
import { addPhoneNote, friendlyError, problemBoxOf, signInStatusLine } from './errors';

describe('friendly errors', () => {
  it.each([
    ['ipc: connect helper: no such file', "The helper isn't running. Open Settings to install or approve it."],
    ['signed_out', 'This computer is signed out. Sign in again.'],
    ['conflict: 198.18.0.0/15 is routed to utun3',
      'Another VPN or proxy app (like Surge or ClashX in enhanced mode) uses the addresses Tarnwick needs. Turn its enhanced mode off, then start routing again.'],
    ['dns: listen udp 192.168.1.10:53: bind: address already in use',
      'Another app on this Mac already runs a DNS server (port 53). Quit it and start routing again.'],
    ['listen: address already in use', 'listen: address already in use'],
    ['offline', 'offline'],
  ])('%s', (text, want) => expect(friendlyError(text)).toBe(want));
});

describe('problem box', () => {
  it.each([
    ['signed_out', '', 'Routing stopped: this computer was signed out.', 'It was removed from the team or signed out on the web. Sign in again to keep routing.', 'bad'],
    ['removed_from_team', '', 'Routing stopped: you left the team.', "This account isn't on the team anymore. Ask the owner to invite you again.", 'bad'],
    ['offline', 'dial tcp: timeout', "Can't reach Tarnwick.", 'Phones keep routing on their current proxies while we retry.', 'warn'],
    ['start_failed', 'tunnel: open utun: permission denied', "Routing couldn't start.", 'tunnel: open utun: permission denied', 'bad'],
    ['conflict', '', 'Routing paused: another VPN app is in the way.', 'Surge, ClashX or a similar app in enhanced (fake IP) mode uses the same addresses Tarnwick needs for your phones. Turn its enhanced mode off and start routing again.', 'bad'],
    ['token_revoked', 'ignored', 'Routing stopped.', 'token_revoked', 'bad'],
    ['toString', '', 'Routing stopped.', 'toString', 'bad'],
  ])('%s', (problem, detail, title, text, tone) => expect(problemBoxOf(problem, detail)).toEqual({ title, text, tone }));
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
