// Section 3: system facts, updates, health reports, diagnostics and running setup again.
import { useEffect, useState } from 'react';
import { call } from '../../bridge';
import { diagnosticsText, updateRowOf, versionText } from '../../logic/settings';
import { useActions, useHelper, useNav } from '../../state';
import { kOnboardedKey, storeSet } from '../../storage';
import { ActionButton, Band, Section } from '../../ui';
import { useAction } from '../../useAction';
import { Row } from './Row';

export function SystemSection() {
  const { helper, net, socket, version, update: updateState } = useHelper();
  const a = useActions();
  const { go } = useNav();
  const [telemetry, setTelemetry] = useState(true);
  // the text keeps the last outcome while the next send runs
  const diagnostics = useAction(() => call('SendDiagnostics', ''), { errorOf: (r) => (r?.id ? '' : r?.error ?? ''), keepError: true });
  const sending = diagnostics.busy;
  const diagId = diagnostics.result?.id ?? '';
  const diagError = diagnostics.error;
  useEffect(() => {
    call('TelemetryEnabled').then(
      (on) => setTelemetry(Boolean(on)),
      () => undefined,
    );
  }, []);
  const update = updateRowOf(updateState.state, updateState.version);
  return (
    <Section>
      <Band n={3} count={3} name="SYSTEM" />
      <Row label="CONTROL CHANNEL" testid="settings-socket">
        <span className="mono">{socket || '—'}</span>
      </Row>
      <Row label="COMPANION" testid="settings-companion">
        <span className="mono ellipsis">{net.buddy || '—'}</span>
      </Row>
      <Row label="THIS MACHINE" testid="settings-machine">
        <span className="mono">{net.gateway}</span>
      </Row>
      <Row label="VERSION" testid="settings-version">
        {versionText(version, helper.version)}
      </Row>
      <Row label="UPDATES">
        <div className="row gap between">
          <span
            className={update.warn ? 'tone-text-warn' : ''}
            title={update.warn ? updateState.error : undefined}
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
              call('SetTelemetry', !telemetry).then(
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
            {diagnosticsText(diagId, diagError)}
          </span>
          <ActionButton
            busy={sending}
            label={diagId ? 'Send again' : 'Send diagnostics'}
            busyLabel="Sending…"
            className="btn btn-small"
            testid="settings-diagnostics"
            onClick={() => diagnostics.run()}
          />
        </div>
      </Row>
      <div className="row">
        <button
          type="button"
          className="btn btn-ghost"
          data-testid="settings-run-setup"
          onClick={() => {
            storeSet(kOnboardedKey, null);
            go('add-phone');
          }}
        >
          Run setup again
        </button>
      </div>
    </Section>
  );
}
