// Step 3: reserve the phone's lane and proxy first, then point the phone at this machine.
import { useState } from 'react';
import { addPhoneNote } from '../../logic/errors';
import { noAddressNote } from '../../logic/platform';
import { useActions, useHelper, usePlatformTexts } from '../../state';
import { Caption, Note } from '../../ui';
import { useAction } from '../../useAction';
import { Ipv6Note } from '../Ipv6Note';
import { Navigation } from './Navigation';
import { PointPhone } from './PointPhone';
import type { StepProps } from './step';

export function ConnectStep({ next, back, reserved, onReserved }: StepProps) {
  const { net } = useHelper();
  const a = useActions();
  const texts = usePlatformTexts();
  const [name, setName] = useState('');
  const phone = reserved || net.phoneIp || '';
  // a failed reservation is the step's note
  const reserve = useAction((ip: string, label: string) => a.addPhone(ip, '', label), {
    errorOf: (r) => (r.ok ? '' : addPhoneNote(r.error)),
    describe: addPhoneNote,
    done: (r) => {
      if (r.ok) onReserved(phone);
    },
  });
  const busy = reserve.busy;
  const note = reserve.error;

  if (!reserved) {
    const submit = () => {
      if (busy || !phone) return;
      reserve.run(phone, name.trim());
    };
    return (
      <div className="step">
        <h2 className="step-title">Reserve this phone&apos;s lane</h2>
        <p className="muted">{texts.reserveText}</p>
        <form
          className="frame form"
          onSubmit={(e) => {
            e.preventDefault();
            submit();
          }}
        >
          <label className="form-row">
            <Caption>NAME</Caption>
            <input
              autoFocus
              className="text-input"
              data-testid="wizard-name"
              maxLength={40}
              placeholder="e.g. iPhone 13 · TikTok US 1 (optional)"
              value={name}
              onChange={(e) => setName(e.target.value)}
            />
          </label>
          <div className="form-row">
            <Caption>FIXED ADDRESS</Caption>
            <div className="mono big" data-testid="wizard-ip">
              {phone || '—'}
            </div>
          </div>
        </form>
        {!phone && (
          <Note testid="wizard-no-address">
            {noAddressNote(texts, net.gateway)}
          </Note>
        )}
        {note && <Note testid="wizard-note">{note}</Note>}
        <Ipv6Note testid="wizard-ipv6-bypass" />
        <Navigation back={back} next={submit} disabled={busy || !phone} label={busy ? 'Assigning a proxy…' : 'Reserve a lane and proxy →'} />
      </div>
    );
  }

  return <PointPhone phone={phone} back={back} next={next} />;
}
