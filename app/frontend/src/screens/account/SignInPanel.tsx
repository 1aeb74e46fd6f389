// Signed out: the device-code sign-in through the browser.
import { signInStatusLine } from '../../logic/errors';
import { useAccount, useActions } from '../../state';
import { ActionButton, Logo, Title } from '../../ui';
import { useAction } from '../../useAction';

export function SignInPanel() {
  const { signin } = useAccount();
  const a = useActions();
  const open = useAction(a.beginSignIn);
  const line = signInStatusLine(signin);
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
      <ActionButton
        busy={open.busy}
        label="Sign in with your browser →"
        busyLabel="Opening your browser…"
        className="btn btn-primary"
        testid="signin-open"
        onClick={() => open.run()}
      />
      <div className="aside">
        No account yet?{' '}
        <button type="button" className="link" data-testid="signin-join" onClick={() => a.openWeb('/join').catch(() => undefined)}>
          Get Tarnwick
        </button>
      </div>
    </div>
  );
}
