// The page's shared state in two parts that change apart: what the helper poll brings every 2.5 s,
// and the account with its sign-in. A view reads one part and renders again only when that part
// changes; the account part also keeps its object when an answer equals what it holds, so the
// poll's unchanged account re-renders nothing.
import type { Call } from '../bridge';
import type { Account, HelperState, InstallState, NetworkInfo, SignIn, UpdateState } from '../types';
import { kIdleSignIn, makeActions, type Actions } from './actions';
import { startPolling, type Timers } from './polling';

export interface Slice<T> {
  get(): T;
  set(change: (previous: T) => T): void;
  subscribe(listener: () => void): () => void;
}

export function createSlice<T>(initial: T, same: (a: T, b: T) => boolean = Object.is): Slice<T> {
  let value = initial;
  const listeners = new Set<() => void>();
  return {
    get: () => value,
    set(change) {
      const next = change(value);
      if (same(value, next)) return;
      value = next;
      for (const listener of [...listeners]) listener();
    },
    subscribe(listener) {
      listeners.add(listener);
      return () => void listeners.delete(listener);
    },
  };
}

// Records from the native side are plain JSON, so equal text means equal records.
export function sameJson(a: unknown, b: unknown): boolean {
  return a === b || JSON.stringify(a) === JSON.stringify(b);
}

export interface HelperPart {
  helper: HelperState;
  install: InstallState;
  net: NetworkInfo;
  socket: string;
  version: string;
  update: UpdateState;
}

export interface AccountPart {
  account: Account;
  signin: SignIn;
}

export type Initial = Partial<HelperPart & AccountPart>;

export const kInitialHelper: HelperState = {
  connected: false, running: false, mode: '', tunName: '', phones: [], lanes: [], lanIp: '', version: '', outdated: false,
  lastSync: 0, problem: '', problemDetail: '',
};
export const kInitialInstall: InstallState = { supported: true, status: 'notRegistered', installed: false, os: '' };
export const kInitialNet: NetworkInfo = { gateway: '—', dns: '—', mask: '255.255.255.0', prefix: 24, phoneIp: '', buddy: '', host: '' };
export const kInitialAccount: Account = {
  loaded: false, signedIn: false, email: '', machine: '', teams: [], team: null, lanes: [], problem: '', detail: '',
  site: 'https://tarnwick.app', checked: 0,
};
const kInitialUpdate: UpdateState = { state: 'idle', version: '', error: '' };

export interface Shared {
  helper: Slice<HelperPart>;
  account: Slice<AccountPart>;
  actions: Actions;
  // Starts the polling; returns the function that stops it.
  start(timers: Timers): () => void;
}

export function createShared(call: Call, initial: Initial = {}): Shared {
  const helper = createSlice<HelperPart>({
    helper: initial.helper ?? kInitialHelper,
    install: initial.install ?? kInitialInstall,
    net: initial.net ?? kInitialNet,
    socket: initial.socket ?? '',
    version: initial.version ?? '',
    update: initial.update ?? kInitialUpdate,
  });
  const account = createSlice<AccountPart>(
    { account: initial.account ?? kInitialAccount, signin: initial.signin ?? kIdleSignIn },
    (a, b) => sameJson(a.account, b.account) && sameJson(a.signin, b.signin),
  );
  const inHelper = <K extends keyof HelperPart>(key: K) => (value: HelperPart[K]) => helper.set((p) => ({ ...p, [key]: value }));
  const inAccount = <K extends keyof AccountPart>(key: K) => (value: AccountPart[K]) => account.set((p) => ({ ...p, [key]: value }));
  const actions = makeActions(call, {
    helper: inHelper('helper'),
    install: inHelper('install'),
    net: inHelper('net'),
    account: inAccount('account'),
    signin: inAccount('signin'),
    update: (change) => helper.set((p) => ({ ...p, update: change(p.update) })),
  });
  const ignore = () => undefined;
  return {
    helper,
    account,
    actions,
    start: (timers) =>
      startPolling(
        {
          once: () => {
            call('SocketPath').then((p) => inHelper('socket')(p ?? ''), ignore);
            call('Version').then((v) => inHelper('version')(v ?? ''), ignore);
            actions.refreshNet().catch(ignore);
          },
          refresh: actions.refresh,
          refreshAccount: actions.refreshAccount,
        },
        timers,
      ),
  };
}
