// Signed in, but on no team yet.
import { useActions } from '../../state';
import { ActionButton, Title } from '../../ui';
import { useAction } from '../../useAction';
import { AccountFooter } from './AccountFooter';

export function NoTeam() {
  const a = useActions();
  const check = useAction(a.refreshAccount);
  return (
    <div className="panel" data-testid="no-team">
      <Title lines={['No team', 'on this account yet.']} />
      <p className="lead">
        This account isn&apos;t on a team yet.{' '}
        <span className="muted">When a team&apos;s owner invites this e-mail address, the team shows up here.</span>
      </p>
      <ActionButton
        busy={check.busy}
        label="Check again"
        busyLabel="Checking…"
        className="btn btn-primary"
        testid="team-check-again"
        onClick={() => check.run()}
      />
      <AccountFooter />
    </div>
  );
}
