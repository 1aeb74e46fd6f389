// The shell's sidebar: the screens, the fleet count and the status card that opens Settings.
import { fleetCount, sidebarStatus, sidebarTitle } from '../../logic/shell';
import { useAccount, useHelper, useNav, usePlatformTexts } from '../../state';
import { Caption, Logo } from '../../ui';
import { kScreens } from '../registry';

export function Sidebar() {
  const { helper, install, net } = useHelper();
  const { account } = useAccount();
  const { screen, go } = useNav();
  const texts = usePlatformTexts();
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
        <span className="sidebar-card-title">{sidebarTitle(account, net, texts.computerTitle)}</span>
        <span className="sidebar-card-line">
          <span className={`square tone-bg-${status.tone}`} />
          <span data-testid="helper-connection">{status.text}</span>
        </span>
      </button>
    </nav>
  );
}
