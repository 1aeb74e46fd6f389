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

// Every native operation by name, with its arguments in the order the native side takes them.
export function Bind(call: Invoke) {
  const Call = <T,>(op: string, ...args: unknown[]) => call(op, args) as Promise<T>;
  return {
    Status: () => Call<HelperState>('Status'),
    StartRouting: () => Call<HelperState>('StartRouting'),
    StopRouting: () => Call<HelperState>('StopRouting'),
    SocketPath: () => Call<string>('SocketPath'),
    HelperInstall: () => Call<InstallState>('HelperInstall'),
    InstallHelper: () => Call<string>('InstallHelper'),
    UninstallHelper: () => Call<string>('UninstallHelper'),
    OpenHelperSettings: () => Call<void>('OpenHelperSettings'),
    Account: () => Call<AccountRecord>('Account'),
    RefreshAccount: () => Call<AccountRecord>('RefreshAccount'),
    SignOut: () => Call<AccountRecord>('SignOut'),
    ChooseTeam: (team_id: string) => Call<AccountRecord>('ChooseTeam', team_id),
    OpenWeb: (path: string) => Call<void>('OpenWeb', path),
    BeginSignIn: () => Call<SignIn>('BeginSignIn'),
    SignInProgress: () => Call<SignIn>('SignInProgress'),
    CancelSignIn: () => Call<void>('CancelSignIn'),
    AddPhone: (ip: string, mac: string, label: string) => Call<AddPhoneResult>('AddPhone', ip, mac, label),
    RemovePhone: (lane: number) => Call<string>('RemovePhone', lane),
    Onboarding: () => Call<NetworkInfo>('Onboarding'),
    Devices: (ips: string[]) => Call<Device[] | null>('Devices', ips),
    UpdateState: () => Call<UpdateRecord>('UpdateState'),
    CheckForUpdates: () => Call<void>('CheckForUpdates'),
    InstallUpdate: () => Call<boolean>('InstallUpdate'),
    Version: () => Call<string>('Version'),
    TelemetryEnabled: () => Call<boolean>('TelemetryEnabled'),
    SetTelemetry: (on: boolean) => Call<boolean>('SetTelemetry', on),
    SendDiagnostics: (note: string) => Call<DiagResult>('SendDiagnostics', note),
    ReportUIError: (message: string) => Call<void>('ReportUIError', message),
  };
}

export type Api = ReturnType<typeof Bind>;

export const api: Api = Bind(invoke);
export const {
  Status, StartRouting, StopRouting, SocketPath, HelperInstall, InstallHelper, UninstallHelper, OpenHelperSettings,
  Account, RefreshAccount, SignOut, ChooseTeam, OpenWeb, BeginSignIn, SignInProgress, CancelSignIn, AddPhone, RemovePhone,
  Onboarding, Devices, UpdateState, CheckForUpdates, InstallUpdate, Version, TelemetryEnabled, SetTelemetry,
  SendDiagnostics, ReportUIError,
} = api;
