// Signed in, but on no team yet.
import { useActions } from '../../state';
import { Title } from '../../ui';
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
      <button
        type="button"
        className="btn btn-primary"
        data-testid="team-check-again"
        disabled={check.busy}
        onClick={() => check.run()}
      >
        {check.busy ? 'Checking…' : 'Check again'}
      </button>
      <AccountFooter />
    </div>
  );
}
