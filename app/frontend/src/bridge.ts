// The page's only door to the native side. In the window (WebKitGTK / WKWebView) calls go through
// the script message handler "tarnwick" and come back through window.__tarnwickResolve; anywhere
// else (the page host used for development and browser tests) they are POSTed to ./api/call with
// the bearer token the host put into the page URL's fragment.
import type {
  Account as AccountRecord,
  AddPhoneResult,
  Device,
  DiagResult,
  HelperState,
  InstallState,
  NetworkInfo,
  SignIn,
  UpdateState as UpdateRecord,
} from './types';

export type Invoke = (op: string, args: unknown[]) => Promise<unknown>;

interface MessageHandler {
  postMessage(message: unknown): void;
}

// The parts of `window` the bridge touches, so tests can hand in a fake.
export interface BridgeWindow {
  webkit?: { messageHandlers?: { tarnwick?: MessageHandler } };
  __tarnwickResolve?: (id: number, ok: boolean, value: unknown) => void;
  location: { hash: string; pathname: string; search: string };
  history: { replaceState(data: unknown, unused: string, url?: string): void };
  sessionStorage: { getItem(key: string): string | null; setItem(key: string, value: string): void };
}

export type FetchLike = (url: string, init: { method: string; headers: Record<string, string>; body: string }) => Promise<{
  ok: boolean;
  status: number;
  text(): Promise<string>;
}>;

const kTokenKey = 'tw-token';

// Takes the token from "#token=..." on first load, keeps it for the tab's life and clears the
// fragment so it is not left in the address bar or in screenshots.
export function TakeToken(win: BridgeWindow): string {
  const match = /(?:^#|&)token=([^&]*)/.exec(win.location.hash);
  if (match) {
    const token = decodeURIComponent(match[1]);
    try {
      win.sessionStorage.setItem(kTokenKey, token);
    } catch {
      // storage can be off; the token still works for this load
    }
    win.history.replaceState(null, '', win.location.pathname + win.location.search);
    return token;
  }
  try {
    return win.sessionStorage.getItem(kTokenKey) ?? '';
  } catch {
    return '';
  }
}

export function CreateInvoke(win: BridgeWindow, fetch_fn: FetchLike): Invoke {
  const token = TakeToken(win);
  let next_id = 0;
  const pending = new Map<number, { resolve(v: unknown): void; reject(e: Error): void }>();
  win.__tarnwickResolve = (id, ok, value) => {
    const waiter = pending.get(id);
    if (!waiter) return;
    pending.delete(id);
    if (ok) waiter.resolve(value);
    else waiter.reject(new Error(String(value)));
  };

  return async (op, args) => {
    const handler = win.webkit?.messageHandlers?.tarnwick;
    if (handler) {
      const id = ++next_id;
      return new Promise((resolve, reject) => {
        pending.set(id, { resolve, reject });
        try {
          handler.postMessage({ id, op, args });
        } catch (e) {
          pending.delete(id);
          reject(e instanceof Error ? e : new Error(String(e)));
        }
      });
    }
    const response = await fetch_fn('./api/call', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${token}` },
      body: JSON.stringify({ op, args }),
    });
    const text = await response.text();
    let body: { result?: unknown; error?: unknown } = {};
    try {
      body = text ? JSON.parse(text) : {};
    } catch {
      if (response.ok) throw new Error(`${op}: unreadable answer`);
    }
    if (!response.ok) throw new Error(typeof body.error === 'string' && body.error ? body.error : `${op}: HTTP ${response.status}`);
    return body.result ?? null;
  };
}

const invoke: Invoke =
  typeof window === 'undefined'
    ? () => Promise.reject(new Error('no native side'))
    : CreateInvoke(window as unknown as BridgeWindow, (url, init) => window.fetch(url, init));

function Call<T>(op: string, ...args: unknown[]): Promise<T> {
  return invoke(op, args) as Promise<T>;
}

export const Status = () => Call<HelperState>('Status');
export const StartRouting = () => Call<HelperState>('StartRouting');
export const StopRouting = () => Call<HelperState>('StopRouting');
export const SocketPath = () => Call<string>('SocketPath');
export const HelperInstall = () => Call<InstallState>('HelperInstall');
export const InstallHelper = () => Call<string>('InstallHelper');
export const UninstallHelper = () => Call<string>('UninstallHelper');
export const OpenHelperSettings = () => Call<void>('OpenHelperSettings');
export const Account = () => Call<AccountRecord>('Account');
export const RefreshAccount = () => Call<AccountRecord>('RefreshAccount');
export const SignOut = () => Call<AccountRecord>('SignOut');
export const ChooseTeam = (team_id: string) => Call<AccountRecord>('ChooseTeam', team_id);
export const OpenWeb = (path: string) => Call<void>('OpenWeb', path);
export const BeginSignIn = () => Call<SignIn>('BeginSignIn');
export const SignInProgress = () => Call<SignIn>('SignInProgress');
export const CancelSignIn = () => Call<void>('CancelSignIn');
export const AddPhone = (ip: string, mac: string, label: string) => Call<AddPhoneResult>('AddPhone', ip, mac, label);
export const RemovePhone = (lane: number) => Call<string>('RemovePhone', lane);
export const Onboarding = () => Call<NetworkInfo>('Onboarding');
export const Devices = (ips: string[]) => Call<Device[] | null>('Devices', ips);
export const UpdateState = () => Call<UpdateRecord>('UpdateState');
export const CheckForUpdates = () => Call<void>('CheckForUpdates');
export const InstallUpdate = () => Call<boolean>('InstallUpdate');
export const Version = () => Call<string>('Version');
export const TelemetryEnabled = () => Call<boolean>('TelemetryEnabled');
export const SetTelemetry = (on: boolean) => Call<boolean>('SetTelemetry', on);
export const SendDiagnostics = (note: string) => Call<DiagResult>('SendDiagnostics', note);
export const ReportUIError = (message: string) => Call<void>('ReportUIError', message);
