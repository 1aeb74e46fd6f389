// The root helper's card as the wizard and Settings both show it: its head with the install-status
// pill, and the install or approve button.
import { installPill, offersInstall } from '../logic/onboarding';
import { useActions, useHelper, usePlatformTexts } from '../state';
import type { InstallStatus } from '../types';
import { ActionButton, Pill } from '../ui';

export function RootHelperHead({ status, byHand, testid }: { status: InstallStatus; byHand?: boolean; testid: string }) {
  const pill = installPill(status, byHand);
  return (
    <div className="frame-head">
      <span className="strong">Root helper</span>
      <Pill tone={pill.tone} testid={testid}>
        {pill.pill}
      </Pill>
    </div>
  );
}

// "Install helper" while it is not installed, the system's approval button (where it has one) while
// it waits for the user's approval; test ids `<prefix>-install` and `<prefix>-open-settings`.
export function HelperInstallButtons({ busy, prefix, onInstall }: { busy: boolean; prefix: 'wizard' | 'settings'; onInstall(): void }) {
  const { install } = useHelper();
  const a = useActions();
  const approval = install.status === 'requiresApproval';
  const texts = usePlatformTexts();
  return (
    <>
      {offersInstall(install) && (
        <ActionButton
          busy={busy}
          label="Install helper"
          busyLabel="Installing…"
          className="btn btn-primary"
          testid={`${prefix}-install`}
          disabled={!install.supported}
          onClick={onInstall}
        />
      )}
      {approval && texts.approvalButton && (
        <button type="button" className="btn btn-primary" data-testid={`${prefix}-open-settings`} onClick={() => a.openSettings().catch(() => undefined)}>
          {texts.approvalButton}
        </button>
      )}
    </>
  );
}
