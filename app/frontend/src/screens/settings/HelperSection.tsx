// Section 2: the privileged helper's installation.
import { failureText, notAdmitted } from '../../logic/errors';
import { useActions, useHelper, usePlatformTexts } from '../../state';
import { Band, Note, Section } from '../../ui';
import { useAction } from '../../useAction';
import { HelperInstallButtons, RootHelperHead } from '../RootHelper';

const kByHand =
  'This helper was started by hand, not as a system service, so there is nothing to uninstall. To stop it, press Ctrl-C where it runs, or end its process as root.';

export function HelperSection() {
  const { install, helper } = useHelper();
  const texts = usePlatformTexts();
  const a = useActions();
  // install or uninstall; either answers a message, empty on success
  const helperAction = useAction((fn: () => Promise<string>) => fn(), { errorOf: (message) => message });
  const busy = helperAction.busy;
  const message = helperAction.error;
  const run = helperAction.run;
  const installed = install.installed;
  // Started by hand: the service manager has nothing to remove, so no Uninstall.
  const byHand = !!install.byHand;
  return (
    <Section>
      <Band n={2} count={3} name="PRIVILEGED HELPER" />
      <div className="frame">
        <RootHelperHead status={install.status} byHand={byHand} testid="settings-install-status" />
        <p className="small">
          Opens the network interface with system privilege. <span className="muted">The app itself never runs as root.</span>
        </p>
        {!byHand && !installed && install.status === 'unsupported' && (
          <p className="small" data-testid="settings-unsupported">
            {texts.unsupportedSentence}
          </p>
        )}
        {byHand ? (
          <p className="small" data-testid="settings-by-hand">
            {kByHand}
          </p>
        ) : (
          <div className="row gap">
            <HelperInstallButtons busy={busy} prefix="settings" onInstall={() => run(a.doInstall)} />
            {installed && (
              <button type="button" className="btn" data-testid="settings-uninstall" disabled={busy} onClick={() => run(a.doUninstall)}>
                {busy ? 'Removing…' : 'Uninstall'}
              </button>
            )}
          </div>
        )}
      </div>
      {notAdmitted(helper) && (
        <Note title="NOT ADMITTED" tone="warn" testid="settings-not-admitted">
          {failureText('unauthorized', helper.error, texts)}
        </Note>
      )}
      {message && <Note testid="settings-note">{message}</Note>}
    </Section>
  );
}
