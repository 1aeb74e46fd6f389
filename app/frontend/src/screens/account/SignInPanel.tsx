// Signed out: the device-code sign-in through the browser.
import { signInStatusLine } from '../../logic/errors';
import { useAccount, useActions } from '../../state';
import { Logo, Title } from '../../ui';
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
      <button
        type="button"
        className="btn btn-primary"
        data-testid="signin-open"
        disabled={open.busy}
        onClick={() => open.run()}
      >
        {open.busy ? 'Opening your browser…' : 'Sign in with your browser →'}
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
