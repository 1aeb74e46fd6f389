// The shared state's two contexts (the helper part and the account part), its actions and the
// polling that keeps it fresh; the current screen of the main shell.
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, useSyncExternalStore, type ReactNode } from 'react';
import { call } from './bridge';
import type { Actions } from './logic/actions';
import { kPlatformTexts, platformOf, type PlatformTexts } from './logic/platform';
import type { Screen } from './logic/shell';
import { initialScreen } from './logic/shell';
import { createShared, type AccountPart, type HelperPart, type Initial, type Shared, type Slice } from './logic/store';
import { kOnboardedKey, storeGet } from './storage';

const HelperContext = createContext<Slice<HelperPart> | null>(null);
const AccountContext = createContext<Slice<AccountPart> | null>(null);
const ActionsContext = createContext<Actions | null>(null);

function useSlice<T>(slice: Slice<T> | null, what: string): T {
  if (!slice) throw new Error(`${what} outside the provider`);
  return useSyncExternalStore(slice.subscribe, slice.get);
}

// The helper, its installation, the network values, the socket path, the versions and updates.
export function useHelper(): HelperPart {
  return useSlice(useContext(HelperContext), 'useHelper');
}

// The account and the sign-in flow.
export function useAccount(): AccountPart {
  return useSlice(useContext(AccountContext), 'useAccount');
}

// The words of the system the app runs on.
export function usePlatformTexts(): PlatformTexts {
  const { install } = useHelper();
  return kPlatformTexts[platformOf(install.os, navigator.userAgent)];
}

export function useActions(): Actions {
  const actions = useContext(ActionsContext);
  if (!actions) throw new Error('useActions outside the provider');
  return actions;
}

const kTimers = { setInterval: (fn: () => void, ms: number) => window.setInterval(fn, ms), clearInterval: (h: unknown) => window.clearInterval(h as number) };

// `initial` lets a development harness start from canned records; the page itself starts empty.
export function SharedProvider({ children, initial }: { children: ReactNode; initial?: Initial }) {
  const [shared] = useState<Shared>(() => createShared(call, initial));
  useEffect(() => shared.start(kTimers), [shared]);
  return (
    <ActionsContext.Provider value={shared.actions}>
      <HelperContext.Provider value={shared.helper}>
        <AccountContext.Provider value={shared.account}>{children}</AccountContext.Provider>
      </HelperContext.Provider>
    </ActionsContext.Provider>
  );
}

// The current screen of the main shell, and the one before it (for the direction of the slide).
interface Nav {
  screen: Screen;
  previous: Screen;
  go(screen: Screen): void;
  // Set while the add-phone wizard is past its first step, so that the phone it just reserved
  // does not pull the user out of the wizard.
  wizardBusy: { current: boolean };
}
const NavContext = createContext<Nav | null>(null);

export function NavProvider({ children, initial }: { children: ReactNode; initial?: Screen }) {
  const [at, setAt] = useState(() => {
    const screen = initial ?? initialScreen(storeGet(kOnboardedKey));
    return { screen, previous: screen };
  });
  const wizardBusy = useRef(false);
  const go = useCallback((next: Screen) => setAt((p) => (p.screen === next ? p : { screen: next, previous: p.screen })), []);
  const value = useMemo(() => ({ ...at, go, wizardBusy }), [at, go, wizardBusy]);
  return <NavContext.Provider value={value}>{children}</NavContext.Provider>;
}

export function useNav(): Nav {
  const value = useContext(NavContext);
  if (!value) throw new Error('useNav outside the provider');
  return value;
}
