// Devices pointed at this Mac that are not phones of the team yet.
import { useState } from 'react';
import { UnknownDevices } from '../logic/lanes';
import { useShared } from '../state';

export function UnknownPanel() {
  const { s, a } = useShared();
  const [adding, setAdding] = useState('');
  const [failed, setFailed] = useState('');
  const ips = UnknownDevices(s.helper, s.account);
  if (ips.length === 0) return null;
  return (
    <div className="unknown" data-testid="unknown-devices">
      {ips.map((ip) => (
        <div className="unknown-entry" key={ip} data-testid={`unknown-${ip}`}>
          <div className="caption tone-text-warn">{`DEVICE AT ${ip} HAS NO INTERNET`}</div>
          <p className="small">
            It&apos;s pointed at this Mac but isn&apos;t one of your phones yet, so its traffic is blocked instead of leaving on your real IP.
          </p>
          {failed && <p className="small tone-text-bad">{`Couldn't add it (${failed}).`}</p>}
          <button
            type="button"
            className="btn btn-small"
            data-testid={`unknown-add-${ip}`}
            disabled={adding !== ''}
            onClick={() => {
              setAdding(ip);
              setFailed('');
              a.addPhone(ip, '', '')
                .then((r) => {
                  if (!r.ok) setFailed(r.error);
                })
                .catch((e: unknown) => setFailed(e instanceof Error ? e.message : String(e)))
                .finally(() => setAdding(''));
            }}
          >
            {adding === ip ? 'Adding…' : 'Add as a phone →'}
          </button>
        </div>
      ))}
    </div>
  );
}
