// Busy and error state of a button that calls an operation.
import { useState } from 'react';
import { errorText } from './logic/errors';

export interface ActionOptions<R> {
  // The text shown for a failure the operation answers as a value ("" for none).
  errorOf?(result: R): string;
  // The sentence shown for the text of a thrown error.
  describe?(text: string): string;
  done?(result: R): void;
  // Keep the last error on screen while the next run is under way.
  keepError?: boolean;
}

export interface Action<A extends unknown[], R> {
  busy: boolean;
  // The arguments of the run under way, to tell which of several buttons runs.
  running: A | null;
  error: string;
  // The answer of the last run, until a run fails.
  result: R | undefined;
  run(...args: A): void;
  clearError(): void;
}

// The error text a run leaves: what its answer carries, or the sentence for what it threw.
export function errorAfter<R>(options: ActionOptions<R>, outcome: { result: R } | { thrown: unknown }): string {
  if ('result' in outcome) return options.errorOf?.(outcome.result) ?? '';
  const text = errorText(outcome.thrown);
  return options.describe ? options.describe(text) : text;
}

export function useAction<A extends unknown[], R>(fn: (...args: A) => Promise<R>, options: ActionOptions<R> = {}): Action<A, R> {
  const [running, setRunning] = useState<A | null>(null);
  const [error, setError] = useState('');
  const [result, setResult] = useState<R>();
  const run = (...args: A) => {
    setRunning(args);
    if (!options.keepError) setError('');
    fn(...args)
      .then(
        (r) => {
          setResult(() => r);
          setError(errorAfter(options, { result: r }));
          options.done?.(r);
        },
        (e: unknown) => {
          setResult(undefined);
          setError(errorAfter(options, { thrown: e }));
        },
      )
      .finally(() => setRunning(null));
  };
  const clearError = () => setError('');
  return { busy: running !== null, running, error, result, run, clearError };
}
