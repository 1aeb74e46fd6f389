// A step's back and forward buttons.
import type { ReactNode } from 'react';

export function Navigation({ back, next, label, disabled }: { back?: () => void; next?: () => void; label: ReactNode; disabled?: boolean }) {
  return (
    <div className="wizard-nav">
      {back && (
        <button type="button" className="btn btn-ghost" data-testid="wizard-back" onClick={back}>
          ← Back
        </button>
      )}
      {next && (
        <button type="button" className="btn btn-primary" data-testid="wizard-next" disabled={disabled} onClick={next}>
          {label}
        </button>
      )}
    </div>
  );
}
