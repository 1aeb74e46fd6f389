// One phone of the fleet: name (click to rename), device details, status, and removal.
import { Fragment, useEffect, useRef, useState } from 'react';
import { kStatusView, relativeTime, statusText, twoDigits, type LaneRow } from '../../logic/lanes';
import { defaultName, nameKey, nameSource, shownName, type Names } from '../../logic/names';
import { burstDropText, trafficOf } from '../../logic/traffic';
import { useActions } from '../../state';
import type { Device } from '../../types';
import { Caption, PhoneArt, Pill, Scramble } from '../../ui';
import { useAction } from '../../useAction';
import { ExitChangeLine } from './ExitChangeLine';

export function Card({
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
  const a = useActions();
  const view = kStatusView[row.status];
  const default_name = defaultName(row, device);
  const shown = shownName(names, row, device);
  const [editing, setEditing] = useState(false);
  const [draft, setDraft] = useState('');
  const [confirming, setConfirming] = useState(false);
  // a non-empty answer is the error; the card stays in confirmation with it
  const remove = useAction(a.removePhone, {
    errorOf: (error) => error,
    keepError: true,
    done: (error) => {
      if (!error) setConfirming(false);
    },
  });
  const removing = remove.busy;
  const removeError = remove.error;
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
    rename(nameKey(row.ip, device), draft, default_name);
    setEditing(false);
  };

  let exit: string;
  if (row.exitIp) {
    exit = row.exitIp;
    if (row.country) exit += ` · ${row.country}`;
    if (row.latency) exit += ` · ${row.latency} MS`;
  } else exit = row.status === 'waiting_proxy' ? 'Being assigned' : 'Checked when routing';
  if (row.udp) exit += ' · UDP';
  const seen = row.lastSeen ? relativeTime(row.lastSeen, Date.now()) + (row.conns ? ` · ${row.conns} OPEN` : '') : 'Not yet';
  const traffic = trafficOf(row);
  const dropped = burstDropText(row.synDropped);

  return (
    <div className="card" data-testid={`fleet-card-${row.lane}`}>
      <div className="card-main">
        <div className="card-top">
          <span className="caption">LANE {twoDigits(row.lane)}</span>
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
        <div className="small muted">{nameSource(names, row, device)}</div>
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
        {traffic && (
          <div className="traffic small" title={traffic.title} data-testid={`fleet-traffic-${row.lane}`}>
            <span className={`mono traffic-rate${traffic.rate === 'idle' ? ' muted' : ''}`} data-testid={`fleet-rate-${row.lane}`}>
              {traffic.rate}
            </span>
            <span className="muted" data-testid={`fleet-bytes-${row.lane}`}>
              {traffic.total}
            </span>
          </div>
        )}
        <p className="small" data-testid={`fleet-text-${row.lane}`}>
          {statusText(row)}
        </p>
        {dropped && (
          <p className="small muted" data-testid={`fleet-dropped-${row.lane}`}>
            {dropped}
          </p>
        )}
        <ExitChangeLine ip={row.ip} change={row.exitChange} lane={row.lane} />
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
                  remove.clearError();
                }}
              >
                Keep
              </button>
              <button
                type="button"
                className="btn btn-small btn-bad"
                data-testid={`fleet-remove-confirm-${row.lane}`}
                disabled={removing}
                onClick={() => remove.run(row.lane)}
              >
                {removing ? 'Removing…' : 'Remove phone'}
              </button>
            </div>
          </div>
        )}
      </div>
      <PhoneArt platform={device?.platform ?? ''} lane={twoDigits(row.lane)} routed={row.status === 'active' || row.status === 'ready'} />
    </div>
  );
}

function Field({ label, value, tag, testid }: { label: string; value: string; tag?: string; testid?: string }) {
  return (
    <div className="field">
      {/* the tag sits beside the caption so a value keeps the column's whole width */}
      <div className="field-head">
        <Caption>{label}</Caption>
        {tag && <span className="tag">{tag}</span>}
      </div>
      <div className="mono small field-value" data-testid={testid}>
        {/* lines break between the parts (address, country, latency), never inside one */}
        {value.split(' · ').map((part, i) => (
          <Fragment key={i}>
            {i > 0 && ' · '}
            <span className="field-part">{part}</span>
          </Fragment>
        ))}
      </div>
    </div>
  );
}
