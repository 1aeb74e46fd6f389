// The root: the gate between the account screens and the main shell with its header and sidebar.
import { useEffect, type ReactNode } from 'react';
import { FleetCount, kScreenTitles, OnLanesChanged, RoutingPill, ShowsAccountScreens, SidebarStatus, SidebarTitle, type Screen } from '../logic/shell';
import { useNav, useShared } from '../state';
import { kOnboardedKey, StoreGet, StoreSet } from '../storage';
import { Caption, Logo, Pill, Scramble } from '../ui';
import { AccountScreens } from './AccountScreens';
import { AddPhone } from './AddPhone';
import { Fleet } from './Fleet';
import { Overview } from './Overview';
import { Settings } from './Settings';

export function Gate() {
  const { s } = useShared();
  const { go, wizardBusy } = useNav();
  const lanes = s.account.lanes?.length ?? 0;
  useEffect(() => {
    const next = OnLanesChanged(lanes, StoreGet(kOnboardedKey), wizardBusy.current);
    if (next.mark) StoreSet(kOnboardedKey, '1');
    if (next.overview) go('overview');
  }, [lanes, go, wizardBusy]);
  return ShowsAccountScreens(s.account) ? <AccountScreens /> : <MainShell />;
}

function MainShell() {
  const { screen, dir } = useNav();
  return (
    <div className="shell" data-testid="shell">
      <Header />
      <div className="shell-body">
        <Sidebar />
        <div className="content">
          <div key={screen} className={`screen ${dir > 0 ? 'from-right' : 'from-left'}`} data-testid={`screen-${screen}`}>
            {screen === 'overview' && <Overview />}
            {screen === 'add-phone' && <AddPhone />}
            {screen === 'fleet' && <Fleet />}
            {screen === 'settings' && <Settings />}
          </div>
        </div>
      </div>
    </div>
  );
}

function Header() {
  const { s, a } = useShared();
  const { screen } = useNav();
  const pill = RoutingPill(s.helper);
  return (
    <header className="header drag" data-testid="header">
      <span className="header-word">TARNWICK</span>
      <span className="header-slash">/</span>
      <span className="header-title" data-testid="header-title">
        {kScreenTitles[screen]}
      </span>
      <span className="header-right">
        {s.update.state === 'ready' && (
          <button
            type="button"
            className="btn btn-small btn-accent no-drag"
            data-testid="header-update"
            title={`Install Tarnwick ${s.update.version} and restart the app. Phones keep routing.`}
            onClick={() => a.installUpdate().catch(() => undefined)}
          >
            {'UPDATE ' + s.update.version + ' READY · RESTART'}
          </button>
        )}
        <Pill tone={pill.tone} testid="routing-pill">
          <Scramble text={pill.text} />
        </Pill>
      </span>
    </header>
  );
}

const kIcons: Record<Screen, ReactNode> = {
  overview: <path d="M3 3h7v7H3zM14 3h7v4h-7zM14 11h7v10h-7zM3 14h7v7H3z" />,
  'add-phone': <path d="M7 2h10v20H7zM12 8v6M9 11h6" />,
  fleet: <path d="M3 5h18M3 12h18M3 19h18" />,
  settings: <path d="M12 8a4 4 0 1 0 0 8a4 4 0 1 0 0-8M12 2v3M12 19v3M2 12h3M19 12h3" />,
};

function Sidebar() {
  const { s } = useShared();
  const { screen, go } = useNav();
  const count = FleetCount(s.account, s.helper);
  const status = SidebarStatus(s.account, s.install, s.helper);
  const items: [Screen, string][] = [
    ['overview', 'Overview'],
    ['add-phone', 'Add Phone'],
    ['fleet', 'Fleet'],
    ['settings', 'Settings'],
  ];
  return (
    <nav className="sidebar" data-testid="sidebar">
      <div className="brand">
        <Logo />
        <span>Tarnwick</span>
      </div>
      <Caption>[ WORKSPACE ]</Caption>
      <ul className="nav">
        {items.map(([id, label]) => (
          <li key={id}>
            <button
              type="button"
              className={`nav-item${screen === id ? ' current' : ''}`}
              data-testid={`nav-${id}`}
              aria-current={screen === id ? 'page' : undefined}
              onClick={() => go(id)}
            >
              <svg width="16" height="16" viewBox="0 0 24 24" className="nav-icon" aria-hidden="true">
                {kIcons[id]}
              </svg>
              <span className="nav-label">{label}</span>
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
        <span className="sidebar-card-title">{SidebarTitle(s.account, s.net)}</span>
        <span className="sidebar-card-line">
          <span className={`square tone-bg-${status.tone}`} />
          <span data-testid="helper-connection">{status.text}</span>
        </span>
      </button>
    </nav>
  );
}
