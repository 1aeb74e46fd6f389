// Fleet: every phone of this computer in detail, with rename and remove.
import { useEffect, useState } from 'react';
import { call } from '../bridge';
import { laneRows, twoDigits } from '../logic/lanes';
import { kNamesKey, parseNames, saveName, type Names } from '../logic/names';
import { startDevicePolling } from '../logic/polling';
import { useAccount, useHelper, useNav } from '../state';
import { storeGet, storeSet } from '../storage';
import type { Device } from '../types';
import { Band, Pattern, Section, Title } from '../ui';
import { Card } from './fleet/Card';
import { UnknownPanel } from './Unknown';

const kTimers = {
  setInterval: (fn: () => void, ms: number) => window.setInterval(fn, ms),
  clearInterval: (h: unknown) => window.clearInterval(h as number),
};

export function Fleet() {
  const { helper } = useHelper();
  const { account } = useAccount();
  const { go } = useNav();
  const rows = laneRows(account, helper, Date.now());
  const [devices, setDevices] = useState<Record<string, Device>>({});
  const [names, setNames] = useState<Names>(() => parseNames(storeGet(kNamesKey)));
  const ipKey = rows.map((r) => r.ip).join(',');

  useEffect(() => {
    const ips = ipKey ? ipKey.split(',') : [];
    return startDevicePolling(
      ips,
      (list) => call('Devices', list),
      (answer) =>
        setDevices((prev) => {
          const next = { ...prev };
          for (const d of answer ?? []) next[d.ip] = d;
          return next;
        }),
      kTimers,
    );
  }, [ipKey]);

  const rename = (key: string, text: string, default_name: string) => {
    setNames((prev) => {
      const next = saveName(prev, key, text, default_name);
      storeSet(kNamesKey, JSON.stringify(next));
      return next;
    });
  };

  return (
    <div className="screen-body">
      <Pattern seed={41} />
      <Section className="section-wide">
        <Band n={1} count={1} name="FLEET" right={`[ ${twoDigits(rows.length)} LANES ]`} />
        <UnknownPanel />
        {rows.length === 0 ? (
          <div className="empty" data-testid="fleet-empty">
            <Title lines={['Your fleet', 'shows up here.']} />
            <p className="lead">
              Every phone gets its own lane.{' '}
              <span className="muted">Exit IP, carrier and health for each one, live, the moment it routes through this machine.</span>
            </p>
          </div>
        ) : (
          <div className="cards">
            {rows.map((r) => (
              <Card key={r.lane} row={r} device={devices[r.ip]} names={names} rename={rename} />
            ))}
          </div>
        )}
        <button type="button" className="btn" data-testid="fleet-add-phone" onClick={() => go('add-phone')}>
          Add a phone →
        </button>
      </Section>
    </div>
  );
}
