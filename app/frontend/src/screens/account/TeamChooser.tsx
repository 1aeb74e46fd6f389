// Several teams: which one this computer is for.
import { roleCaption } from '../../logic/roles';
import { useAccount, useActions } from '../../state';
import { Title } from '../../ui';
import { useAction } from '../../useAction';
import { AccountFooter } from './AccountFooter';

export function TeamChooser() {
  const { account } = useAccount();
  const a = useActions();
  const choose = useAction(a.chooseTeam);
  const choosing = choose.running?.[0] ?? '';
  return (
    <div className="panel" data-testid="team-chooser">
      <Title lines={['Which team is', 'this computer for?']} />
      <p className="lead">
        You&apos;re on more than one team.{' '}
        <span className="muted">This computer routes one team&apos;s phones. You can change the team later in Settings.</span>
      </p>
      <div className="team-list">
        {(account.teams ?? []).map((team) => (
          <button
            key={team.id}
            type="button"
            className="team-choice"
            data-testid={`team-choice-${team.id}`}
            disabled={choosing !== ''}
            onClick={() => choose.run(team.id)}
          >
            <span className="team-text">
              <span className="team-name">{team.name}</span>
              <span className="caption">{roleCaption(team.role)}</span>
            </span>
            <span className="team-mark">{choosing === team.id ? '…' : ''}</span>
          </button>
        ))}
      </div>
      <AccountFooter />
    </div>
  );
}
