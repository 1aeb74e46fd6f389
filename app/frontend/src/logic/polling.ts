// The page's polling cadence: one refresh at start and every 2.5 s, the account's network refresh
// every 24th tick (a minute); the Fleet screen's device query every 10 s while it is shown.
import type { OperationName } from '../operations';

export const kTickMs = 2500;
export const kAccountEveryTicks = 24;
export const kDevicesMs = 10_000;

export const kRefreshCalls = ['Status', 'HelperInstall', 'Account', 'SignInProgress', 'UpdateState'] as const satisfies readonly OperationName[];

export interface Timers {
  setInterval(fn: () => void, ms: number): unknown;
  clearInterval(handle: unknown): void;
}

export interface PollActions {
  once(): void; // SocketPath, Version, refreshNet
  refresh(): Promise<unknown>;
  refreshAccount(): Promise<unknown>;
}

// Starts the page's polling; returns the function that stops it. A tick never waits for the
// previous refresh: a slow helper must not stretch the cadence.
export function startPolling(actions: PollActions, timers: Timers): () => void {
  const ignore = () => undefined;
  actions.once();
  actions.refresh().catch(ignore);
  let tick = 0;
  const handle = timers.setInterval(() => {
    tick += 1;
    actions.refresh().catch(ignore);
    if (tick % kAccountEveryTicks === 0) actions.refreshAccount().catch(ignore);
  }, kTickMs);
  return () => timers.clearInterval(handle);
}

// Polls the devices behind the given addresses now and every 10 s; answers after stop are dropped.
export function startDevicePolling<T>(
  ips: string[],
  query: (ips: string[]) => Promise<T>,
  store: (answer: T) => void,
  timers: Timers,
): () => void {
  if (ips.length === 0) return () => undefined;
  let live = true;
  const run = () => {
    query(ips).then(
      (answer) => {
        if (live) store(answer);
      },
      () => undefined,
    );
  };
  run();
  const handle = timers.setInterval(run, kDevicesMs);
  return () => {
    live = false;
    timers.clearInterval(handle);
  };
}

// One refresh: the five calls one after another; a failing call leaves its item as it was.
export async function refreshAll(
  call: (op: (typeof kRefreshCalls)[number]) => Promise<unknown>,
  store: (op: (typeof kRefreshCalls)[number], value: unknown) => void,
): Promise<void> {
  for (const op of kRefreshCalls) {
    try {
      store(op, await call(op));
    } catch {
      // keep the previous value on screen
    }
  }
}
