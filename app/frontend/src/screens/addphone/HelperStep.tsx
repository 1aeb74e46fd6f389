// Step 1: install the privileged helper (and approve it where the system asks).
import { installSentenceOf } from '../../logic/onboarding';
import { useActions, useHelper, usePlatformTexts } from '../../state';
import { Note } from '../../ui';
import { useAction } from '../../useAction';
import { HelperInstallButtons, RootHelperHead } from '../RootHelper';
import { Navigation } from './Navigation';
import type { StepProps } from './step';

export function HelperStep({ next, back }: StepProps) {
  const { install } = useHelper();
  const a = useActions();
  // the install's message, empty on success, is the step's note
  const installing = useAction(a.doInstall, { errorOf: (message) => message, keepError: true });
  const busy = installing.busy;
  const note = installing.error;
  const status = install.status;
  const installed = install.installed;
  const approval = status === 'requiresApproval';
  const texts = usePlatformTexts();
  const sentence = installSentenceOf(install, texts);
  return (
    <div className="step">
      <h2 className="step-title">Install the helper</h2>
      <p className="muted">A small background component opens the network interface with system privilege. The UI never runs as root.</p>
      <div className="frame">
        <RootHelperHead status={status} byHand={install.byHand} testid="install-status" />
        <p className="small" data-testid="wizard-install-sentence">
          {sentence}
        </p>
        <HelperInstallButtons busy={busy} prefix="wizard" onInstall={() => installing.run()} />
      </div>
      {note && !installed && !approval && <Note testid="wizard-note">{note}</Note>}
      <Navigation back={back} next={next} label={installed ? 'Continue →' : 'Skip for now →'} />
    </div>
  );
}
