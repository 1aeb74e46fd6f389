// Section 2: the privileged helper's installation.
import { useActions, useHelper } from '../../state';
import { ActionButton, Band, Note, Section } from '../../ui';
import { useAction } from '../../useAction';
import { RootHelperHead } from '../RootHelperHead';

export function HelperSection() {
  const { install } = useHelper();
  const a = useActions();
  // install or uninstall; either answers a message, empty on success
  const helperAction = useAction((fn: () => Promise<string>) => fn(), { errorOf: (message) => message });
  const busy = helperAction.busy;
  const message = helperAction.error;
  const run = helperAction.run;
  const installed = install.installed;
  const approval = install.status === 'requiresApproval';
  return (
    <Section>
      <Band n={2} count={3} name="PRIVILEGED HELPER" />
      <div className="frame">
        <RootHelperHead status={install.status} testid="settings-install-status" />
        <p className="small">
          Opens the network interface with system privilege. <span className="muted">The app itself never runs as root.</span>
        </p>
        <div className="row gap">
          {!installed && !approval && (
            <ActionButton
              busy={busy}
              label="Install helper"
              busyLabel="Installing…"
              className="btn btn-primary"
              testid="settings-install"
              disabled={!install.supported}
              onClick={() => run(a.doInstall)}
            />
          )}
          {approval && (
            <button type="button" className="btn btn-primary" data-testid="settings-open-settings" onClick={() => a.openSettings().catch(() => undefined)}>
              Open System Settings
            </button>
          )}
          {installed && (
            <button type="button" className="btn" data-testid="settings-uninstall" disabled={busy} onClick={() => run(a.doUninstall)}>
              {busy ? 'Removing…' : 'Uninstall'}
            </button>
          )}
        </div>
      </div>
      {message && <Note testid="settings-note">{message}</Note>}
    </Section>
  );
}
