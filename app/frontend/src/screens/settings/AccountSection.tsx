// Section 1: the account, the team, and signing out.
import { useState } from 'react';
import { roleLabel } from '../../logic/roles';
import { useAccount, useActions, useHelper } from '../../state';
import { Band, Section } from '../../ui';
import { useAction } from '../../useAction';
import { Row } from './Row';

export function AccountSection() {
  const { account } = useAccount();
  const { helper } = useHelper();
  const a = useActions();
  const [confirm, setConfirm] = useState(false);
  const signOut = useAction(a.signOut);
  const busy = signOut.busy;
  const team = account.team;
  const teams = account.teams ?? [];
  return (
    <Section>
      <Band n={1} count={3} name="ACCOUNT" />
      <Row label="SIGNED IN AS" testid="settings-email">
        {account.email || '—'}
      </Row>
      <Row label="TEAM" testid="settings-team">
        {team ? `${team.name} · ${roleLabel(team.role)}` : '—'}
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
              onClick={() => signOut.run()}
            >
              {helper.running ? 'Stop routing and sign out' : 'Sign out'}
            </button>
          </div>
        </div>
      )}
    </Section>
  );
}
