// The add-phone wizard: helper, routing, a reserved lane, the phone's settings with a QR code, the
// companion app, and the wait for the phone's first traffic. One file per step under addphone/.
import { useEffect, useState, type ComponentType } from 'react';
import { kSteps, stepAt, visibleSteps, type Snapshot, type Step } from '../logic/onboarding';
import { useHelper, useNav } from '../state';
import { Band, Pattern, Section } from '../ui';
import { ConnectStep } from './addphone/ConnectStep';
import { HelperStep } from './addphone/HelperStep';
import { InstallAppStep } from './addphone/InstallAppStep';
import { NetworkStep } from './addphone/NetworkStep';
import type { StepProps } from './addphone/step';
import { VerifyStep } from './addphone/VerifyStep';
import { Welcome } from './addphone/Welcome';

// The view of each step, in the order of kSteps.
const kStepViews: Record<Step, ComponentType<StepProps>> = [Welcome, HelperStep, NetworkStep, ConnectStep, InstallAppStep, VerifyStep];

const kVerify: Step = 5;

export function AddPhone() {
  const { helper, install } = useHelper();
  const [position, setPosition] = useState(0);
  const [snapshot, setSnapshot] = useState<Snapshot>({ installed: install.installed, running: helper.running });
  const [reserved, setReserved] = useState('');
  const [reservedAt, setReservedAt] = useState(0);
  const [verifyAt, setVerifyAt] = useState(0);
  const [dir, setDir] = useState(1);

  const { wizardBusy } = useNav();
  useEffect(() => {
    wizardBusy.current = position > 0;
  }, [position, wizardBusy]);
  useEffect(() => () => void (wizardBusy.current = false), [wizardBusy]);

  useEffect(() => {
    if (position === 0) setSnapshot({ installed: install.installed, running: helper.running });
  }, [position, install.installed, helper.running]);

  const steps = visibleSteps(snapshot);
  const step = stepAt(steps, position);
  const shownPosition = Math.min(position, steps.length - 1);
  const next = () => {
    setDir(1);
    // the verify time is when Verify is first shown in this visit
    if (!verifyAt && stepAt(steps, position + 1) === kVerify) setVerifyAt(Date.now());
    setPosition((p) => Math.min(p + 1, steps.length - 1));
  };
  const back = () => {
    setDir(-1);
    setPosition((p) => Math.max(Math.min(p, steps.length - 1) - 1, 0));
  };
  const onReserved = (ip: string) => {
    setReserved(ip);
    setReservedAt(Date.now());
  };
  const View = kStepViews[step];

  return (
    <div className="screen-body" data-testid="wizard">
      <Pattern seed={31} />
      <Section>
        <Band n={shownPosition + 1} count={steps.length} name={kSteps[step].toUpperCase()} testid="wizard-band" />
        <div className="progress">
          <div className="progress-fill" style={{ width: `${((shownPosition + 1) / steps.length) * 100}%` }} />
        </div>
        <div key={step} className={`wizard-step ${dir > 0 ? 'from-right' : 'from-left'}`} data-testid="wizard-step" data-step={kSteps[step]}>
          <View snapshot={snapshot} next={next} back={back} reserved={reserved} reservedAt={reservedAt} verifyAt={verifyAt} onReserved={onReserved} />
        </div>
      </Section>
    </div>
  );
}
