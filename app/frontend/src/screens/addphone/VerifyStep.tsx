// Step 5: watch for the phone's first traffic through its lane.
import { useEffect } from 'react';
import { laneRows } from '../../logic/lanes';
import { isLinked } from '../../logic/onboarding';
import { useAccount, useHelper, useNav } from '../../state';
import { kOnboardedKey, storeSet } from '../../storage';
import { Caption, Radar } from '../../ui';
import type { StepProps } from './step';

export function VerifyStep({ back, reserved, reservedAt, verifyAt }: StepProps) {
  const { helper } = useHelper();
  const { account } = useAccount();
  const { go } = useNav();
  useEffect(() => {
    storeSet(kOnboardedKey, '1');
  }, []);
  const rows = laneRows(account, helper, Date.now());
  const row = reserved ? rows.find((r) => r.ip === reserved) : undefined;
  const linked = isLinked(row, verifyAt, reservedAt);

  let waitingText: string;
  if (!helper.running) waitingText = 'Routing is off, so the phone has no internet yet. Start routing on the Overview.';
  else if (row?.status === 'waiting_proxy')
    waitingText = "We're assigning this phone a proxy. Until it has one its traffic is blocked, never sent out on your real IP.";
  else waitingText = `Open any app or website on the phone (${reserved || 'its new address'}). It shows up here as soon as its traffic arrives.`;

  let linkedText = 'This phone is routing through Tarnwick';
  if (row?.exitIp) linkedText += ` and exits on ${row.exitIp}${row.country ? ` (${row.country})` : ''}`;
  else linkedText += ' with its own exit IP';
  linkedText += '.';

  return (
    <div className="step verify">
      <Radar size={150} mode={linked ? 'linked' : 'scanning'} testid="wizard-radar" />
      <Caption tone={linked ? 'ok' : 'accent'}>{linked ? 'LINK ESTABLISHED · LANE ONLINE' : 'WATCHING THE GATEWAY FOR TRAFFIC'}</Caption>
      {linked ? (
        <div data-testid="wizard-routed">
          <h2 className="step-title">Link established.</h2>
          <p className="muted">{linkedText}</p>
          <div className="wizard-nav">
            <button type="button" className="btn btn-primary" data-testid="wizard-see-fleet" onClick={() => go('fleet')}>
              See the fleet →
            </button>
          </div>
        </div>
      ) : (
        <div data-testid="wizard-watching">
          <h2 className="step-title">Watching for your phone…</h2>
          <p className="muted">{waitingText}</p>
          <div className="wizard-nav">
            <button type="button" className="btn btn-ghost" data-testid="wizard-back" onClick={back}>
              ← Back
            </button>
            <button type="button" className="btn" data-testid="wizard-finish" onClick={() => go('overview')}>
              Finish, I&apos;ll check later
            </button>
          </div>
        </div>
      )}
    </div>
  );
}
