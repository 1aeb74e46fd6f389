// The account screens shown instead of the main shell until this computer works for one team.
import { useState } from 'react';
import { SignInStatusLine } from '../logic/errors';
import { RoleCaption } from '../logic/roles';
import { AccountPanelOf, kPanelBands } from '../logic/shell';
import { useShared } from '../state';
import { Band, Caption, Logo, Pattern, Pill, Radar, Title } from '../ui';

function SiteDomain(site: string): string {
  try {
    return new URL(site).host || site;
  } catch {
    return site;
  }
}

export function AccountScreens() {
  const { s } = useShared();
  const panel = AccountPanelOf(s.account, s.signin);
  const waiting = s.signin.state === 'waiting';
  return (
    <div className="account" data-testid="gate" data-panel={panel}>
      <header className="header drag">
        <span className="header-word">TARNWICK</span>
        <span className="header-slash">/</span>
        <span className="header-title" data-testid="header-title">{s.account.signedIn ? 'Account' : 'Sign in'}</span>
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

function Checking() {
  return (
    <div className="checking" data-testid="account-checking">
      <Radar size={120} mode="scanning" />
      <Caption>CHECKING YOUR ACCOUNT</Caption>
    </div>
  );
}

function SignInPanel() {
  const { s, a } = useShared();
  const [busy, setBusy] = useState(false);
  const line = SignInStatusLine(s.signin);
  return (
    <div className="panel" data-testid="signin">
      <div className="logo-frame">
        <Logo size={28} />
      </div>
      <Title lines={['Sign in to', 'Tarnwick.']} />
      <p className="lead">
        Use your Tarnwick account. <span className="muted">Your browser opens to confirm with a six-digit code we e-mail you. No password.</span>
      </p>
      {line && (
        <div className="status-line tone-text-warn" data-testid="signin-status">
          {line.toUpperCase()}
        </div>
      )}
      <button
        type="button"
        className="btn btn-primary"
        data-testid="signin-open"
        disabled={busy}
        onClick={() => {
          setBusy(true);
          a.beginSignIn()
            .catch(() => undefined)
            .finally(() => setBusy(false));
        }}
      >
        {busy ? 'Opening your browser…' : 'Sign in with your browser →'}
      </button>
      <div className="aside">
        No account yet?{' '}
        <button type="button" className="link" data-testid="signin-join" onClick={() => a.openWeb('/join').catch(() => undefined)}>
          Get Tarnwick
        </button>
      </div>
    </div>
  );
}

function WaitingPanel() {
  const { s, a } = useShared();
  return (
    <div className="panel" data-testid="signin-waiting">
      <Title lines={['Confirm in', 'your browser.']} />
      <p className="lead">
        We opened {SiteDomain(s.account.site)}.{' '}
        <span className="muted">
          Sign in with your email code there and check that it shows this code, then come back. This screen moves on by itself.
        </span>
      </p>
      <div className="code-box">
        <Caption>CODE</Caption>
        <div className="code" data-testid="signin-code">
          {s.signin.code}
        </div>
      </div>
      <div className="row gap">
        <button type="button" className="btn" data-testid="signin-cancel" onClick={() => a.cancelSignIn().catch(() => undefined)}>
          Cancel
        </button>
        <button
          type="button"
          className="btn btn-ghost"
          data-testid="signin-reopen"
          onClick={() => a.openWeb('/device?code=' + encodeURIComponent(s.signin.code)).catch(() => undefined)}
        >
          Open the page again
        </button>
      </div>
    </div>
  );
}

function AccountFooter() {
  const { s, a } = useShared();
  return (
    <div className="aside" data-testid="account-footer">
      Signed in as {s.account.email || 'your account'} ·{' '}
      <button type="button" className="link" data-testid="signin-different" onClick={() => a.signOut().catch(() => undefined)}>
        Use a different account
      </button>
    </div>
  );
}

function TeamChooser() {
  const { s, a } = useShared();
  const [choosing, setChoosing] = useState('');
  return (
    <div className="panel" data-testid="team-chooser">
      <Title lines={['Which team is', 'this computer for?']} />
      <p className="lead">
        You&apos;re on more than one team.{' '}
        <span className="muted">This computer routes one team&apos;s phones. You can change the team later in Settings.</span>
      </p>
      <div className="team-list">
        {(s.account.teams ?? []).map((team) => (
          <button
            key={team.id}
            type="button"
            className="team-choice"
            data-testid={`team-choice-${team.id}`}
            disabled={choosing !== ''}
            onClick={() => {
              setChoosing(team.id);
              a.chooseTeam(team.id)
                .catch(() => undefined)
                .finally(() => setChoosing(''));
            }}
          >
            <span className="team-text">
              <span className="team-name">{team.name}</span>
              <span className="caption">{RoleCaption(team.role)}</span>
            </span>
            <span className="team-mark">{choosing === team.id ? '…' : ''}</span>
          </button>
        ))}
      </div>
      <AccountFooter />
    </div>
  );
}

function NoTeam() {
  const { a } = useShared();
  const [checking, setChecking] = useState(false);
  return (
    <div className="panel" data-testid="no-team">
      <Title lines={['No team', 'on this account yet.']} />
      <p className="lead">
        This account isn&apos;t on a team yet.{' '}
        <span className="muted">When a team&apos;s owner invites this e-mail address, the team shows up here.</span>
      </p>
      <button
        type="button"
        className="btn btn-primary"
        data-testid="team-check-again"
        disabled={checking}
        onClick={() => {
          setChecking(true);
          a.refreshAccount()
            .catch(() => undefined)
            .finally(() => setChecking(false));
        }}
      >
        {checking ? 'Checking…' : 'Check again'}
      </button>
      <AccountFooter />
    </div>
  );
}
