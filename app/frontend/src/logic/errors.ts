// Codes and native error texts turned into sentences for the user.
import type { SignIn } from '../types';
import type { PlatformTexts } from './platform';

// The text of a thrown value, as the bridge rejects with Error(text).
export function errorText(e: unknown): string {
  return e instanceof Error ? e.message : String(e);
}

// What a failed operation says, by its code (the text beside it is kept for support and shown
// only for a code without words of its own).
// The words that differ between the systems are the platform's (PlatformTexts.codeWords).
const kCodeWords: Record<string, string> = {
  helper_no_answer: "The helper didn't answer in time. Try again in a moment.",
  helper_busy: 'The helper is busy with other requests. Try again in a moment.',
  helper_not_root: "The program answering on the helper's socket isn't the real helper (it doesn't run as root).",
  offline: "Routing couldn't start: Tarnwick can't be reached. Check the internet connection and start routing again.",
  conflict:
    'Another VPN or proxy app (like Surge or ClashX in enhanced mode) uses the addresses Tarnwick needs. Turn its enhanced mode off, then start routing again.',
  start_failed: "Routing couldn't start.",
  signed_out: 'This computer is signed out. Sign in again.',
  no_session: "The service gave no session for this team. Try again.",
  choose_team: 'Choose a team first.',
  not_a_member: "This account isn't on that team.",
  internal_error: 'Something went wrong at Tarnwick. Try again; if it keeps happening, send diagnostics.',
  refused: 'The helper refused the request.',
};

function own<T>(table: Record<string, T>, key: string): T | undefined {
  return Object.prototype.hasOwnProperty.call(table, key) ? table[key] : undefined;
}

// A failure in words, with its code for support: "... (code: unauthorized)". Without a code (a
// thrown text) the text as it is; a code without words of its own says the text beside it.
export function failureText(code: string | undefined, text: string | undefined, texts: PlatformTexts): string {
  if (!code) return text ?? '';
  const words = wordsOf(code, texts) ?? (text && text !== code ? text : 'Something went wrong.');
  return `${words} (code: ${code})`;
}

function wordsOf(code: string, texts: PlatformTexts): string | undefined {
  return own<string>(texts.codeWords, code) ?? own(kCodeWords, code);
}

// A start's or stop's failure in words; '' when it succeeded.
export function helperError(h: { code?: string; error?: string }, texts: PlatformTexts): string {
  return h.error ? failureText(h.code || 'refused', h.error, texts) : '';
}

// A thrown text, or a bare code: a known code in words, anything else as it is.
export function friendlyError(text: string, texts: PlatformTexts): string {
  return wordsOf(text, texts) !== undefined ? failureText(text, text, texts) : text;
}

// The helper answers but does not take this user's orders: nothing can be started or stopped.
export function notAdmitted(h: { connected: boolean; code?: string }): boolean {
  return h.connected && h.code === 'unauthorized';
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
  start_failed: { title: "Routing couldn't start.", text: '' },
  conflict: {
    title: 'Routing paused: another VPN app is in the way.',
    text: 'Surge, ClashX or a similar app in enhanced (fake IP) mode uses the same addresses Tarnwick needs for your phones. Turn its enhanced mode off and start routing again.',
  },
};

// The offline problem while routing is not running: a start failed, and nothing retries.
const kStartOffline = {
  title: "Routing couldn't start: can't reach Tarnwick.",
  text: 'Check the internet connection, then start routing again.',
};

// Codes of a failed start that the helper's status goes on naming as its problem: the problem box
// says them, and they go when the status no longer names them.
export function shownAsProblem(code: string | undefined): boolean {
  return code === 'offline' || code === 'conflict' || code === 'start_failed' || code === 'dns_port_in_use';
}

// The box the Overview shows for a helper problem while routing is not running.
export function problemBoxOf(problem: string, detail: string, texts: PlatformTexts): ProblemBox {
  const known =
    problem === 'offline'
      ? kStartOffline
      : problem === 'dns_port_in_use'
        ? { title: "Routing couldn't start.", text: texts.codeWords.dns_port_in_use }
        : own(kProblems, problem);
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
