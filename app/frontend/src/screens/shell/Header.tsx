// The shell's header: the current screen's title, the update button and the routing pill.
import { routingPill } from '../../logic/shell';
import { useActions, useHelper, useNav, usePlatformTexts } from '../../state';
import { Pill, Scramble } from '../../ui';
import { screenEntry } from '../registry';

export function Header() {
  const { helper, update } = useHelper();
  const a = useActions();
  const { screen } = useNav();
  const pill = routingPill(helper);
  const texts = usePlatformTexts();
  return (
    <header className="header drag" data-testid="header" style={{ paddingLeft: texts.headerInset }}>
      <span className="header-word">TARNWICK</span>
      <span className="header-slash">/</span>
      <span className="header-title" data-testid="header-title">
        {screenEntry(screen).title}
      </span>
      <span className="header-right">
        {update.state === 'ready' && (
          <button
            type="button"
            className="btn btn-small btn-accent no-drag"
            data-testid="header-update"
            title={`Install Tarnwick ${update.version} and restart the app. Phones keep routing.`}
            onClick={() => a.installUpdate().catch(() => undefined)}
          >
            {'UPDATE ' + update.version + ' READY · RESTART'}
          </button>
        )}
        <Pill tone={pill.tone} testid="routing-pill">
          <Scramble text={pill.text} />
        </Pill>
      </span>
    </header>
  );
}
