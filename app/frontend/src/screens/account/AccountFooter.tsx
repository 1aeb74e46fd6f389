// Who is signed in, and the way to another account.
import { useAccount, useActions } from '../../state';

export function AccountFooter() {
  const { account } = useAccount();
  const a = useActions();
  return (
    <div className="aside" data-testid="account-footer">
      Signed in as {account.email || 'your account'} ·{' '}
      <button type="button" className="link" data-testid="signin-different" onClick={() => a.signOut().catch(() => undefined)}>
        Use a different account
      </button>
    </div>
  );
}
