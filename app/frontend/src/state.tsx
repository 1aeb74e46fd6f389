// The shared state every screen reads, its actions and the polling that keeps it fresh.
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import * as api from './bridge';
import { RefreshAll, StartPolling } from './logic/polling';
import { InitialScreen, type Screen } from './logic/shell';
import { kOnboardedKey, StoreGet } from './storage';
import type { Account, AddPhoneResult, HelperState, InstallState, NetworkInfo, SignIn, UpdateState } from './types';

export const kInitialHelper: HelperState = {
  connected: false, running: false, mode: '', tunName: '', phones: [], lanes: [], lanIp: '', version: '', outdated: false,
  lastSync: 0, problem: '', problemDetail: '',
};
export const kInitialInstall: InstallState = { supported: true, status: 'notRegistered', installed: false };
export const kInitialNet: NetworkInfo = { gateway: '—', dns: '—', mask: '255.255.255.0', prefix: 24, phoneIp: '', buddy: '', host: '' };
export const kInitialAccount: Account = {
  loaded: false, signedIn: false, email: '', machine: '', teams: [], team: null, lanes: [], problem: '', detail: '',
  site: 'https://tarnwick.app', checked: 0,
};
const kIdleSignIn: SignIn = { state: 'idle', code: '', url: '', error: '' };
const kInitialUpdate: UpdateState = { state: 'idle', version: '', error: '' };

export interface Shared {
  helper: HelperState;
  install: InstallState;
  net: NetworkInfo;
  socket: string;
  version: string;
  account: Account;
  signin: SignIn;
  update: UpdateState;
}

export interface Actions {
  refresh(): Promise<void>;
  refreshAccount(): Promise<Account>;
  refreshNet(): Promise<void>;
  start(): Promise<HelperState>;
  stop(): Promise<HelperState>;
  doInstall(): Promise<string>;
  doUninstall(): Promise<string>;
  openSettings(): Promise<void>;
  beginSignIn(): Promise<SignIn>;
  cancelSignIn(): Promise<void>;
  chooseTeam(id: string): Promise<Account>;
  signOut(): Promise<Account>;
  openWeb(path: string): Promise<void>;
  addPhone(ip: string, mac: string, label: string): Promise<AddPhoneResult>;
  removePhone(lane: number): Promise<string>;
  checkUpdate(): Promise<void>;
  installUpdate(): Promise<boolean>;
}

const SharedContext = createContext<{ s: Shared; a: Actions } | null>(null);

export function useShared(): { s: Shared; a: Actions } {
  const value = useContext(SharedContext);
  if (!value) throw new Error('useShared outside the provider');
  return value;
}

const ignore = () => undefined;

// `initial` lets a development harness start from canned records; the page itself starts empty.
export function SharedProvider({ children, initial = {} }: { children: ReactNode; initial?: Partial<Shared> }) {
  const [helper, setHelper] = useState(initial.helper ?? kInitialHelper);
  const [install, setInstall] = useState(initial.install ?? kInitialInstall);
  const [net, setNet] = useState(initial.net ?? kInitialNet);
  const [socket, setSocket] = useState(initial.socket ?? '');
  const [version, setVersion] = useState(initial.version ?? '');
  const [account, setAccount] = useState(initial.account ?? kInitialAccount);
  const [signin, setSignin] = useState(initial.signin ?? kIdleSignIn);
  const [update, setUpdate] = useState(initial.update ?? kInitialUpdate);

  const a = useMemo<Actions>(() => {
    const refresh = () =>
      RefreshAll(
        (op) => (api as unknown as Record<string, () => Promise<unknown>>)[op](),
        (op, value) => {
          if (value == null) return;
          if (op === 'Status') setHelper(value as HelperState);
          else if (op === 'HelperInstall') setInstall(value as InstallState);
          else if (op === 'Account') setAccount(value as Account);
          else if (op === 'SignInProgress') setSignin(value as SignIn);
          else setUpdate(value as UpdateState);
        },
      );
    const refreshAccount = async () => {
      const acc = await api.RefreshAccount();
      setAccount(acc);
      return acc;
    };
    return {
      refresh,
      refreshAccount,
      refreshNet: async () => {
        try {
          setNet(await api.Onboarding());
        } catch {
          // keep the values on screen
        }
      },
      start: async () => {
        const h = await api.StartRouting();
        setHelper(h);
        refreshAccount().catch(ignore);
        return h;
      },
      stop: async () => {
        const h = await api.StopRouting();
        setHelper(h);
        return h;
      },
      doInstall: async () => {
        const message = await api.InstallHelper();
        await refresh();
        return message ?? '';
      },
      doUninstall: async () => {
        const message = await api.UninstallHelper();
        await refresh();
        return message ?? '';
      },
      openSettings: () => api.OpenHelperSettings(),
      beginSignIn: async () => {
        const record = await api.BeginSignIn();
        setSignin(record);
        return record;
      },
      cancelSignIn: async () => {
        await api.CancelSignIn();
        setSignin(kIdleSignIn);
      },
      chooseTeam: async (id) => {
        const acc = await api.ChooseTeam(id);
        setAccount(acc);
        return acc;
      },
      signOut: async () => {
        const acc = await api.SignOut();
        setAccount(acc);
        await refresh();
        return acc;
      },
      openWeb: (path) => api.OpenWeb(path),
      addPhone: async (ip, mac, label) => {
        const result = await api.AddPhone(ip, mac, label);
        await refresh();
        return result;
      },
      removePhone: async (lane) => {
        const error = await api.RemovePhone(lane);
        await refresh();
        return error ?? '';
      },
      checkUpdate: async () => {
        await api.CheckForUpdates();
        setUpdate((u) => (u.state === 'ready' ? u : { ...u, state: 'checking' }));
      },
      installUpdate: () => api.InstallUpdate(),
    };
  }, []);

  useEffect(
    () =>
      StartPolling(
        {
          once: () => {
            api.SocketPath().then((p) => setSocket(p ?? ''), ignore);
            api.Version().then((v) => setVersion(v ?? ''), ignore);
            a.refreshNet().catch(ignore);
          },
          refresh: a.refresh,
          refreshAccount: a.refreshAccount,
        },
        { setInterval: (fn, ms) => window.setInterval(fn, ms), clearInterval: (h) => window.clearInterval(h as number) },
      ),
    [a],
  );

  const s = useMemo(
    () => ({ helper, install, net, socket, version, account, signin, update }),
    [helper, install, net, socket, version, account, signin, update],
  );
  const value = useMemo(() => ({ s, a }), [s, a]);
  return <SharedContext.Provider value={value}>{children}</SharedContext.Provider>;
}

// The current screen of the main shell.
interface Nav {
  screen: Screen;
  go(screen: Screen): void;
  dir: number;
  // Set while the add-phone wizard is past its first step, so that the phone it just reserved
  // does not pull the user out of the wizard.
  wizardBusy: { current: boolean };
}
const NavContext = createContext<Nav | null>(null);
const kOrder: Screen[] = ['overview', 'add-phone', 'fleet', 'settings'];

export function NavProvider({ children, initial }: { children: ReactNode; initial?: Screen }) {
  const [screen, setScreen] = useState<Screen>(() => initial ?? InitialScreen(StoreGet(kOnboardedKey)));
  const dir = useRef(1);
  const wizardBusy = useRef(false);
  const go = useCallback((next: Screen) => {
    setScreen((prev) => {
      dir.current = kOrder.indexOf(next) >= kOrder.indexOf(prev) ? 1 : -1;
      return next;
    });
  }, []);
  const value = useMemo(() => ({ screen, go, dir: dir.current, wizardBusy }), [screen, go]);
  return <NavContext.Provider value={value}>{children}</NavContext.Provider>;
}

export function useNav() {
  const value = useContext(NavContext);
  if (!value) throw new Error('useNav outside the provider');
  return value;
}
