// Overview: is routing on, are the phones working.
import { helperError, kOfflineRunning, notAdmitted, problemBoxOf, shownAsProblem } from '../logic/errors';
import { kStatusView, laneRows, twoDigits } from '../logic/lanes';
import { activeReadout, gatewayReadout, helperReadout, sessionText, sessionWord } from '../logic/overview';
import { trafficOf } from '../logic/traffic';
import { useAccount, useActions, useHelper, useNav, usePlatformTexts } from '../state';
import type { HelperState } from '../types';
import { Band, Caption, Note, Pattern, Pill, Scramble, Section, Title } from '../ui';
import { useAction } from '../useAction';
import { Ipv6Note } from './Ipv6Note';
import { UnknownPanel } from './Unknown';

export function Overview() {
  const { helper: h, install, net } = useHelper();
  const { account } = useAccount();
  const a = useActions();
  const { go } = useNav();
  const texts = usePlatformTexts();
  // start or stop; a non-empty "error" of the answer is the screen's action error
  const routing = useAction((fn: () => Promise<HelperState>) => fn(), { errorOf: (r) => helperError(r, texts) });
  const busy = routing.busy;
  const act = routing.run;
  const rows = laneRows(account, h, Date.now());
  const text = sessionText(h, rows, texts);
  const refused = notAdmitted(h);
  // A start that failed on a problem of the helper's status is said by the problem box, and goes
  // with it once a status no longer names it.
  const routingError = shownAsProblem(routing.result?.code) ? '' : routing.error;
  const errorText = routingError || (shownAsProblem(h.code) ? '' : helperError(h, texts));

  // Not admitted: nothing here can start or stop routing; the error box says what to do.
  let button;
  if (refused) button = null;
  else if (h.connected && h.running)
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
        {install.installed ? 'Open Settings' : 'Install helper'}
      </button>
    );

  const problem = h.problem && !h.running ? problemBoxOf(h.problem, h.problemDetail, texts) : null;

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
                <Scramble text={sessionWord(h)} />
              </span>
              {h.connected && (
                <Pill tone={h.running ? 'ok' : 'warn'} testid="session-pill">
                  {refused ? 'NOT ADMITTED' : h.running ? 'LIVE' : 'STOPPED'}
                </Pill>
              )}
            </div>
            <p className="lead" data-testid="session-text">
              {text.lead} <span className="muted">{text.rest}</span>
            </p>
            {button}
          </div>
          <div className="readouts">
            <Readout label="GATEWAY" value={gatewayReadout(h, net)} testid="readout-gateway" />
            <Readout label="ACTIVE NOW" value={activeReadout(h, rows)} testid="readout-active" />
            <Readout label="HELPER" value={helperReadout(h, install)} testid="readout-helper" />
          </div>
        </div>
        <UnknownPanel />
        <Ipv6Note testid="ipv6-bypass" />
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
            {errorText}
          </Note>
        )}
      </Section>
      <Section>
        <Band n={2} count={2} name="FLEET" right={rows.length ? `[ ${twoDigits(rows.length)} ON THIS MACHINE ]` : undefined} />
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
                const traffic = trafficOf(r);
                return (
                  <button type="button" key={r.lane} className="lane-row" data-testid={`lane-row-${r.lane}`} onClick={() => go('fleet')}>
                    <span className="caption lane-num">LANE {twoDigits(r.lane)}</span>
                    <span className="lane-name">
                      <span className="ellipsis">{r.label || `Phone ${twoDigits(r.lane)}`}</span>
                      <span className="mono small muted">{r.ip}</span>
                    </span>
                    <span className="lane-exit">
                      <span className="caption">{r.country ? `EXIT · ${r.country}` : 'EXIT'}</span>
                      <span className="mono small">{r.exitIp || '—'}</span>
                    </span>
                    <span className="lane-traffic" title={traffic?.title} data-testid={`lane-traffic-${r.lane}`}>
                      {traffic && (
                        <>
                          <span className={`mono small${traffic.rate === 'idle' ? ' muted' : ''}`}>{traffic.rate}</span>
                          <span className="small muted">{traffic.total}</span>
                        </>
                      )}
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
