// The root: the gate between the account screens and the main shell with its header and sidebar.
import { useEffect } from 'react';
import { fleetCount, onLanesChanged, routingPill, showsAccountScreens, sidebarStatus, sidebarTitle } from '../logic/shell';
import { useAccount, useActions, useHelper, useNav } from '../state';
import { kOnboardedKey, storeGet, storeSet } from '../storage';
import { Caption, Logo, Pill, Scramble } from '../ui';
import { AccountScreens } from './AccountScreens';
import { kScreens, screenEntry, slideDirection } from './registry';

export function Gate() {
  const { account } = useAccount();
  const { go, wizardBusy } = useNav();
  const lanes = account.lanes?.length ?? 0;
  useEffect(() => {
    const next = onLanesChanged(lanes, storeGet(kOnboardedKey), wizardBusy.current);
    if (next.mark) storeSet(kOnboardedKey, '1');
    if (next.overview) go('overview');
  }, [lanes, go, wizardBusy]);
  return showsAccountScreens(account) ? <AccountScreens /> : <MainShell />;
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

function Header() {
  const { helper, update } = useHelper();
  const a = useActions();
  const { screen } = useNav();
  const pill = routingPill(helper);
  return (
    <header className="header drag" data-testid="header">
      <span className="header-word">TARNWICK</span>
      <span className="header-slash">/</span>
      <span className="header-title" data-testid="header-title">
        {screenEntry(screen).title}
      </span>
      <span className="header-right">
        {update.state === 'ready' && (
          <button
            type="button"
            className="btn btn-small btn-accent no-drag"
            data-testid="header-update"
            title={`Install Tarnwick ${update.version} and restart the app. Phones keep routing.`}
            onClick={() => a.installUpdate().catch(() => undefined)}
          >
            {'UPDATE ' + update.version + ' READY · RESTART'}
          </button>
        )}
        <Pill tone={pill.tone} testid="routing-pill">
          <Scramble text={pill.text} />
        </Pill>
      </span>
    </header>
  );
}

function Sidebar() {
  const { helper, install, net } = useHelper();
  const { account } = useAccount();
  const { screen, go } = useNav();
  const count = fleetCount(account, helper);
  const status = sidebarStatus(account, install, helper);
  return (
    <nav className="sidebar" data-testid="sidebar">
      <div className="brand">
        <Logo />
        <span>Tarnwick</span>
      </div>
      <Caption>[ WORKSPACE ]</Caption>
      <ul className="nav">
        {kScreens.map(({ id, title, icon }) => (
          <li key={id}>
            <button
              type="button"
              className={`nav-item${screen === id ? ' current' : ''}`}
              data-testid={`nav-${id}`}
              aria-current={screen === id ? 'page' : undefined}
              onClick={() => go(id)}
            >
              <svg width="16" height="16" viewBox="0 0 24 24" className="nav-icon" aria-hidden="true">
                {icon}
              </svg>
              <span className="nav-label">{title}</span>
              {id === 'fleet' && count > 0 && (
                <span className="nav-count" data-testid="nav-fleet-count">
                  {count}
                </span>
              )}
            </button>
          </li>
        ))}
      </ul>
      <button type="button" className="sidebar-card" data-testid="sidebar-card" onClick={() => go('settings')}>
        <span className="sidebar-card-title">{sidebarTitle(account, net)}</span>
        <span className="sidebar-card-line">
          <span className={`square tone-bg-${status.tone}`} />
          <span data-testid="helper-connection">{status.text}</span>
        </span>
      </button>
    </nav>
  );
}
