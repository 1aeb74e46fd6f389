// A label and its value.
import type { ReactNode } from 'react';
import { Caption } from '../../ui';

export function Row({ label, children, testid }: { label: string; children: ReactNode; testid?: string }) {
  return (
    <div className="kv">
      <Caption>{label}</Caption>
      <div className="kv-value" data-testid={testid}>
        {children}
      </div>
    </div>
  );
}
