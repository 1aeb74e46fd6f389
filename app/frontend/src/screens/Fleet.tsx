// Fleet: every phone of this computer in detail, with rename and remove.
import { useEffect, useRef, useState } from 'react';
import * as api from '../bridge';
import { kStatusView, LaneRows, RelativeTime, StatusText, TwoDigits, type LaneRow } from '../logic/lanes';
import { DefaultName, kNamesKey, NameKey, NameSource, ParseNames, SaveName, ShownName, type Names } from '../logic/names';
import { StartDevicePolling } from '../logic/polling';
import { useNav, useShared } from '../state';
import { StoreGet, StoreSet } from '../storage';
import type { Device } from '../types';
import { Band, Caption, Pattern, PhoneArt, Pill, Scramble, Section, Title } from '../ui';
import { UnknownPanel } from './Unknown';

const kTimers = {
  setInterval: (fn: () => void, ms: number) => window.setInterval(fn, ms),
  clearInterval: (h: unknown) => window.clearInterval(h as number),
};

export function Fleet() {
  const { s } = useShared();
  const { go } = useNav();
  const rows = LaneRows(s.account, s.helper, Date.now());
  const [devices, setDevices] = useState<Record<string, Device>>({});
  const [names, setNames] = useState<Names>(() => ParseNames(StoreGet(kNamesKey)));
  const ipKey = rows.map((r) => r.ip).join(',');

  useEffect(() => {
    const ips = ipKey ? ipKey.split(',') : [];
    return StartDevicePolling(
      ips,
      api.Devices,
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
      const next = SaveName(prev, key, text, default_name);
      StoreSet(kNamesKey, JSON.stringify(next));
      return next;
    });
  };

  return (
    <div className="screen-body">
      <Pattern seed={41} />
      <Section>
        <Band n={1} count={1} name="FLEET" right={`[ ${TwoDigits(rows.length)} LANES ]`} />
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

function Card({
  row,
  device,
  names,
  rename,
}: {
  row: LaneRow;
  device?: Device;
  names: Names;
  rename(key: string, text: string, default_name: string): void;
}) {
  const { a } = useShared();
  const view = kStatusView[row.status];
  const default_name = DefaultName(row, device);
  const shown = ShownName(names, row, device);
  const [editing, setEditing] = useState(false);
  const [draft, setDraft] = useState('');
  const [confirming, setConfirming] = useState(false);
  const [removing, setRemoving] = useState(false);
  const [removeError, setRemoveError] = useState('');
  const input = useRef<HTMLInputElement>(null);
  const cancelled = useRef(false);

  useEffect(() => {
    if (editing) input.current?.select();
  }, [editing]);

  const save = () => {
    if (cancelled.current) {
      cancelled.current = false;
      return;
    }
    rename(NameKey(row.ip, device), draft, default_name);
    setEditing(false);
  };

  let exit: string;
  if (row.exitIp) {
    exit = row.exitIp;
    if (row.country) exit += ` · ${row.country}`;
    if (row.latency) exit += ` · ${row.latency} MS`;
  } else exit = row.status === 'waiting_proxy' ? 'Being assigned' : 'Checked when routing';
  const seen = row.lastSeen ? RelativeTime(row.lastSeen, Date.now()) + (row.conns ? ` · ${row.conns} OPEN` : '') : 'Not yet';

  return (
    <div className="card" data-testid={`fleet-card-${row.lane}`}>
      <div className="card-main">
        <div className="card-top">
          <span className="caption">LANE {TwoDigits(row.lane)}</span>
          <Pill tone={view.tone} testid={`fleet-status-${row.lane}`}>
            <Scramble text={view.pill} />
          </Pill>
        </div>
        {editing ? (
          <input
            ref={input}
            className="name-input"
            data-testid={`fleet-name-input-${row.lane}`}
            maxLength={40}
            value={draft}
            onChange={(e) => setDraft(e.target.value)}
            onBlur={save}
            onKeyDown={(e) => {
              if (e.key === 'Enter') e.currentTarget.blur();
              if (e.key === 'Escape') {
                cancelled.current = true;
                setEditing(false);
              }
            }}
          />
        ) : (
          <button
            type="button"
            className="card-name"
            data-testid={`fleet-rename-${row.lane}`}
            title="Rename"
            onClick={() => {
              setDraft(shown);
              cancelled.current = false;
              setEditing(true);
            }}
          >
            <span className="ellipsis" data-testid={`fleet-name-${row.lane}`}>
              {shown}
            </span>
          </button>
        )}
        <div className="small muted">{NameSource(names, row, device)}</div>
        <div className="fields">
          <Field label="LAN IP" value={row.ip} />
          <Field
            label="MAC"
            value={device?.mac || '—'}
            tag={device?.mac ? (device.privateMac ? 'PRIVATE' : 'HARDWARE') : undefined}
          />
          <Field label="EXIT IP" value={exit} testid={`fleet-exit-${row.lane}`} />
          <Field label="LAST SEEN" value={seen} testid={`fleet-seen-${row.lane}`} />
        </div>
        <p className="small" data-testid={`fleet-text-${row.lane}`}>
          {StatusText(row)}
        </p>
        {!confirming ? (
          <button type="button" className="link" data-testid={`fleet-remove-${row.lane}`} onClick={() => setConfirming(true)}>
            Remove
          </button>
        ) : (
          <div className="confirm" data-testid={`fleet-confirm-${row.lane}`}>
            <p className={`small${removeError ? ' tone-text-bad' : ''}`}>
              {removeError ? `Couldn't remove: ${removeError}` : 'The phone loses internet until you set it back to automatic Wi-Fi settings.'}
            </p>
            <div className="row gap">
              <button
                type="button"
                className="btn btn-small"
                data-testid={`fleet-keep-${row.lane}`}
                disabled={removing}
                onClick={() => {
                  setConfirming(false);
                  setRemoveError('');
                }}
              >
                Keep
              </button>
              <button
                type="button"
                className="btn btn-small btn-bad"
                data-testid={`fleet-remove-confirm-${row.lane}`}
                disabled={removing}
                onClick={() => {
                  setRemoving(true);
                  a.removePhone(row.lane)
                    .then((error) => {
                      setRemoveError(error);
                      if (!error) setConfirming(false);
                    })
                    .catch((e: unknown) => setRemoveError(e instanceof Error ? e.message : String(e)))
                    .finally(() => setRemoving(false));
                }}
              >
                {removing ? 'Removing…' : 'Remove phone'}
              </button>
            </div>
          </div>
        )}
      </div>
      <PhoneArt platform={device?.platform ?? ''} lane={TwoDigits(row.lane)} routed={row.status === 'active' || row.status === 'ready'} />
    </div>
  );
}

function Field({ label, value, tag, testid }: { label: string; value: string; tag?: string; testid?: string }) {
  return (
    <div className="field">
      <Caption>{label}</Caption>
      <div className="mono small field-value" data-testid={testid}>
        <span className="ellipsis">{value}</span>
        {tag && <span className="tag">{tag}</span>}
      </div>
    </div>
  );
}
