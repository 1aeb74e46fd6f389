// The head of the root helper's card (wizard and Settings): its name and install-status pill.
import { installPill } from '../logic/onboarding';
import type { InstallStatus } from '../types';
import { Pill } from '../ui';

export function RootHelperHead({ status, testid }: { status: InstallStatus; testid: string }) {
  const pill = installPill(status);
  return (
    <div className="frame-head">
      <span className="strong">Root helper</span>
      <Pill tone={pill.tone} testid={testid}>
        {pill.pill}
      </Pill>
    </div>
  );
}
