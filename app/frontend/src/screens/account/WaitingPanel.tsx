// The browser is open: the code to compare, and the way back.
import { useAccount, useActions } from '../../state';
import { Caption, Title } from '../../ui';

function siteDomain(site: string): string {
  try {
    return new URL(site).host || site;
  } catch {
    return site;
  }
}

export function WaitingPanel() {
  const { account, signin } = useAccount();
  const a = useActions();
  return (
    <div className="panel" data-testid="signin-waiting">
      <Title lines={['Confirm in', 'your browser.']} />
      <p className="lead">
        We opened {siteDomain(account.site)}.{' '}
        <span className="muted">
          Sign in with your email code there and check that it shows this code, then come back. This screen moves on by itself.
        </span>
      </p>
      <div className="code-box">
        <Caption>CODE</Caption>
        <div className="code" data-testid="signin-code">
          {signin.code}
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
          onClick={() => a.openWeb('/device?code=' + encodeURIComponent(signin.code)).catch(() => undefined)}
        >
          Open the page again
        </button>
      </div>
    </div>
  );
}
