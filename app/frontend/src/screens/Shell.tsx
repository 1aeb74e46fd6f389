// The root: the gate between the account screens and the main shell with its header and sidebar.
import { useEffect, useLayoutEffect, useRef } from 'react';
import { onLanesChanged, screenOnOpening, showsAccountScreens } from '../logic/shell';
import { useAccount, useNav } from '../state';
import { kOnboardedKey, storeGet, storeSet } from '../storage';
import { AccountScreens } from './AccountScreens';
import { screenEntry, slideDirection } from './registry';
import { Header } from './shell/Header';
import { Sidebar } from './shell/Sidebar';

export function Gate() {
  const { account } = useAccount();
  const { go, wizardBusy } = useNav();
  const lanes = account.lanes?.length ?? 0;
  useEffect(() => {
    const next = onLanesChanged(lanes, storeGet(kOnboardedKey), wizardBusy.current);
    if (next.mark) storeSet(kOnboardedKey, '1');
    if (next.overview) go('overview');
  }, [lanes, go, wizardBusy]);
  const gated = showsAccountScreens(account);
  const wasGated = useRef(gated);
  // before the shell's first paint, so the old screen never shows
  useLayoutEffect(() => {
    const screen = screenOnOpening(wasGated.current, gated, storeGet(kOnboardedKey));
    wasGated.current = gated;
    if (screen) go(screen);
  }, [gated, go]);
  return gated ? <AccountScreens /> : <MainShell />;
}

function MainShell() {
  const { screen, previous } = useNav();
  const View = screenEntry(screen).view;
  return (
    <div className="shell" data-testid="shell">
      <Header />
      <div className="shell-body">
        <Sidebar />
        <div className="content">
          <div
            key={screen}
            className={`screen ${slideDirection(previous, screen) > 0 ? 'from-right' : 'from-left'}`}
            data-testid={`screen-${screen}`}
          >
            <View />
          </div>
        </div>
      </div>
    </div>
  );
}
