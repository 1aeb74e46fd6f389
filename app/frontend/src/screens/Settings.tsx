// Settings: account and team, the privileged helper, and system facts and switches.
import { useEffect, useState } from 'react';
import * as api from '../bridge';
import { InstallPill } from '../logic/onboarding';
import { RoleLabel } from '../logic/roles';
import { DiagnosticsText, UpdateRowOf, VersionText } from '../logic/settings';
import { useNav, useShared } from '../state';
import { kOnboardedKey, StoreSet } from '../storage';
import { Band, Caption, Note, Pattern, Pill, Section } from '../ui';

export function Settings() {
  return (
    <div className="screen-body">
      <Pattern seed={51} />
      <AccountSection />
      <HelperSection />
      <SystemSection />
    </div>
  );
}

function Row({ label, children, testid }: { label: string; children: React.ReactNode; testid?: string }) {
  return (
    <div className="kv">
      <Caption>{label}</Caption>
      <div className="kv-value" data-testid={testid}>
        {children}
      </div>
    </div>
  );
}

function AccountSection() {
  const { s, a } = useShared();
  const [confirm, setConfirm] = useState(false);
  const [busy, setBusy] = useState(false);
  const team = s.account.team;
  const teams = s.account.teams ?? [];
  return (
    <Section>
      <Band n={1} count={3} name="ACCOUNT" />
      <Row label="SIGNED IN AS" testid="settings-email">
        {s.account.email || '—'}
      </Row>
      <Row label="TEAM" testid="settings-team">
        {team ? `${team.name} · ${RoleLabel(team.role)}` : '—'}
      </Row>
      {teams.length > 1 && (
        <Row label="SWITCH TEAM">
          <select
            className="select"
            data-testid="settings-switch-team"
            value={team?.id ?? ''}
            onChange={(e) => a.chooseTeam(e.target.value).catch(() => undefined)}
          >
            {!team && <option value="">—</option>}
            {teams.map((t) => (
              <option key={t.id} value={t.id}>
                {t.name}
              </option>
            ))}
          </select>
        </Row>
      )}
      <div className="row gap wrap">
        <button type="button" className="btn" data-testid="settings-manage-team" onClick={() => a.openWeb('/team').catch(() => undefined)}>
          Manage team →
        </button>
        {!confirm && (
          <button type="button" className="btn btn-ghost" data-testid="settings-signout" onClick={() => setConfirm(true)}>
            Sign out
          </button>
        )}
      </div>
      {confirm && (
        <div className="confirm" data-testid="settings-signout-confirm">
          <p className="small muted">The phones on this computer stop routing. Your team keeps its phones.</p>
          <div className="row gap">
            <button type="button" className="btn" data-testid="settings-signout-cancel" disabled={busy} onClick={() => setConfirm(false)}>
              Cancel
            </button>
            <button
              type="button"
              className="btn btn-bad"
              data-testid="settings-signout-confirm-button"
              disabled={busy}
              onClick={() => {
                setBusy(true);
                a.signOut()
                  .catch(() => undefined)
                  .finally(() => setBusy(false));
              }}
            >
              {s.helper.running ? 'Stop routing and sign out' : 'Sign out'}
            </button>
          </div>
        </div>
      )}
    </Section>
  );
}

function HelperSection() {
  const { s, a } = useShared();
  const [busy, setBusy] = useState(false);
  const [message, setMessage] = useState('');
  const installed = s.install.installed;
  const approval = s.install.status === 'requiresApproval';
  const pill = InstallPill(s.install.status);
  const run = (fn: () => Promise<string>) => {
    setBusy(true);
    setMessage('');
    fn()
      .then(setMessage)
      .catch((e: unknown) => setMessage(e instanceof Error ? e.message : String(e)))
      .finally(() => setBusy(false));
  };
  return (
    <Section>
      <Band n={2} count={3} name="PRIVILEGED HELPER" />
      <div className="frame">
        <div className="frame-head">
          <span className="strong">Root helper</span>
          <Pill tone={pill.tone} testid="settings-install-status">
            {pill.pill}
          </Pill>
        </div>
        <p className="small">
          Opens the network interface with system privilege. <span className="muted">The app itself never runs as root.</span>
        </p>
        <div className="row gap">
          {!installed && !approval && (
            <button
              type="button"
              className="btn btn-primary"
              data-testid="settings-install"
              disabled={busy || !s.install.supported}
              onClick={() => run(a.doInstall)}
            >
              {busy ? 'Installing…' : 'Install helper'}
            </button>
          )}
          {approval && (
            <button type="button" className="btn btn-primary" data-testid="settings-open-settings" onClick={() => a.openSettings().catch(() => undefined)}>
              Open System Settings
            </button>
          )}
          {installed && (
            <button type="button" className="btn" data-testid="settings-uninstall" disabled={busy} onClick={() => run(a.doUninstall)}>
              {busy ? 'Removing…' : 'Uninstall'}
            </button>
          )}
        </div>
      </div>
      {message && <Note testid="settings-note">{message}</Note>}
    </Section>
  );
}

function SystemSection() {
  const { s, a } = useShared();
  const { go } = useNav();
  const [telemetry, setTelemetry] = useState(true);
  const [sending, setSending] = useState(false);
  const [diagId, setDiagId] = useState('');
  const [diagError, setDiagError] = useState('');
  useEffect(() => {
    api.TelemetryEnabled().then(
      (on) => setTelemetry(Boolean(on)),
      () => undefined,
    );
  }, []);
  const update = UpdateRowOf(s.update.state, s.update.version);
  return (
    <Section>
      <Band n={3} count={3} name="SYSTEM" />
      <Row label="CONTROL CHANNEL" testid="settings-socket">
        <span className="mono">{s.socket || '—'}</span>
      </Row>
      <Row label="COMPANION" testid="settings-companion">
        <span className="mono ellipsis">{s.net.buddy || '—'}</span>
      </Row>
      <Row label="THIS MACHINE" testid="settings-machine">
        <span className="mono">{s.net.gateway}</span>
      </Row>
      <Row label="VERSION" testid="settings-version">
        {VersionText(s.version, s.helper.version)}
      </Row>
      <Row label="UPDATES">
        <div className="row gap between">
          <span
            className={update.warn ? 'tone-text-warn' : ''}
            title={update.warn ? s.update.error : undefined}
            data-testid="settings-update-text"
          >
            {update.text}
          </span>
          {update.button === 'Restart to update' && (
            <button type="button" className="btn btn-small btn-primary" data-testid="settings-update-install" onClick={() => a.installUpdate().catch(() => undefined)}>
              Restart to update
            </button>
          )}
          {update.button === 'Check now' && (
            <button
              type="button"
              className="btn btn-small"
              data-testid="settings-update-check"
              disabled={update.disabled}
              onClick={() => a.checkUpdate().catch(() => undefined)}
            >
              Check now
            </button>
          )}
        </div>
      </Row>
      <Row label="SHARE HEALTH REPORTS">
        <div className="row gap between">
          <span className="small muted">Short coded error reports so we fix problems before you hit them. Never your proxies, websites, IPs or email.</span>
          <button
            type="button"
            role="switch"
            aria-checked={telemetry}
            aria-label="Share health reports"
            className={`switch${telemetry ? ' on' : ''}`}
            data-testid="settings-telemetry"
            onClick={() =>
              api.SetTelemetry(!telemetry).then(
                (on) => setTelemetry(Boolean(on)),
                () => undefined,
              )
            }
          >
            <span className="switch-knob" />
          </button>
        </div>
      </Row>
      <Row label="DIAGNOSTICS">
        <div className="row gap between">
          <span className="small" data-testid="diagnostics-reference">
            {DiagnosticsText(diagId, diagError)}
          </span>
          <button
            type="button"
            className="btn btn-small"
            data-testid="settings-diagnostics"
            disabled={sending}
            onClick={() => {
              setSending(true);
              api
                .SendDiagnostics('')
                .then(
                  (r) => {
                    setDiagId(r?.id ?? '');
                    setDiagError(r?.id ? '' : r?.error ?? '');
                  },
                  (e: unknown) => {
                    setDiagId('');
                    setDiagError(e instanceof Error ? e.message : String(e));
                  },
                )
                .finally(() => setSending(false));
            }}
          >
            {sending ? 'Sending…' : diagId ? 'Send again' : 'Send diagnostics'}
          </button>
        </div>
      </Row>
      <div className="row">
        <button
          type="button"
          className="btn btn-ghost"
          data-testid="settings-run-setup"
          onClick={() => {
            StoreSet(kOnboardedKey, null);
            go('add-phone');
          }}
        >
          Run setup again
        </button>
      </div>
    </Section>
  );
}
