// The line on a Fleet card that says the lane's exit address changed, until the user has seen it.
import { useState } from 'react';
import { exitChangeText, kExitSeenKey, markSeen, parseSeen, unseenChange, type ExitChange } from '../../logic/exitchange';
import { relativeTime } from '../../logic/lanes';
import { storeGet, storeSet } from '../../storage';

export function ExitChangeLine({ ip, change, lane }: { ip: string; change?: ExitChange; lane: number }) {
  const [seen, setSeen] = useState(() => parseSeen(storeGet(kExitSeenKey)));
  const shown = unseenChange(ip, change, seen);
  if (!shown) return null;
  return (
    <div className="exit-change small" data-testid={`fleet-exit-change-${lane}`}>
      <span className="caption tone-text-warn">EXIT CHANGED · {relativeTime(shown.at, Date.now()).toUpperCase()}</span>{' '}
      <span>{exitChangeText(shown)}</span>{' '}
      <button
        type="button"
        className="link"
        data-testid={`fleet-exit-change-seen-${lane}`}
        onClick={() => {
          // read again: another card may have written meanwhile
          const next = markSeen(parseSeen(storeGet(kExitSeenKey)), ip, shown);
          storeSet(kExitSeenKey, JSON.stringify(next));
          setSeen(next);
        }}
      >
        Got it
      </button>
    </div>
  );
}
