// The shared state every screen reads, its actions and the polling that keeps it fresh.
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { api } from './bridge';
import { kIdleSignIn, MakeActions, type Actions } from './logic/actions';
import { StartPolling } from './logic/polling';
import { InitialScreen, type Screen } from './logic/shell';
import { kOnboardedKey, StoreGet } from './storage';
import type { Account, HelperState, InstallState, NetworkInfo, SignIn, UpdateState } from './types';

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

  const a = useMemo<Actions>(
    () =>
      MakeActions(api, {
        helper: setHelper,
        install: setInstall,
        net: setNet,
        account: setAccount,
        signin: setSignin,
        update: setUpdate,
      }),
    [],
  );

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
