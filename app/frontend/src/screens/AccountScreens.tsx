// The account screens shown instead of the main shell until this computer works for one team.
import { accountPanelOf, kPanelBands } from '../logic/shell';
import { useAccount, usePlatformTexts } from '../state';
import { Band, Pattern, Pill } from '../ui';
import { Checking } from './account/Checking';
import { NoTeam } from './account/NoTeam';
import { SignInPanel } from './account/SignInPanel';
import { TeamChooser } from './account/TeamChooser';
import { WaitingPanel } from './account/WaitingPanel';

export function AccountScreens() {
  const { account, signin } = useAccount();
  const panel = accountPanelOf(account, signin);
  const waiting = signin.state === 'waiting';
  const texts = usePlatformTexts();
  return (
    <div className="account" data-testid="gate" data-panel={panel}>
      <header className="header drag" style={{ paddingLeft: texts.headerInset }}>
        <span className="header-word">TARNWICK</span>
        <span className="header-slash">/</span>
        <span className="header-title" data-testid="header-title">{account.signedIn ? 'Account' : 'Sign in'}</span>
        <span className="header-right">
          {waiting && (
            <Pill tone="accent" testid="signin-waiting-pill">
              WAITING FOR BROWSER
            </Pill>
          )}
        </span>
      </header>
      <div className="account-body">
        <Pattern seed={11} />
        <div className="account-col">
          <Band n={1} count={1} name={kPanelBands[panel]} testid="account-band" />
          {panel === 'checking' && <Checking />}
          {panel === 'signin' && <SignInPanel />}
          {panel === 'waiting' && <WaitingPanel />}
          {panel === 'team' && <TeamChooser />}
          {panel === 'noteam' && <NoTeam />}
        </div>
      </div>
    </div>
  );
}
