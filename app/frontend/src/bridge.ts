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
import type { operations, OperationName } from './operations';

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
export function takeToken(win: BridgeWindow): string {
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

export function createInvoke(win: BridgeWindow, fetch_fn: FetchLike): Invoke {
  const token = takeToken(win);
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
    : createInvoke(window as unknown as BridgeWindow, (url, init) => window.fetch(url, init));

// What each operation answers, as JSON.
export interface Results {
  Version: string;
  SocketPath: string;
  Status: HelperState;
  StartRouting: HelperState;
  StopRouting: HelperState;
  ReportUIError: void;
  SendDiagnostics: DiagResult;
  TelemetryEnabled: boolean;
  SetTelemetry: boolean;
  BeginSignIn: SignIn;
  SignInProgress: SignIn;
  CancelSignIn: void;
  Account: AccountRecord;
  RefreshAccount: AccountRecord;
  ChooseTeam: AccountRecord;
  SignOut: AccountRecord;
  OpenWeb: void;
  AddPhone: AddPhoneResult;
  RemovePhone: string;
  Onboarding: NetworkInfo;
  Devices: Device[] | null;
  HelperInstall: InstallState;
  InstallHelper: string;
  UninstallHelper: string;
  OpenHelperSettings: void;
  UpdateState: UpdateRecord;
  CheckForUpdates: void;
  InstallUpdate: boolean;
}

interface Kinds {
  string: string;
  number: number;
  boolean: boolean;
  'string[]': string[];
}

type ArgsFrom<T extends readonly unknown[]> = { -readonly [I in keyof T]: T[I] extends keyof Kinds ? Kinds[T[I]] : never };

// The argument tuple of an operation, from its kinds in the list.
export type ArgsOf<Op extends OperationName> = ArgsFrom<(typeof operations)[Op]>;

// One native call: a name from the list with its arguments in order; anything else does not compile.
export type Call = <Op extends OperationName>(op: Op, ...args: ArgsOf<Op>) => Promise<Results[Op]>;

export function bind(transport: Invoke): Call {
  return ((op: OperationName, ...args: unknown[]) => transport(op, args)) as Call;
}

export const call: Call = bind(invoke);
