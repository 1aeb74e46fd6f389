// Section 2: the privileged helper's installation.
import { installPill } from '../../logic/onboarding';
import { useActions, useHelper } from '../../state';
import { Band, Note, Pill, Section } from '../../ui';
import { useAction } from '../../useAction';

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
  const pill = installPill(install.status);
  return (
    <Section>
      <Band n={2} count={3} name="PRIVILEGED HELPER" />
      <div className="frame">
        <div className="frame-head">
          <span className="strong">Root helper</span>
          <Pill tone={pill.tone} testid="settings-install-status">
            {pill.pill}
          </Pill>
        </div>
        <p className="small">
          Opens the network interface with system privilege. <span className="muted">The app itself never runs as root.</span>
        </p>
        <div className="row gap">
          {!installed && !approval && (
            <button
              type="button"
              className="btn btn-primary"
              data-testid="settings-install"
              disabled={busy || !install.supported}
              onClick={() => run(a.doInstall)}
            >
              {busy ? 'Installing…' : 'Install helper'}
            </button>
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
