// Codes and native error texts turned into sentences for the user.
import type { SignIn } from '../types';

// The text of a thrown value, as the bridge rejects with Error(text).
export function errorText(e: unknown): string {
  return e instanceof Error ? e.message : String(e);
}

// Native error sentences recognised by their wording: the control client's "connect helper: ..."
// chain, the helper's "conflict: ..." start failure and the DNS server's port 53 bind failure.
// Every match on native wording is here, so that moving to codes changes this table only.
const kSentences: { matches(text: string): boolean; shown: string }[] = [
  { matches: (t) => t.includes('connect helper'), shown: "The helper isn't running. Open Settings to install or approve it." },
  { matches: (t) => t === 'signed_out', shown: 'This computer is signed out. Sign in again.' },
  {
    matches: (t) => t.startsWith('conflict:'),
    shown:
      'Another VPN or proxy app (like Surge or ClashX in enhanced mode) uses the addresses Tarnwick needs. Turn its enhanced mode off, then start routing again.',
  },
  {
    matches: (t) => t.includes('53') && t.includes('address already in use'),
    shown: 'Another app on this Mac already runs a DNS server (port 53). Quit it and start routing again.',
  },
];

export function friendlyError(text: string): string {
  return kSentences.find((s) => s.matches(text))?.shown ?? text;
}

export interface ProblemBox {
  title: string;
  text: string;
  tone: 'warn' | 'bad';
}

const kProblems: Record<string, { title: string; text: string }> = {
  signed_out: {
    title: 'Routing stopped: this computer was signed out.',
    text: 'It was removed from the team or signed out on the web. Sign in again to keep routing.',
  },
  removed_from_team: {
    title: 'Routing stopped: you left the team.',
    text: "This account isn't on the team anymore. Ask the owner to invite you again.",
  },
  offline: { title: "Can't reach Tarnwick.", text: 'Phones keep routing on their current proxies while we retry.' },
  start_failed: { title: "Routing couldn't start.", text: '' },
  conflict: {
    title: 'Routing paused: another VPN app is in the way.',
    text: 'Surge, ClashX or a similar app in enhanced (fake IP) mode uses the same addresses Tarnwick needs for your phones. Turn its enhanced mode off and start routing again.',
  },
};

// The box the Overview shows for a helper problem while routing is not running.
export function problemBoxOf(problem: string, detail: string): ProblemBox {
  const known = Object.prototype.hasOwnProperty.call(kProblems, problem) ? kProblems[problem] : undefined;
  const title = known ? known.title : 'Routing stopped.';
  const text = known ? known.text || detail : problem;
  return { title, text, tone: problem === 'offline' ? 'warn' : 'bad' };
}

export const kOfflineRunning = 'Phones keep routing on their current proxies while we retry.';

// The note under the lane reservation when adding the phone failed.
export function addPhoneNote(error: string): string {
  if (error === 'offline') return "Can't reach Tarnwick. Check the internet connection and try again.";
  if (error === 'invalid') return "That address can't be used for a phone.";
  return `Couldn't add the phone (${error}).`;
}

// The warning line of the sign-in panel; empty when the state has none.
export function signInStatusLine(signin: SignIn): string {
  switch (signin.state) {
    case 'expired':
      return 'That sign in expired. Start again.';
    case 'denied':
      return 'The sign in was declined in the browser.';
    case 'error':
      return `${signin.error || 'Something went wrong. Try again.'} If Surge or another VPN app is on, turn its enhanced mode off.`;
    default:
      return '';
  }
}
