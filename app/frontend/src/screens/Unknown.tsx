// Devices pointed at this computer that are not phones of the team yet.
import { unknownDevices } from '../logic/lanes';
import { useAccount, useActions, useHelper, usePlatformTexts } from '../state';
import { useAction } from '../useAction';

export function UnknownPanel() {
  const { helper } = useHelper();
  const { account } = useAccount();
  const a = useActions();
  const texts = usePlatformTexts();
  const add = useAction((ip: string) => a.addPhone(ip, '', ''), { errorOf: (r) => (r.ok ? '' : r.error) });
  const adding = add.running?.[0] ?? '';
  const failed = add.error;
  const ips = unknownDevices(helper, account);
  if (ips.length === 0) return null;
  return (
    <div className="unknown" data-testid="unknown-devices">
      {ips.map((ip) => (
        <div className="unknown-entry" key={ip} data-testid={`unknown-${ip}`}>
          <div className="caption tone-text-warn">{`DEVICE AT ${ip} HAS NO INTERNET`}</div>
          <p className="small">
            {texts.unknownDeviceText}
          </p>
          {failed && <p className="small tone-text-bad">{`Couldn't add it (${failed}).`}</p>}
          <button
            type="button"
            className="btn btn-small"
            data-testid={`unknown-add-${ip}`}
            disabled={adding !== ''}
            onClick={() => add.run(ip)}
          >
            {adding === ip ? 'Adding…' : 'Add as a phone →'}
          </button>
        </div>
      ))}
    </div>
  );
}
