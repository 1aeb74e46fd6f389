// Overview: is routing on, are the phones working.
import { useState } from 'react';
import { FriendlyError, kOfflineRunning, ProblemBoxOf } from '../logic/errors';
import { kStatusView, LaneRows, TwoDigits } from '../logic/lanes';
import { ActiveReadout, GatewayReadout, HelperReadout, SessionText, SessionWord } from '../logic/overview';
import { useNav, useShared } from '../state';
import { Band, Caption, Note, Pattern, Pill, Scramble, Section, Title } from '../ui';
import { UnknownPanel } from './Unknown';

export function Overview() {
  const { s, a } = useShared();
  const { go } = useNav();
  const [busy, setBusy] = useState(false);
  const [actionError, setActionError] = useState('');
  const rows = LaneRows(s.account, s.helper, Date.now());
  const h = s.helper;
  const text = SessionText(h, rows);
  const errorText = actionError || h.error || '';

  const act = (fn: () => Promise<{ error?: string }>) => {
    setBusy(true);
    setActionError('');
    fn()
      .then((state) => setActionError(state.error ?? ''))
      .catch((e: unknown) => setActionError(e instanceof Error ? e.message : String(e)))
      .finally(() => setBusy(false));
  };

  let button;
  if (h.connected && h.running)
    button = (
      <button type="button" className="btn" data-testid="stop-routing" disabled={busy} onClick={() => act(a.stop)}>
        {busy ? 'Stopping…' : 'Stop routing'}
      </button>
    );
  else if (h.connected)
    button = (
      <button type="button" className="btn btn-primary" data-testid="start-routing" disabled={busy} onClick={() => act(a.start)}>
        {busy ? 'Starting…' : 'Start routing'}
      </button>
    );
  else
    button = (
      <button type="button" className="btn btn-primary" data-testid="overview-settings" onClick={() => go('settings')}>
        {s.install.installed ? 'Open Settings' : 'Install helper'}
      </button>
    );

  const problem = h.problem && !h.running ? ProblemBoxOf(h.problem, h.problemDetail) : null;

  return (
    <div className="screen-body">
      <Pattern seed={21} />
      <Section>
        <Band n={1} count={2} name="SESSION" />
        <div className="session">
          <div className="session-main">
            <Caption>ROUTING STATUS</Caption>
            <div className="session-word-row">
              <span className="session-word" data-testid="session-word">
                <Scramble text={SessionWord(h)} />
              </span>
              {h.connected && (
                <Pill tone={h.running ? 'ok' : 'warn'} testid="session-pill">
                  {h.running ? 'LIVE' : 'STOPPED'}
                </Pill>
              )}
            </div>
            <p className="lead" data-testid="session-text">
              {text.lead} <span className="muted">{text.rest}</span>
            </p>
            {button}
          </div>
          <div className="readouts">
            <Readout label="GATEWAY" value={GatewayReadout(h, s.net)} testid="readout-gateway" />
            <Readout label="ACTIVE NOW" value={ActiveReadout(h, rows)} testid="readout-active" />
            <Readout label="HELPER" value={HelperReadout(h, s.install)} testid="readout-helper" />
          </div>
        </div>
        <UnknownPanel />
        {problem && (
          <Note title={problem.title.toUpperCase()} tone={problem.tone} testid="problem-box">
            {problem.text}
          </Note>
        )}
        {h.running && h.problem === 'offline' && (
          <div className="offline-line" data-testid="offline-line">
            <span className="caption tone-text-warn">NO CONNECTION TO TARNWICK</span> <span className="small">{kOfflineRunning}</span>
          </div>
        )}
        {errorText && (
          <Note title="ERROR" tone="bad" testid="overview-error">
            {FriendlyError(errorText)}
          </Note>
        )}
      </Section>
      <Section>
        <Band n={2} count={2} name="FLEET" right={rows.length ? `[ ${TwoDigits(rows.length)} ON THIS MACHINE ]` : undefined} />
        {rows.length === 0 ? (
          <div className="empty" data-testid="overview-empty">
            <Title lines={['No phones', 'on this machine yet.']} />
            <p className="lead">
              Add your first phone in about two minutes.{' '}
              <span className="muted">Set three Wi-Fi values on the phone and it exits through its own proxy. No app store, no VPN badge.</span>
            </p>
            <button type="button" className="btn btn-primary" data-testid="add-phone" onClick={() => go('add-phone')}>
              Add your first phone →
            </button>
          </div>
        ) : (
          <>
            <div className="lane-list">
              {rows.map((r) => {
                const view = kStatusView[r.status];
                return (
                  <button type="button" key={r.lane} className="lane-row" data-testid={`lane-row-${r.lane}`} onClick={() => go('fleet')}>
                    <span className="caption lane-num">LANE {TwoDigits(r.lane)}</span>
                    <span className="lane-name">
                      <span className="ellipsis">{r.label || `Phone ${TwoDigits(r.lane)}`}</span>
                      <span className="mono small muted">{r.ip}</span>
                    </span>
                    <span className="lane-exit">
                      <span className="caption">{r.country ? `EXIT · ${r.country}` : 'EXIT'}</span>
                      <span className="mono small">{r.exitIp || '—'}</span>
                    </span>
                    <Pill tone={view.tone} testid={`lane-status-${r.lane}`}>
                      <Scramble text={view.pill} />
                    </Pill>
                  </button>
                );
              })}
            </div>
            <button type="button" className="btn" data-testid="add-phone" onClick={() => go('add-phone')}>
              Add a phone →
            </button>
          </>
        )}
      </Section>
    </div>
  );
}

function Readout({ label, value, testid }: { label: string; value: string; testid: string }) {
  return (
    <div className="readout">
      <Caption>{label}</Caption>
      <div className="readout-value mono" data-testid={testid}>
        <Scramble text={value} />
      </div>
    </div>
  );
}
