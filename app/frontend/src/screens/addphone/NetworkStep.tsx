// Step 2: this machine is the phone's router; start routing.
import { failureText, friendlyError, helperError, notAdmitted } from '../../logic/errors';
import { useActions, useHelper, usePlatformTexts } from '../../state';
import { ActionButton, Caption, Note, Pill, Scramble } from '../../ui';
import { useAction } from '../../useAction';
import { Navigation } from './Navigation';
import type { StepProps } from './step';

export function NetworkStep({ next, back }: StepProps) {
  const { helper, net } = useHelper();
  const a = useActions();
  const texts = usePlatformTexts();
  // a non-empty "error" of the answer, in its friendly form, is the step's note
  const starting = useAction(a.start, { errorOf: (r) => helperError(r, texts), describe: (t) => friendlyError(t, texts) });
  const busy = starting.busy;
  const refused = notAdmitted(helper);
  // Not admitted: no start to offer, only what to do about it.
  const note = refused ? failureText('unauthorized', helper.error, texts) : starting.error;
  const running = helper.running;
  return (
    <div className="step">
      <h2 className="step-title">This machine is the router</h2>
      <p className="muted">Your phone will send its traffic here. Start routing so the gateway is live.</p>
      <div className="two-cards">
        <div className="frame">
          <Caption>{texts.gatewayCaption}</Caption>
          <div className="big mono" data-testid="wizard-gateway">
            <Scramble text={net.gateway} />
          </div>
        </div>
        <div className="frame">
          <Caption>ROUTING</Caption>
          <div className="frame-head">
            <span className="big mono">
              <Scramble text={running ? 'LIVE' : 'IDLE'} />
            </span>
            <Pill tone={running ? 'ok' : 'idle'}>{running ? 'ON' : 'OFF'}</Pill>
          </div>
        </div>
      </div>
      {!running && !refused && (
        <ActionButton
          busy={busy}
          label="Start routing"
          busyLabel="Starting…"
          className="btn btn-primary"
          testid="wizard-start-routing"
          onClick={() => starting.run()}
        />
      )}
      {note && <Note testid="wizard-note">{note}</Note>}
      <Navigation back={back} next={next} label="My gateway is ready →" />
    </div>
  );
}
